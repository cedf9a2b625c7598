/*
 * Checks how a received catalog becomes medias and write functions, in three stages: catalogs
 * alone, compared with summaries or exact error texts; a round trip through FromStream and the
 * catalog's marshalled form; and write functions run against a started stream whose reader
 * collects the units. Small builders make tracks and subgroups from short literals. Formats and
 * units are flattened to strings, so a table row can state its whole expected result.
 */
#include "internal/protocols/moq/to_stream.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/runtime.hpp"
#include "common/test_util.hpp"
#include "internal/protocols/moq/from_stream.hpp"
#include "internal/protocols/moq/moq_test_util.hpp"
#include "internal/stream/reader.hpp"
#include "internal/stream/test_support.hpp"
#include "rtsplib/format/av1.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/format/h265.hpp"
#include "rtsplib/format/mpeg4_audio.hpp"
#include "rtsplib/format/opus.hpp"
#include "rtsplib/format/vp8.hpp"
#include "rtsplib/format/vp9.hpp"

namespace velm::protocols::moq {
namespace {

namespace fmt = rivelka::format;
using common::Bytes;
using common::SharedBytes;
using common::testing::ErrorOf;
using stream::testing::LogCapture;
using testing::Hex;

// The zero defaults suit the video codecs, which are accepted without rate or channels. They
// matter for audio: Opus turns 0 channels into 2, while AAC refuses a rate of 0.
catalog::Track T(std::string codec, int64_t rate = 0, int64_t channels = 0) {
  catalog::Track t;
  t.Codec = std::move(codec);
  t.Samplerate = rate;
  t.Channels = channels;
  return t;
}

// What a format is, in a line: its codec and the fields a test looks at.
std::string Describe(const rivelka::description::Media& m) {
  // Only the first format is described; at(0) throws on a media without formats instead of reading
  // out of bounds.
  const fmt::Format& f = *m.Formats.at(0);
  std::string s = m.Type + " " + std::string(f.Codec()) + " pt " + std::to_string(f.PayloadType());
  if (const auto* h = dynamic_cast<const fmt::H264*>(&f)) s += " mode " + std::to_string(h->PacketizationMode);
  if (const auto* o = dynamic_cast<const fmt::Opus*>(&f)) s += " channels " + std::to_string(o->ChannelCount);
  // The object type is printed as a number so that a row can show it is 2 (AAC LC) even for
  // "mp4a.40.5": the digits after the prefix do not choose it.
  if (const auto* a = dynamic_cast<const fmt::MPEG4Audio*>(&f)) {
    s += " type " + std::to_string(static_cast<int>(a->Config->Type)) + " rate " +
         std::to_string(a->Config->SampleRate) + " config " + std::to_string(a->Config->ChannelConfig) + " lengths " +
         std::to_string(a->SizeLength) + "/" + std::to_string(a->IndexLength) + "/" +
         std::to_string(a->IndexDeltaLength);
  }
  return s;
}

TEST(ToStream, Catalogs) {
  // Rows that succeed keep error empty and list the medias in catalog order. Limits are tried just
  // outside the range: 16777216 is 2^24, the first rate that needs more than 24 bits, and 8 and 9
  // channels are one above the maximum of AAC and Opus. The avc1 row puts a valid vp8 track first,
  // so one refused track must fail the whole catalog.
  const struct {
    const char* name;
    std::vector<catalog::Track> tracks;
    std::vector<std::string> medias;
    const char* error = "";
  } cases[] = {
      {"h264 of another profile and aac",
       {T("avc3.42E01E"), T("mp4a.40.2", 44100, 2)},
       {"video H264 pt 96 mode 1", "audio MPEG-4 Audio pt 96 type 2 rate 44100 config 2 lengths 13/3/3"}},
      {"every codec taken",
       {T("av01.0.08M.10"), T("vp09.02.10.10"), T("vp8"), T("hev1.2.4.L120.B0"), T("opus", 48000, 6),
        T("mp4a.40.5", 22050, 7)},
       {"video AV1 pt 96", "video VP9 pt 96", "video VP8 pt 96", "video H265 pt 96", "audio Opus pt 96 channels 6",
        "audio MPEG-4 Audio pt 96 type 2 rate 22050 config 7 lengths 13/3/3"}},
      {"opus without channels", {T("opus")}, {"audio Opus pt 96 channels 2"}},
      {"no tracks", {}, {}},
      {"avc1", {T("vp8"), T("avc1.64001f")}, {}, "unsupported codec: avc1.64001f"},
      {"hvc1", {T("hvc1.1.6.L93.B0")}, {}, "unsupported codec: hvc1.1.6.L93.B0"},
      {"flac", {T("flac", 48000, 2)}, {}, "unsupported codec: flac"},
      {"pcm", {T("pcm-s16", 8000, 1)}, {}, "unsupported codec: pcm-s16"},
      {"no codec", {T("")}, {}, "unsupported codec: "},
      {"case matters", {T("VP8")}, {}, "unsupported codec: VP8"},
      {"prefix too short", {T("av0")}, {}, "unsupported codec: av0"},
      {"aac at rate 0", {T("mp4a.40.2", 0, 2)}, {}, "invalid samplerate: 0"},
      {"aac at rate -1", {T("mp4a.40.2", -1, 2)}, {}, "invalid samplerate: -1"},
      {"aac at a rate beyond 24 bits", {T("mp4a.40.2", 16777216, 2)}, {}, "invalid samplerate: 16777216"},
      {"aac without channels", {T("mp4a.40.2", 48000, 0)}, {}, "invalid channels: 0"},
      {"aac with 8 channels", {T("mp4a.40.2", 48000, 8)}, {}, "invalid channels: 8"},
      {"opus with 9 channels", {T("opus", 48000, 9)}, {}, "invalid channels: 9"},
      {"opus with -1 channels", {T("opus", 48000, -1)}, {}, "invalid channels: -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ToStream(catalog::Catalog{1, c.tracks}, std::make_shared<SubStreamCell>());
    EXPECT_EQ(ErrorOf(r), c.error);
    // A refused catalog has no value to inspect, so its row ends with the error text.
    if (!r) continue;
    std::vector<std::string> got;
    for (const auto& m : r->Medias) got.push_back(Describe(*m));
    EXPECT_EQ(got, c.medias);
    // Equal sizes together with an entry for each alias from 1 to the track count leave no room
    // for another key, such as the catalog's own alias 0.
    ASSERT_EQ(r->Writes.size(), c.tracks.size());
    for (size_t i = 0; i < c.tracks.size(); ++i) EXPECT_EQ(r->Writes.count(i + 1), 1u);
  }
}

// What FromStream announces for the codecs of a stream is what ToStream
// takes back.
TEST(ToStream, TakesWhatFromStreamAnnounces) {
  auto h264 = std::make_shared<fmt::H264>();
  auto opus = std::make_shared<fmt::Opus>();
  opus->ChannelCount = 2;
  auto aac = std::make_shared<fmt::MPEG4Audio>();
  pelkora::mpeg4audio::AudioSpecificConfig c;
  c.Type = pelkora::mpeg4audio::ObjectType::AACLC;
  c.SampleRate = 48000;
  c.ChannelConfig = 2;
  c.ChannelCount = 2;
  // The format points to a const configuration, so the fields are filled in a local first and then
  // copied.
  aac->Config = std::make_shared<const pelkora::mpeg4audio::AudioSpecificConfig>(c);
  auto desc = stream::testing::Desc({{"video", h264},
                                     {"video", std::make_shared<fmt::H265>()},
                                     {"video", std::make_shared<fmt::AV1>()},
                                     {"video", std::make_shared<fmt::VP9>()},
                                     {"video", std::make_shared<fmt::VP8>()},
                                     {"audio", opus},
                                     {"audio", aac}});
  auto b = FromStream(*desc);
  ASSERT_TRUE(b);
  catalog::Catalog back;
  // Passing through the marshalled bytes limits ToStream to what the wire form carries; a field
  // lost there would show in the checks below.
  ASSERT_TRUE(back.Unmarshal(b->Catalog.Marshal()));
  auto r = ToStream(back, std::make_shared<SubStreamCell>());
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->Medias.size(), 7u);
  for (size_t i = 0; i < 7; ++i) {
    // Payload types are left out of the comparison because ToStream gives 96 to every format,
    // whatever the source had.
    EXPECT_EQ(r->Medias[i]->Formats[0]->Codec(), desc->Medias[i]->Formats[0]->Codec());
    EXPECT_EQ(r->Medias[i]->Formats[0]->ClockRate(), desc->Medias[i]->Formats[0]->ClockRate());
  }
}

subgroup::SubGroup Sub(std::optional<int64_t> ts, const char* payload) {
  subgroup::SubGroup sg;
  sg.Header = {true, true, 1, 0};
  subgroup::Object o;
  // An optional is used because 0 and negative values are real timestamps here; nullopt leaves the
  // object without any property.
  if (ts) o.Properties.push_back(property::Timestamp{*ts});
  o.Payload = SharedBytes(Hex(payload));
  sg.Objects.push_back(std::move(o));
  return sg;
}

// One unit as the path's readers see it: the payload's parts in hex.
struct Got {
  int64_t pts;
  std::vector<std::string> parts;
  friend bool operator==(const Got&, const Got&) = default;
};

// GoogleTest prints mismatches through this operator, for example {3000 658884 0605}.
std::ostream& operator<<(std::ostream& os, const Got& g) {
  os << "{" << g.pts;
  for (const auto& p : g.parts) os << " " << p;
  return os << "}";
}

// A list payload gives one string per element, a bytes payload a single one; a null value or any
// other alternative gives none.
std::vector<std::string> Parts(const unit::Payload& p) {
  std::vector<std::string> out;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_base_of_v<unit::ListPayload, T>) {
          if (v.Value) {
            for (const auto& b : *v.Value) out.push_back(common::HexEncode(b));
          }
        } else if constexpr (std::is_base_of_v<unit::BytesPayload, T>) {
          if (v.Value) out.push_back(common::HexEncode(*v.Value));
        }
      },
      p);
  return out;
}

