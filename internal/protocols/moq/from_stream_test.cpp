/*
 * Checks FromStream from two sides: the catalog it builds and the objects its setup functions
 * write. Catalogs are compared as text with golden files, and broken FLAC parameters must give
 * errors. For the objects, Fixture runs a real stream with one format, registers the track's
 * callback on a reader before adding it, and collects what is written. Delivery happens in the
 * reader's task, so the tests wait for a number of objects or for the reader's error before they
 * compare. Readers are removed before their stream is closed.
 */
#include "internal/protocols/moq/from_stream.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/encoding.hpp"
#include "common/runtime.hpp"
#include "common/test_util.hpp"
#include "internal/protocols/moq/moq_test_util.hpp"
#include "internal/stream/reader.hpp"
#include "internal/stream/test_support.hpp"
#include "medialib/codecs/flac/stream_info.hpp"
#include "medialib/codecs/g711/g711.hpp"
#include "medialib/codecs/vp9/header.hpp"
#include "rtsplib/format/av1.hpp"
#include "rtsplib/format/g711.hpp"
#include "rtsplib/format/generic.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/format/h265.hpp"
#include "rtsplib/format/lpcm.hpp"
#include "rtsplib/format/mpeg1_audio.hpp"
#include "rtsplib/format/mpeg4_audio.hpp"
#include "rtsplib/format/opus.hpp"
#include "rtsplib/format/vp8.hpp"
#include "rtsplib/format/vp9.hpp"
#include "tests/support/source_dir.hpp"

