/*
 * Checks how the formats of a description become muxer tracks, and how units then travel to the
 * muxer. Small builders make formats with fixed settings, Desc groups them into medias, and Name
 * turns the resulting tracks into short strings that a table can compare. The first two tests call
 * FromStream with no stream running, so they see just the tracks, the registered formats and the
 * log. The last one sends units through a real stream to a muxer that was never started, so that a
 * write reaching the muxer shows up as the reader's error.
 */
#include "internal/protocols/hls/from_stream.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/runtime.hpp"
#include "common/test_util.hpp"
#include "internal/stream/stream.hpp"
#include "internal/stream/test_support.hpp"
#include "rtsplib/format/av1.hpp"
#include "rtsplib/format/g711.hpp"
#include "rtsplib/format/generic.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/format/h265.hpp"
#include "rtsplib/format/klv.hpp"
#include "rtsplib/format/mpeg4_audio.hpp"
#include "rtsplib/format/opus.hpp"
#include "rtsplib/format/vp9.hpp"

namespace velm::protocols::hls {
namespace {

namespace fmt = rivelka::format;
namespace mpeg4audio = pelkora::mpeg4audio;
using FormatPtr = std::shared_ptr<fmt::Format>;
using rivelka::description::Media;
using rivelka::description::Session;
using stream::testing::B;
using stream::testing::LogCapture;

// Both channel fields are filled in by hand because no config bytes are parsed here. The rate is
// the part that the cases vary, and it comes back in the track names, as in "AAC48000@48000".
mpeg4audio::AudioSpecificConfig AAC(int rate) {
  mpeg4audio::AudioSpecificConfig c;
  c.Type = mpeg4audio::ObjectType::AACLC;
  c.SampleRate = rate;
  c.ChannelConfig = 2;
  c.ChannelCount = 2;
  return c;
}

// Carries no SPS or PPS; a test that needs them sets them on the format afterwards. Each builder
// has a payload type of its own, so different kinds can share one media without a clash, as H265()
// and VP9() do in one case.
FormatPtr H264() {
  auto f = std::make_shared<fmt::H264>();
  f->PayloadTyp = 96;
  f->PacketizationMode = 1;
  return f;
}
FormatPtr H265() {
  auto f = std::make_shared<fmt::H265>();
  f->PayloadTyp = 97;
  return f;
}
FormatPtr AV1() {
  auto f = std::make_shared<fmt::AV1>();
  f->PayloadTyp = 98;
  return f;
}
FormatPtr VP9() {
  auto f = std::make_shared<fmt::VP9>();
  f->PayloadTyp = 99;
  return f;
}
FormatPtr Opus(int channels) {
  auto f = std::make_shared<fmt::Opus>();
  f->PayloadTyp = 111;
  f->ChannelCount = channels;
  return f;
}
// The lengths 13, 3 and 3 are the AAC-hbr ones: 13 size bits and 3 index bits make an AU header of
// 16 bits.
FormatPtr AACFormat(int rate) {
  auto f = std::make_shared<fmt::MPEG4Audio>();
  f->PayloadTyp = 100;
  f->SizeLength = 13;
  f->IndexLength = 3;
  f->IndexDeltaLength = 3;
  f->Config = std::make_shared<mpeg4audio::AudioSpecificConfig>(AAC(rate));
  return f;
}
// The config is attached whatever `cpresent` says, so the flag alone decides the outcome: with
// true the format counts as in-band and is skipped. The rate of 44100 differs from the 48000 given
// to AACFormat, so a track name tells which of the two was taken.
FormatPtr LATM(bool cpresent) {
  auto f = std::make_shared<fmt::MPEG4AudioLATM>();
  f->PayloadTyp = 101;
  f->CPresent = cpresent;
  auto smc = std::make_shared<mpeg4audio::StreamMuxConfig>();
  smc->Programs.resize(1);
  smc->Programs[0].Layers.resize(1);
  smc->Programs[0].Layers[0].AudioSpecificConfig = AAC(44100);
  f->StreamMuxConfig = smc;
  return f;
}
// The codec of a generic format is known just from its rtpmap text, so the caller's spelling is
// kept and one case passes it in lower case. Init() runs once the fields are set and is expected
// to succeed even with a bad `streaminfo`, so that the failure under test comes from FromStream.
FormatPtr FLAC(const std::string& rtpmap, const std::string& streaminfo) {
  auto f = std::make_shared<fmt::Generic>();
  f->PayloadTyp = 102;
  f->RTPMa = rtpmap;
  f->FMT["streaminfo"] = streaminfo;
  EXPECT_TRUE(f->Init());
  return f;
}
FormatPtr KLV() {
  auto f = std::make_shared<fmt::KLV>();
  f->PayloadTyp = 103;
  return f;
}
// Stands for a format that yields no track: alone in a description it leads to
// ErrNoSupportedCodecs.
FormatPtr G711() {
  auto f = std::make_shared<fmt::G711>();
  f->PayloadTyp = 0;
  f->MULaw = true;
  f->SampleRate = 8000;
  f->ChannelCount = 1;
  return f;
}

// One media per inner list.
std::shared_ptr<Session> Desc(const std::vector<std::vector<FormatPtr>>& medias) {
  auto s = std::make_shared<Session>();
  for (const auto& formats : medias) {
    auto m = std::make_shared<Media>();
    // Set on audio and KLV medias too. The cases still expect their tracks, so the choice has to
    // rest on the format and not on this text.
    m->Type = "video";
    // Copies the pointers and not the formats, so a test can compare a registered format with the
    // one it built by identity.
    m->Formats = formats;
    s->Medias.push_back(m);
  }
  return s;
}

// Joins the codec name, a detail where one matters, and the track's clock rate: Opus with 2
// channels gives "Opus2@48000". The AAC sample rate and the clock rate are printed separately, so
// "AAC44100@44100" checks both.
std::string Name(const sundrel::Track& t) {
  namespace c = sundrel::codecs;
  return std::visit(
      [&](const auto& r) -> std::string {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, c::AV1>) return "AV1";
        if constexpr (std::is_same_v<R, c::VP9>) return "VP9";
        if constexpr (std::is_same_v<R, c::H265>) return "H265";
        if constexpr (std::is_same_v<R, c::H264>) return "H264";
        if constexpr (std::is_same_v<R, c::Opus>) return "Opus" + std::to_string(r.ChannelCount);
        if constexpr (std::is_same_v<R, c::MPEG4Audio>) return "AAC" + std::to_string(r.Config.SampleRate);
        if constexpr (std::is_same_v<R, c::FLAC>) return "FLAC";
        if constexpr (std::is_same_v<R, c::KLV>) return r.Synchronous ? "KLV sync" : "KLV";
        // Reached by a codec that the chain above does not list. It equals no expected name, so
        // the comparison fails instead of passing unnoticed.
        return "?";
      },
      t.Codec) +
         "@" + std::to_string(t.ClockRate);
}

// 68 hexadecimal digits are 34 bytes, the fixed length of a STREAMINFO block. The "0000" of the
// short case is 2 bytes and fails.
const std::string kStreamInfo(68, '0');

// Which formats become tracks, which are reported, and the failures.
TEST(FromStream, TrackChoice) {
  struct Case {
    const char* what;
    sundrel::MuxerVariant variant;
    std::vector<std::vector<FormatPtr>> medias;
    std::vector<std::string> tracks;
    std::vector<std::string> logged;
    // Empty means that the call must succeed, "*" that it must fail with whatever message, and
    // other text is the exact message.
    std::string error;
  };
  const auto fmp4 = sundrel::MuxerVariant::FMP4;
  const auto ll = sundrel::MuxerVariant::LowLatency;
  const auto ts = sundrel::MuxerVariant::MPEGTS;
  // In the long MPEG-TS case the formats count as 1 H.265, 2 H.264, 3 Opus, 4 LATM, 5 AAC, 6 FLAC
  // and 7 KLV. Formats 2, 4 and 7 become tracks, since the LATM one is the first MPEG-4 audio, and
  // the other four are logged under their numbers.
  const std::vector<Case> cases = {
      {"H.265 over H.264", fmp4, {{H264()}, {H265()}}, {"H265@90000"}, {"WAR skipping track 1 (H264)"}, ""},
      {"AV1 over H.264", ll, {{H264()}, {AV1()}}, {"AV1@90000"}, {"WAR skipping track 1 (H264)"}, ""},
      {"VP9 over H.265", fmp4, {{H265(), VP9()}}, {"VP9@90000"}, {"WAR skipping track 1 (H265)"}, ""},
      {"two Opus tracks in order", fmp4, {{Opus(2)}, {H264()}, {Opus(1)}}, {"H264@90000", "Opus2@48000", "Opus1@48000"},
       {}, ""},
      {"every audio kind", fmp4, {{AACFormat(48000), LATM(false)}, {FLAC("FLAC/48000/2", kStreamInfo)}},
       {"AAC48000@48000", "AAC44100@44100", "FLAC@48000"}, {}, ""},
      {"lower-case flac", ll, {{FLAC("flac/48000/2", kStreamInfo)}}, {"FLAC@48000"}, {}, ""},
      {"in-band LATM skipped", fmp4, {{H264(), LATM(true)}}, {"H264@90000"},
       {"WAR skipping track 2 (MPEG-4 Audio LATM)"}, ""},
      {"KLV skipped with fMP4", fmp4, {{H264()}, {KLV()}}, {"H264@90000"}, {"WAR skipping track 2 (KLV)"}, ""},
      {"KLV skipped with low latency", ll, {{H264()}, {KLV()}}, {"H264@90000"}, {"WAR skipping track 2 (KLV)"}, ""},
      {"KLV taken with MPEG-TS", ts, {{KLV()}, {H264()}}, {"H264@90000", "KLV sync@90000"}, {}, ""},
      {"MPEG-TS: H.264, the first MPEG-4 audio and KLV only", ts,
       {{H265(), H264()}, {Opus(2), LATM(false)}, {AACFormat(48000)}, {FLAC("FLAC/48000/2", kStreamInfo)}, {KLV()}},
       {"H264@90000", "AAC44100@44100", "KLV sync@90000"},
       {"WAR skipping track 1 (H265)", "WAR skipping track 3 (Opus)", "WAR skipping track 5 (MPEG-4 Audio)",
        "WAR skipping track 6 (FLAC)"},
       ""},
      {"G.711 alone", fmp4, {{G711()}}, {}, {}, std::string(ErrNoSupportedCodecs.message)},
      {"H.265 alone with MPEG-TS", ts, {{H265()}}, {}, {}, std::string(ErrNoSupportedCodecs.message)},
      {"bad streaminfo", fmp4, {{H264(), FLAC("FLAC/48000/2", "zz")}}, {}, {}, "*"},
      {"short streaminfo", fmp4, {{H264(), FLAC("FLAC/48000/2", "0000")}}, {}, {}, "not enough bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto desc = Desc(c.medias);
    LogCapture log;
    stream::Reader r;
    r.Parent = &log;
    sundrel::Muxer m;
    m.Variant = c.variant;
    // One description serves as both arguments, which meets the demand for the same medias and
    // formats at the same positions.
    auto st = FromStream(*desc, *desc, r, m);
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      if (c.error != "*") {
        EXPECT_EQ(st.error().Message(), c.error);
      }
      // Holds for skipped formats as well: H.265 alone with MPEG-TS is left out, yet the error is
      // the sole report of it.
      EXPECT_TRUE(log.Lines().empty());
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    std::vector<std::string> names;
    for (const auto& t : m.Tracks) names.push_back(Name(*t));
    EXPECT_EQ(names, c.tracks);
    EXPECT_EQ(r.Formats().size(), c.tracks.size());
    EXPECT_EQ(log.Lines(), c.logged);
  }
}

// The H.264 track starts with the parameter sets of the outgoing
// description, those the stream has seen by now.
TEST(FromStream, ParameterSetsOfOutgoingDescription) {
  // Each call to H264() makes a new object, so the parameter sets given to `out` below do not
  // appear in `orig`. A track that holds them must have read them from `out`.
  auto orig = Desc({{H264()}});
  auto out = Desc({{H264()}});
  const common::Bytes sps = {0x67, 0x42, 0xc0, 0x1f};
  const common::Bytes pps = {0x68, 0xce, 0x3c, 0x80};
  std::dynamic_pointer_cast<fmt::H264>(out->Medias[0]->Formats[0])
      ->SafeSetParams(common::SharedBytes(sps), common::SharedBytes(pps));
  stream::Reader r;
  sundrel::Muxer m;
  m.Variant = sundrel::MuxerVariant::FMP4;
  ASSERT_TRUE(FromStream(*orig, *out, r, m));
  ASSERT_EQ(m.Tracks.size(), 1u);
  EXPECT_EQ(m.Tracks[0]->Codec, sundrel::codecs::Codec(sundrel::codecs::H264{sps, pps}));
  // The callback is registered under the publisher's format.
  EXPECT_EQ(r.Formats(), std::vector<FormatPtr>{orig->Medias[0]->Formats[0]});
}

// Units pass through a real stream to the callbacks: units without payload
// are passed over, a muxer error is wrapped, and an LATM element that is
// not one ends the reader with an error.
TEST(FromStream, Callbacks) {
  struct Case {
    const char* what;
    FormatPtr format;
    std::vector<unit::Payload> payloads;
    std::string error;  // prefix of the reader's error
  };
  const std::vector<Case> cases = {
      {"H.264 without payload, then a unit the unstarted muxer refuses", H264(),
       {unit::PayloadH264(), unit::PayloadH264({B({0x65, 0x88, 0x84})})}, "muxer error: "},
      {"Opus", Opus(2), {unit::PayloadOpus(), unit::PayloadOpus({B({0xfc, 0xff, 0xfe})})}, "muxer error: "},
      {"LATM element that does not parse", LATM(false), {unit::PayloadMPEG4AudioLATM(B({0xff}))}, ""},
  };
  // Declared outside the loop so that it outlives each stream that is started on it.
  common::Runtime rt(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto desc = Desc({{c.format}});
    LogCapture log;
    stream::Stream s;
    stream::SubStream sub;
    ASSERT_TRUE(stream::testing::StartStream(s, sub, desc, log, rt));

    stream::Reader r;
    r.Parent = &log;
    sundrel::Muxer m;  // never started: every write fails
    m.Variant = sundrel::MuxerVariant::FMP4;
    ASSERT_TRUE(FromStream(*desc, *s.OutDescCopy(), r, m));
    ASSERT_TRUE(s.AddReader(r));
    for (const auto& p : c.payloads) {
      unit::Unit u;
      u.PTS = 90000;
      u.Payload = p;
      sub.WriteUnit(*desc->Medias[0], *c.format, std::move(u));
    }
    // Waits until the reader ends by itself, so each case needs a payload that makes its callback
    // fail.
    const common::Error err = r.ErrorBlocking();
    // Searching backwards from position 0 can match at the start only, which makes this a prefix
    // test. An empty prefix matches every text, so for the LATM case the next check is the one
    // that decides.
    EXPECT_EQ(err.String().rfind(c.error, 0), 0u) << err.String();
    EXPECT_NE(err.String(), "terminated");
    // The callbacks refer to `m`, which is destroyed at the end of this round, so the reader has
    // to leave the stream first.
    s.RemoveReader(r);
    s.Close();
  }
}

}  // namespace
}  // namespace velm::protocols::hls