TEST(ToStream, WriteFunctions) {
  // In the first row the lengths 3, 0 and 2 yield 658884 and 0605, with the empty NAL unit left
  // out. In the AV1 row, header 0a loses its size bit (02) and becomes 08, and the size byte 02
  // disappears, so 0a020000 turns into 080000 and 3202aabb into 30aabb.
  const struct {
    const char* name;
    const char* codec;
    std::vector<subgroup::SubGroup> subgroups;
    std::vector<std::string> errors;  // per subgroup
    std::vector<Got> want;
  } cases[] = {
      {"h264 access units",
       "avc3.640028",
       {Sub(3000, "00000003 658884 00000000 00000002 0605"), Sub(6000, "00000003 419b01")},
       {"", ""},
       {{3000, {"658884", "0605"}}, {6000, {"419b01"}}}},
      {"h264 without timestamp",
       "avc3.640028",
       {Sub(std::nullopt, "00000001 65")},
       {"timestamp property is required"},
       {}},
      {"h264 length past the end", "avc3.640028", {Sub(0, "00000009 65")}, {"invalid length"}, {}},
      {"h265", "hev1.1.6.L93.B0", {Sub(-3000, "00000003 2a01bb")}, {""}, {{-3000, {"2a01bb"}}}},
      {"av1 bitstream", "av01.0.04M.08", {Sub(90000, "0a020000 3202aabb")}, {""}, {{90000, {"080000", "30aabb"}}}},
      {"av1 without size", "av01.0.04M.08", {Sub(0, "30aa")}, {"OBU size not present"}, {}},
      {"vp9 frame", "vp09.00.10.08", {Sub(1, "8249834240 03f003f0aa")}, {""}, {{1, {"824983424003f003f0aa"}}}},
      {"vp8 frame", "vp8", {Sub(2, "100200")}, {""}, {{2, {"100200"}}}},
      {"opus packet", "opus", {Sub(960, "fc01")}, {""}, {{960, {"fc01"}}}},
      {"aac access unit", "mp4a.40.2", {Sub(1024, "2110")}, {""}, {{1024, {"2110"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cell = std::make_shared<SubStreamCell>();
    // Every codec gets 48000 and 2, since AAC would be refused without them.
    auto r = ToStream(catalog::Catalog{1, {T(c.codec, 48000, 2)}}, cell);
    ASSERT_TRUE(r) << r.error().Message();

    auto desc = std::make_shared<rivelka::description::Session>();
    // The session shares the Media objects of the result, so the reader below registers with the
    // same pointers.
    desc->Medias = r->Medias;
    // Declared before the stream and the reader, the runtime and the log are destroyed after them.
    common::Runtime runtime(2);
    LogCapture log;
    stream::Stream s;
    stream::SubStream sub;
    ASSERT_TRUE(stream::testing::StartStream(s, sub, desc, log, runtime, 512));
    // The write functions reach the sub-stream through this cell, so it must be filled before the
    // first write or the subgroups would be dropped.
    cell->SubStream = &sub;
    common::testing::Collected<Got> got;
    stream::Reader reader;
    reader.OnData(desc->Medias[0], desc->Medias[0]->Formats[0], [&](const unit::Unit& u) -> common::Status {
      got.Add({u.PTS, Parts(u.Payload)});
      return common::Ok();
    });
    ASSERT_TRUE(s.AddReader(reader));
    for (size_t i = 0; i < c.subgroups.size(); ++i) {
      EXPECT_EQ(ErrorOf(r->Writes.at(1)(c.subgroups[i])), c.errors[i]);
    }
    // A refused subgroup writes nothing (the stream takes a unit within
    // the write).
    if (c.want.empty()) {
      EXPECT_EQ(s.InboundBytes(), 0u);
    }
    // A row without expected units asks for zero here, so the inbound byte count above is what
    // shows that nothing was written.
    const auto all = got.WaitFor(c.want.size());
    s.RemoveReader(reader);
    s.Close();
    EXPECT_EQ(all, c.want);
  }
}

}  // namespace
}  // namespace velm::protocols::moq