namespace velm::protocols::moq {
namespace {

namespace fmt = rivelka::format;
using common::Bytes;
using common::SharedBytes;
using common::testing::ErrorOf;
using stream::testing::Desc;
using stream::testing::LogCapture;
using testing::Hex;

// Despite its name, this makes the audio formats too. Payload type 96 is the first of RTP's
// dynamic range; G711 replaces it with a static one.
template <typename F>
std::shared_ptr<F> Video() {
  auto f = std::make_shared<F>();
  f->PayloadTyp = 96;
  return f;
}

std::shared_ptr<fmt::H264> H264() {
  auto f = Video<fmt::H264>();
  f->PacketizationMode = 1;
  return f;
}

std::shared_ptr<fmt::Opus> Opus(int channels) {
  auto f = Video<fmt::Opus>();
  f->ChannelCount = channels;
  return f;
}

// The field widths 13, 3 and 3 are those of the usual high-bitrate AAC mode over RTP. The catalog
// is made from the configuration, not from these.
std::shared_ptr<fmt::MPEG4Audio> AAC(int rate, uint8_t channel_config) {
  auto f = Video<fmt::MPEG4Audio>();
  f->SizeLength = 13;
  f->IndexLength = 3;
  f->IndexDeltaLength = 3;
  pelkora::mpeg4audio::AudioSpecificConfig c;
  c.Type = pelkora::mpeg4audio::ObjectType::AACLC;
  c.SampleRate = rate;
  c.ChannelConfig = channel_config;
  // Derived from the channel configuration so that the two agree; for configuration 7 they differ
  // in value.
  c.ChannelCount = pelkora::mpeg4audio::detail::ChannelCountOf(channel_config);
  f->Config = std::make_shared<const pelkora::mpeg4audio::AudioSpecificConfig>(c);
  return f;
}

std::shared_ptr<fmt::LPCM> LPCM(int depth) {
  auto f = Video<fmt::LPCM>();
  f->BitDepth = depth;
  f->SampleRate = 48000;
  f->ChannelCount = 2;
  return f;
}

std::shared_ptr<fmt::G711> G711(bool mulaw) {
  auto f = Video<fmt::G711>();
  // The static RTP payload types: 0 for mu-law, 8 for A-law.
  f->PayloadTyp = mulaw ? 0 : 8;
  f->MULaw = mulaw;
  f->SampleRate = 8000;
  f->ChannelCount = 1;
  return f;
}

// 44.1 kHz, 2 channels, 16 bits.
Bytes StreamInfo() {
  pelkora::flac::StreamInfo si;
  si.MinBlockSize = si.MaxBlockSize = 4096;
  si.SampleRate = 44100;
  si.ChannelCount = 2;
  si.BitDepth = 16;
  // Dereferenced without a check, as the values above are meant to marshal. The same bytes serve
  // as the parameter in both tests that need valid FLAC.
  return *si.Marshal();
}

std::shared_ptr<fmt::Generic> FLAC(std::string rtpmap, std::optional<std::string> streaminfo) {
  auto f = Video<fmt::Generic>();
  f->RTPMa = std::move(rtpmap);
  // nullopt leaves the parameter out altogether, which is how the "missing" case and the generic
  // payload that is not FLAC are made.
  if (streaminfo) f->FMT["streaminfo"] = *streaminfo;
  // EXPECT rather than ASSERT, because ASSERT can only be used in a function that returns void.
  // Init has to succeed even for the broken parameters, so that the error under test comes from
  // FromStream.
  EXPECT_TRUE(f->Init());
  return f;
}

// Line ends at the end of the file are cut off, so a golden file may end in a newline although the
// marshalled catalog does not.
std::string Golden(const std::string& name) {
  std::string s = testsupport::ReadSourceFile("internal/protocols/moq/testdata/" + name + ".json");
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

TEST(FromStream, Catalogs) {
  auto no_config = AAC(48000, 2);
  // Made ahead of the table because the helper always sets a configuration, and this case needs a
  // format without one.
  no_config->Config = nullptr;
  const struct {
    const char* golden;
    std::shared_ptr<rivelka::description::Session> desc;
  } cases[] = {
      {"catalog_h264_opus", Desc({{"video", H264()}, {"audio", Opus(2)}})},
      {"catalog_empty", Desc({{"audio", std::make_shared<fmt::MPEG1Audio>()}})},
      {"catalog_every_codec", Desc({{"video", H264()},
                                    {"video", Video<fmt::H265>()},
                                    {"audio", no_config},  // skipped, no track number used
                                    {"video", Video<fmt::AV1>()},
                                    {"video", Video<fmt::VP9>()},
                                    {"video", Video<fmt::VP8>()},
                                    {"audio", std::make_shared<fmt::MPEG1Audio>()},  // skipped
                                    {"audio", Opus(6)},
                                    {"audio", AAC(44100, 2)},
                                    {"audio", AAC(48000, 7)},
                                    {"audio", FLAC("FLAC/44100/2", common::HexEncode(StreamInfo()))},
                                    {"audio", FLAC("L16/48000/2", std::nullopt)},  // another generic payload: skipped
                                    {"audio", LPCM(8)},
                                    {"audio", LPCM(16)},
                                    {"audio", LPCM(24)},
                                    {"audio", LPCM(32)},
                                    {"audio", G711(true)},
                                    {"audio", G711(false)}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    auto b = FromStream(*c.desc);
    ASSERT_TRUE(b) << b.error().Message();
    // An exact comparison of text, so the order of fields counts as well. In the long case 3 of
    // the 18 formats are skipped, which leaves 15 tracks named "0" to "14".
    EXPECT_EQ(b->Catalog.Marshal(), Golden(c.golden));
    // Guards the pairing by index between tracks and setup functions.
    EXPECT_EQ(b->Setups.size(), b->Catalog.Tracks.size());
  }
}

TEST(FromStream, FLACErrors) {
  const struct {
    const char* name;
    std::optional<std::string> streaminfo;
    // An empty text means that any error will do. The "short" case is valid hexadecimal but only 4
    // bytes, so it gets past decoding and fails in the parse.
    const char* error;
  } cases[] = {
      {"missing", std::nullopt, "not enough bytes"},
      {"not hexadecimal", "zz", ""},
      {"short", "00112233", "not enough bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = FromStream(*Desc({{"audio", FLAC("flac/48000/2", c.streaminfo)}}));
    ASSERT_FALSE(b);
    if (*c.error != '\0') {
      EXPECT_EQ(b.error().Message(), c.error);
    }
  }
}

// One object as the write function received it.
struct Obj {
  std::string hex;  // the pieces joined
  int64_t pts;
  // Needed to compare whole vectors of objects; the stream operator below makes a mismatch
  // readable in the test output.
  friend bool operator==(const Obj&, const Obj&) = default;
};

std::ostream& operator<<(std::ostream& os, const Obj& o) { return os << "{" << o.hex << " @" << o.pts << "}"; }

// A stream of one format, read through the setup function of its one
// track into a list of objects.
class Fixture {
 public:
  explicit Fixture(std::shared_ptr<fmt::Format> format) {
    const fmt::Format& f = *format;
    // typeid of a reference gives the dynamic type, so the media can be labelled without a flag
    // from the caller. It must be read before the format is moved into the description.
    const bool video = typeid(f) == typeid(fmt::H264) || typeid(f) == typeid(fmt::H265) ||
                       typeid(f) == typeid(fmt::AV1) || typeid(f) == typeid(fmt::VP9) || typeid(f) == typeid(fmt::VP8);
    desc_ = Desc({{video ? "video" : "audio", std::move(format)}});
    if (auto st = stream::testing::StartStream(s_, sub_, desc_, log_, runtime_, 512); !st) {
      // A constructor cannot use ASSERT, so problems are recorded with ADD_FAILURE.
      ADD_FAILURE() << st.error().Message();
    }
    auto b = FromStream(*desc_);
    if (!b || b->Setups.size() != 1) {
      ADD_FAILURE() << "no track";
      // Leaves added_ false, which keeps the destructor from removing a reader that was never
      // added.
      return;
    }
    reader_.Parent = &log_;
    b->Setups[0](reader_, [this](ObjectPayload p, int64_t pts, bool) -> common::Status {
      Bytes joined;
      // Joins the pieces into the bytes as they would be sent, so the cases check content and not
      // how a payload is cut up.
      for (const auto& piece : p) joined.insert(joined.end(), piece.begin(), piece.end());
      got_.Add({common::HexEncode(joined), pts});
      return common::Ok();
    });
    // Comes after the setup call, since the callback has to be registered before the reader joins
    // the stream.
    added_ = static_cast<bool>(s_.AddReader(reader_));
  }
  ~Fixture() {
    // Has to happen here in the body: the callback writes to got_, which is destroyed before
    // reader_ and s_ because it is declared after them.
    if (added_) s_.RemoveReader(reader_);
    s_.Close();
  }

  void Write(int64_t pts, unit::Payload p) {
    // Uses the media and format of the very description the track was set up with, as the callback
    // is registered for that pair.
    const auto& m = desc_->Medias[0];
    unit::Unit u;
    u.PTS = pts;
    u.Payload = std::move(p);
    sub_.WriteUnit(*m, *m->Formats[0], std::move(u));
  }

  std::vector<Obj> WaitFor(size_t n) { return got_.WaitFor(n); }

 private:
  // Declared first and so destroyed last, after the stream and the reader that use it.
  common::Runtime runtime_{2};
  LogCapture log_;
  std::shared_ptr<rivelka::description::Session> desc_;
  stream::Stream s_;
  stream::SubStream sub_;
  stream::Reader reader_;
  common::testing::Collected<Obj> got_;
  bool added_ = false;
};

std::vector<SharedBytes> L(std::initializer_list<const char*> hex) {
  std::vector<SharedBytes> out;
  for (const char* h : hex) out.emplace_back(Hex(h));
  return out;
}

SharedBytes S(const char* hex) { return SharedBytes(Hex(hex)); }

// A VP9 key frame header of profile 0, 64x64, and a non-key frame.
constexpr const char* kVP9Key = "82 49 83 42 40 03 F0 03 F0 AA";
// Sent both before and after the key frame, to show that the same bytes are first dropped and then
// passed on.
constexpr const char* kVP9Inter = "86 00 AA";

// Spells out the expected bytes of a sample, low byte first: -2 gives FE FF.
std::string LE16(int16_t v) {
  const auto u = static_cast<uint16_t>(v);
  return common::HexEncode(Bytes{static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8)});
}

TEST(FromStream, Objects) {
  // Checks the sample frames themselves first. If one were not what its name says, the VP9 case
  // below would fail for a reason unrelated to FromStream.
  ASSERT_TRUE(pelkora::vp9::IsRandomAccess(Hex(kVP9Key)));
  ASSERT_FALSE(pelkora::vp9::IsRandomAccess(Hex(kVP9Inter)));
  struct Unit {
    int64_t pts;
    unit::Payload payload;
  };
  // Each video case opens with a unit that cannot start decoding and must not show up in `want`.
  // In the H.264 case the unit at 3000 has NAL units of 3 and 2 bytes, so its object is 00000003
  // 658884 00000002 0605. The audio cases have no such wait. Two Opus packets of 20 ms lie 960
  // apart at 48 kHz, and an empty packet takes up no time, so the one after it keeps the unit's
  // time.
  const struct {
    const char* name;
    std::shared_ptr<fmt::Format> format;
    std::vector<Unit> units;
    std::vector<Obj> want;
  } cases[] = {
      {"h264 from the first random-access unit",
       H264(),
       {{0, unit::PayloadH264(L({"41 9A"}))},
        {3000, unit::PayloadH264(L({"65 88 84", "06 05"}))},
        {6000, unit::PayloadH264(L({"41 9B 01"}))}},
       {{"000000036588840000000206"
         "05",
         3000},
        {"00000003419b01", 6000}}},
      {"h265 from the first IDR or CRA",
       Video<fmt::H265>(),
       {{0, unit::PayloadH265(L({"02 01 AA"}))},
        {3000, unit::PayloadH265(L({"2A 01 BB"}))},  // CRA_NUT (21)
        {6000, unit::PayloadH265(L({"02 01 CC"}))}},
       {{"000000032a01bb", 3000}, {"000000030201cc", 6000}}},
      {"av1 from the first sequence header, OBUs with their sizes",
       Video<fmt::AV1>(),
       {{0, unit::PayloadAV1(L({"30 AA"}))},
        {3000, unit::PayloadAV1(L({"08 00 00", "30 AA BB"}))},
        {6000, unit::PayloadAV1(L({"32 01 CC"}))}},  // an OBU that has its size already
       {{"0a020000"
         "3202aabb",
         3000},
        {"3201cc", 6000}}},
      {"vp9 from the first key frame",
       Video<fmt::VP9>(),
       {{0, unit::PayloadVP9(S(kVP9Inter))},
        {3000, unit::PayloadVP9(S(kVP9Key))},
        {6000, unit::PayloadVP9(S(kVP9Inter))}},
       {{"82498342"
         "4003f003f0aa",
         3000},
        {"8600aa", 6000}}},
      {"vp8 from the first key frame",
       Video<fmt::VP8>(),
       {{0, unit::PayloadVP8(S("31 00"))},
        {3000, unit::PayloadVP8(S("10 02 00"))},
        {6000, unit::PayloadVP8(S("31 01"))}},
       {{"100200", 3000}, {"3101", 6000}}},
      // Two 20 ms packets (TOC FC: CELT, code 0).
      {"opus packets one after the other",
       Opus(2),
       {{960, unit::PayloadOpus(L({"FC 01", "FC 02"}))}},
       {{"fc01", 960}, {"fc02", 1920}}},
      {"an empty opus packet is not an object", Opus(2), {{960, unit::PayloadOpus(L({"", "FC 02"}))}}, {{"fc02", 960}}},
      {"access units 1024 samples apart",
       AAC(48000, 2),
       {{1000, unit::PayloadMPEG4Audio(L({"21 10", "21 11", "21 12"}))}},
       {{"2110", 1000}, {"2111", 2024}, {"2112", 3048}}},
      {"flac frames",
       FLAC("flac/44100/2", common::HexEncode(StreamInfo())),
       {{4096, unit::PayloadFLAC(S("FF F8 69 08"))}},
       {{"fff86908", 4096}}},
      {"lpcm 16 bits, a cut sample stays 0",
       LPCM(16),
       {{0, unit::PayloadLPCM(S("01 02 03 04 05 06 07"))}},
       {{"02010403060500", 0}}},
      {"lpcm 24 bits", LPCM(24), {{48, unit::PayloadLPCM(S("01 02 03 04 05 06"))}}, {{"030201060504", 48}}},
      {"lpcm 8 bits", LPCM(8), {{0, unit::PayloadLPCM(S("01 02"))}}, {{"0102", 0}}},
      {"mu-law to 16 bits",
       G711(true),
       {{160, unit::PayloadG711(S("00 FF 80"))}},
       {{LE16(pelkora::g711::MulawDecodeTable[0x00]) + LE16(pelkora::g711::MulawDecodeTable[0xFF]) +
             LE16(pelkora::g711::MulawDecodeTable[0x80]),
         160}}},
      {"a-law to 16 bits",
       G711(false),
       {{160, unit::PayloadG711(S("D5 55"))}},
       {{LE16(pelkora::g711::AlawDecodeTable[0xD5]) + LE16(pelkora::g711::AlawDecodeTable[0x55]), 160}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh stream and reader for each case, so that no key-frame state carries over.
    Fixture f(c.format);
    // The units are written in order, and the comparison below covers the order of the objects
    // too.
    for (const auto& u : c.units) f.Write(u.pts, u.payload);
    EXPECT_EQ(f.WaitFor(c.want.size()), c.want);
  }
}

// The key-frame wait belongs to the callback: a second setup of the same
// track waits again.
TEST(FromStream, EachSetupWaitsForItsKeyFrame) {
  auto desc = Desc({{"video", Video<fmt::VP8>()}});
  auto b = FromStream(*desc);
  ASSERT_TRUE(b);
  common::Runtime runtime(2);
  LogCapture log;
  stream::Stream s;
  stream::SubStream sub;
  ASSERT_TRUE(stream::testing::StartStream(s, sub, desc, log, runtime, 512));
  // Pairs of reader number and time. Declared before the readers, so it outlives the callbacks
  // that add to it.
  common::testing::Collected<std::pair<int, int64_t>> got;
  stream::Reader first, second;
  b->Setups[0](first, [&](ObjectPayload, int64_t pts, bool) -> common::Status {
    got.Add({1, pts});
    return common::Ok();
  });
  ASSERT_TRUE(s.AddReader(first));
  auto write = [&](int64_t pts, const char* hex) {
    unit::Unit u;
    u.PTS = pts;
    u.Payload = unit::PayloadVP8(S(hex));
    sub.WriteUnit(*desc->Medias[0], *desc->Medias[0]->Formats[0], std::move(u));
  };
  // In VP8 a clear lowest bit in the first byte marks a key frame: 10 is one, 31 is not.
  write(0, "10 00");
  // Makes sure the first reader has started before the second is set up.
  ASSERT_EQ(got.WaitFor(1).size(), 1u);
  // The same setup function as above, called again: this must give a new callback that has not
  // started, although the first one has.
  b->Setups[0](second, [&](ObjectPayload, int64_t pts, bool) -> common::Status {
    got.Add({2, pts});
    return common::Ok();
  });
  ASSERT_TRUE(s.AddReader(second));
  write(1, "31 00");  // not a key frame: only the first reader takes it
  write(2, "10 01");
  // Four in all: three for the first reader and one for the second.
  const auto all = got.WaitFor(4);
  s.RemoveReader(first);
  s.RemoveReader(second);
  s.Close();
  std::vector<std::pair<int, int64_t>> firsts, seconds;
  // Split by reader because the two are served independently, and the order between them is not
  // fixed. Within one reader the order does matter.
  for (const auto& g : all) (g.first == 1 ? firsts : seconds).push_back(g);
  EXPECT_EQ(firsts, (std::vector<std::pair<int, int64_t>>{{1, 0}, {1, 1}, {1, 2}}));
  // The second reader misses the unit at 1 and starts with the key frame at 2. A wait shared
  // between setups would have let the unit at 1 through.
  EXPECT_EQ(seconds, (std::vector<std::pair<int, int64_t>>{{2, 2}}));
}

// An error of the write function ends the reader with it.
TEST(FromStream, WriteErrorEndsTheReader) {
  auto desc = Desc({{"audio", Opus(2)}});
  auto b = FromStream(*desc);
  ASSERT_TRUE(b);
  common::Runtime runtime(2);
  LogCapture log;
  stream::Stream s;
  stream::SubStream sub;
  ASSERT_TRUE(stream::testing::StartStream(s, sub, desc, log, runtime, 512));
  stream::Reader r;
  // The error leaves Write, passes through the packet loop and becomes the result of the unit
  // callback.
  b->Setups[0](r, [](ObjectPayload, int64_t, bool) -> common::Status { return common::Fail("stream reset"); });
  ASSERT_TRUE(s.AddReader(r));
  unit::Unit u;
  u.Payload = unit::PayloadOpus(L({"FC 01"}));
  sub.WriteUnit(*desc->Medias[0], *desc->Medias[0]->Formats[0], std::move(u));
  // Waits until the reader has ended, then expects the message unchanged, with nothing added on
  // the way.
  EXPECT_EQ(r.ErrorBlocking().Message(), "stream reset");
  // The reader is still removed by hand, even though its own error has ended it.
  s.RemoveReader(r);
  s.Close();
}

}  // namespace
}  // namespace velm::protocols::moq
