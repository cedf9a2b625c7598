/*
 * Checks that formats hand their own settings to the RTP encoders and decoders they create, and
 * that errors from Init come back unchanged. A table of media descriptions is read into formats;
 * Create finds the concrete type of each, runs both factories and flattens the outcome into a
 * Created, which is compared field by field with the expected one. Templates probe which fields a
 * coder has, so one code path serves packages with different settings. Two further tests cover a
 * format filled in by hand and the independence of encoders made from the same format.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/format.hpp"
#include "common/test_util.hpp"
#include "rtsplib/format/ac3.hpp"
#include "rtsplib/format/av1.hpp"
#include "rtsplib/format/g711.hpp"
#include "rtsplib/format/g722.hpp"
#include "rtsplib/format/g726.hpp"
#include "rtsplib/format/generic.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/format/h265.hpp"
#include "rtsplib/format/klv.hpp"
#include "rtsplib/format/lpcm.hpp"
#include "rtsplib/format/mjpeg.hpp"
#include "rtsplib/format/mpeg1_audio.hpp"
#include "rtsplib/format/mpeg1_video.hpp"
#include "rtsplib/format/mpeg4_audio.hpp"
#include "rtsplib/format/mpeg4_video.hpp"
#include "rtsplib/format/mpegts.hpp"
#include "rtsplib/format/opus.hpp"
#include "rtsplib/format/rtpac3/decoder.hpp"
#include "rtsplib/format/rtpac3/encoder.hpp"
#include "rtsplib/format/rtpav1/decoder.hpp"
#include "rtsplib/format/rtpav1/encoder.hpp"
#include "rtsplib/format/rtpfragmented/decoder.hpp"
#include "rtsplib/format/rtpfragmented/encoder.hpp"
#include "rtsplib/format/rtph264/decoder.hpp"
#include "rtsplib/format/rtph264/encoder.hpp"
#include "rtsplib/format/rtph265/decoder.hpp"
#include "rtsplib/format/rtph265/encoder.hpp"
#include "rtsplib/format/rtpklv/decoder.hpp"
#include "rtsplib/format/rtpklv/encoder.hpp"
#include "rtsplib/format/rtplpcm/decoder.hpp"
#include "rtsplib/format/rtplpcm/encoder.hpp"
#include "rtsplib/format/rtpmjpeg/decoder.hpp"
#include "rtsplib/format/rtpmjpeg/encoder.hpp"
#include "rtsplib/format/rtpmpeg1audio/decoder.hpp"
#include "rtsplib/format/rtpmpeg1audio/encoder.hpp"
#include "rtsplib/format/rtpmpeg1video/decoder.hpp"
#include "rtsplib/format/rtpmpeg1video/encoder.hpp"
#include "rtsplib/format/rtpmpeg4audio/decoder.hpp"
#include "rtsplib/format/rtpmpeg4audio/encoder.hpp"
#include "rtsplib/format/rtpmpegts/decoder.hpp"
#include "rtsplib/format/rtpmpegts/encoder.hpp"
#include "rtsplib/format/rtpsimpleaudio/decoder.hpp"
#include "rtsplib/format/rtpsimpleaudio/encoder.hpp"
#include "rtsplib/format/rtpvp8/decoder.hpp"
#include "rtsplib/format/rtpvp8/encoder.hpp"
#include "rtsplib/format/rtpvp9/decoder.hpp"
#include "rtsplib/format/rtpvp9/encoder.hpp"
#include "rtsplib/format/speex.hpp"
#include "rtsplib/format/test_util.hpp"
#include "rtsplib/format/vorbis.hpp"
#include "rtsplib/format/vp8.hpp"
#include "rtsplib/format/vp9.hpp"

namespace rivelka::format {
namespace {

using common::testing::ErrorOf;

// Holds when both calls compile on a const F. The expressions are only checked, never run, so the
// assertions below cost nothing at run time and break the build as soon as one of these formats
// gains both methods.
template <typename F>
concept HasCoders = requires(const F& f) {
  f.CreateEncoder();
  f.CreateDecoder();
};

// Formats whose payload has no packetiser or depacketiser in this library.
static_assert(!HasCoders<Generic>);
static_assert(!HasCoders<Vorbis>);
static_assert(!HasCoders<Speex>);
static_assert(!HasCoders<G726>);

// What CreateEncoder and CreateDecoder of one format gave.
struct Created {
  std::string Format;          // the concrete format the description was read as
  std::string EncoderError;    // "" when an encoder was made
  std::string DecoderError;    // "" when a decoder was made
  int PayloadType = -1;        // the encoder's payload type, -1 without encoder
  std::string EncoderSettings; // the encoder's settings beyond the payload type
  // Empty both when no decoder was made and when the decoder has none of the fields SettingsOf
  // looks for; DecoderError tells the two cases apart.
  std::string DecoderSettings;
};

// The static payload type of a package whose encoder has no PayloadType.
int FixedPayloadType(const rtpmpeg1video::Encoder&) { return rtpmpeg1video::PayloadType; }
// The encoder argument only selects the overload; its value is not used. An encoder type with
// neither a PayloadType field nor an overload here does not compile in PayloadTypeOf, so a new
// package of that kind needs its own line.
int FixedPayloadType(const rtpmjpeg::Encoder&) { return rtpmjpeg::PayloadType; }
int FixedPayloadType(const rtpmpeg1audio::Encoder&) { return rtpmpeg1audio::PayloadType; }
int FixedPayloadType(const rtpmpegts::Encoder&) { return rtpmpegts::PayloadType; }

// The payload type an encoder writes: its field, or the static type of its
// package.
template <typename Enc>
int PayloadTypeOf(const Enc& e) {
  // The test depends on Enc, so the branch not taken is discarded for that type. With a plain
  // `if`, both branches would have to compile, and e.PayloadType would be an error for
  // rtpmjpeg::Encoder.
  if constexpr (requires { e.PayloadType; }) {
    return e.PayloadType;
  } else {
    return FixedPayloadType(e);
  }
}

// The settings of a coder that a format passes on, written "Name=value".
template <typename C>
std::string SettingsOf(const C& c) {
  // The text is compared verbatim with the table, so the order of the checks below is part of the
  // expected result. An MPEG-4 audio encoder gives "SizeLength=13 IndexLength=3
  // IndexDeltaLength=3"; a coder with none of the fields gives "".
  std::string out;
  auto add = [&](std::string_view name, int v) {
    // A space goes before each entry but the first, so the text has none at either end.
    if (!out.empty()) out += " ";
    out += common::Sprintf("%s=%d", name, v);
  };
  // Each line is compiled in only for coders that have the field. A field that exists but was not
  // set by the format is still printed, which is why G711 decoders show "BitDepth=0
  // ChannelCount=0".
  if constexpr (requires { c.PacketizationMode; }) add("PacketizationMode", c.PacketizationMode);
  if constexpr (requires { c.MaxDONDiff; }) add("MaxDONDiff", c.MaxDONDiff);
  if constexpr (requires { c.SizeLength; }) add("SizeLength", c.SizeLength);
  if constexpr (requires { c.IndexLength; }) add("IndexLength", c.IndexLength);
  if constexpr (requires { c.IndexDeltaLength; }) add("IndexDeltaLength", c.IndexDeltaLength);
  if constexpr (requires { c.BitDepth; }) add("BitDepth", c.BitDepth);
  if constexpr (requires { c.ChannelCount; }) add("ChannelCount", c.ChannelCount);
  return out;
}

// The return value says whether `f` is an F, not whether its coders could be made: a matching
// format whose Init fails still returns true, with the errors in `out`. On a mismatch `out` is
// left untouched, so the next type can be tried with it.
template <typename F>
bool TryCreate(const Format& f, std::string_view name, Created& out) {
  // The pointer form of dynamic_cast gives null on a mismatch, where the reference form would
  // throw.
  const auto* t = dynamic_cast<const F*>(&f);
  if (t == nullptr) return false;
  out.Format = name;
  // Both factories run whatever the other gives, since one may fail alone: H264 in mode 0 has a
  // decoder but no encoder.
  auto enc = t->CreateEncoder();
  auto dec = t->CreateDecoder();
  out.EncoderError = ErrorOf(enc);
  out.DecoderError = ErrorOf(dec);
  if (enc) {
    // The first star unwraps the Result and the second the unique_ptr, so this is reached only
    // after `enc` was checked. Without an encoder, PayloadType keeps its -1.
    out.PayloadType = PayloadTypeOf(**enc);
    out.EncoderSettings = SettingsOf(**enc);
  }
  if (dec) out.DecoderSettings = SettingsOf(**dec);
  return true;
}

// Runs the factory of whatever concrete format `f` is; Format stays empty
// for a format without coders.
Created Create(const Format& f) {
  Created c;
  // The || chain is used for its short circuit: it stops at the first type that matches, so at
  // most one call fills `c`. A new format with coders has to be added here, or its row would come
  // back with an empty Format.
  TryCreate<H264>(f, "H264", c) || TryCreate<H265>(f, "H265", c) || TryCreate<AV1>(f, "AV1", c) ||
      TryCreate<VP8>(f, "VP8", c) || TryCreate<VP9>(f, "VP9", c) ||
      TryCreate<MPEG1Video>(f, "MPEG1Video", c) || TryCreate<MJPEG>(f, "MJPEG", c) ||
      TryCreate<KLV>(f, "KLV", c) || TryCreate<MPEG4Video>(f, "MPEG4Video", c) ||
      TryCreate<MPEG4Audio>(f, "MPEG4Audio", c) || TryCreate<MPEG4AudioLATM>(f, "MPEG4AudioLATM", c) ||
      TryCreate<Opus>(f, "Opus", c) || TryCreate<AC3>(f, "AC3", c) || TryCreate<G711>(f, "G711", c) ||
      TryCreate<G722>(f, "G722", c) || TryCreate<LPCM>(f, "LPCM", c) || TryCreate<MPEG1Audio>(f, "MPEG1Audio", c) ||
      TryCreate<MPEGTS>(f, "MPEGTS", c);
  return c;
}

// One media description and the outcome wanted from it. RTPMap and FMTP are nullopt where the
// description lacks that attribute, as with static payload types such as 32. The views refer to
// string literals, so they outlive the table.
struct Row {
  std::string_view Name;
  std::string_view Media;
  std::string_view Token;
  std::optional<std::string_view> RTPMap;
  std::optional<std::string_view> FMTP;
  Created Want;
};

TEST(Coders, EveryFormatCreatesItsEncoderAndDecoder) {
  // Want is filled by position: format, encoder error, decoder error, payload type, encoder
  // settings, decoder settings. An empty {} means a format that is read but has no coders, and so
  // expects the -1 default as payload type. In "h264 mode 0" the encoder's error goes with -1 and
  // empty encoder settings, while the decoder still reports PacketizationMode=0.
  const Row rows[] = {
      {"h264", "video", "96", "H264/90000", "packetization-mode=1", {"H264", "", "", 96, "PacketizationMode=1", "PacketizationMode=1"}},
      {"h264 mode 0", "video", "97", "H264/90000", std::nullopt,
       {"H264", "unsupported packetization mode: 0", "", -1, "", "PacketizationMode=0"}},
      {"h264 mode 2", "video", "96", "H264/90000", "packetization-mode=2",
       {"H264", "unsupported packetization mode: 2", "unsupported packetization mode: 2", -1, "", ""}},
      {"h265", "video", "98", "H265/90000", std::nullopt, {"H265", "", "", 98, "MaxDONDiff=0", "MaxDONDiff=0"}},
      {"h265 with DON", "video", "96", "H265/90000", "sprop-max-don-diff=2",
       {"H265", "MaxDONDiff != 0 is not supported (yet)", "MaxDONDiff != 0 is not supported (yet)", -1, "", ""}},
      {"av1", "video", "99", "AV1/90000", std::nullopt, {"AV1", "", "", 99, "", ""}},
      {"vp8", "video", "100", "VP8/90000", std::nullopt, {"VP8", "", "", 100, "", ""}},
      {"vp9", "video", "101", "VP9/90000", std::nullopt, {"VP9", "", "", 101, "", ""}},
      {"mpeg-1/2 video", "video", "32", std::nullopt, std::nullopt, {"MPEG1Video", "", "", 32, "", ""}},
      {"mjpeg", "video", "26", std::nullopt, std::nullopt, {"MJPEG", "", "", 26, "", ""}},
      {"klv", "application", "102", "smpte336m/90000", std::nullopt, {"KLV", "", "", 102, "", ""}},
      {"mpeg-4 video", "video", "96", "MP4V-ES/90000", std::nullopt, {"MPEG4Video", "", "", 96, "", ""}},
      {"mpeg-4 audio", "audio", "96", "mpeg4-generic/48000/2",
       "streamtype=5; mode=AAC-hbr; sizelength=13; indexlength=3; indexdeltalength=3; config=1190",
       {"MPEG4Audio", "", "", 96, "SizeLength=13 IndexLength=3 IndexDeltaLength=3",
        "SizeLength=13 IndexLength=3 IndexDeltaLength=3"}},
      {"mpeg-4 audio latm", "audio", "97", "MP4A-LATM/90000/1", std::nullopt, {"MPEG4AudioLATM", "", "", 97, "", ""}},
      {"opus", "audio", "111", "opus/48000/2", std::nullopt, {"Opus", "", "", 111, "", ""}},
      {"ac-3", "audio", "98", "AC3/48000/2", std::nullopt, {"AC3", "", "", 98, "", ""}},
      {"g711 static", "audio", "8", std::nullopt, std::nullopt,
       {"G711", "", "", 8, "BitDepth=8 ChannelCount=1", "BitDepth=0 ChannelCount=0"}},
      {"g711 stereo", "audio", "96", "PCMU/8000/2", std::nullopt,
       {"G711", "", "", 96, "BitDepth=8 ChannelCount=2", "BitDepth=0 ChannelCount=0"}},
      {"g722", "audio", "9", std::nullopt, std::nullopt, {"G722", "", "", 9, "", ""}},
      {"lpcm", "audio", "97", "L24/48000/2", std::nullopt,
       {"LPCM", "", "", 97, "BitDepth=24 ChannelCount=2", "BitDepth=0 ChannelCount=0"}},
      {"lpcm static", "audio", "10", std::nullopt, std::nullopt,
       {"LPCM", "", "", 10, "BitDepth=16 ChannelCount=2", "BitDepth=0 ChannelCount=0"}},
      {"mpeg-1/2 audio", "audio", "14", std::nullopt, std::nullopt, {"MPEG1Audio", "", "", 14, "", ""}},
      {"mpeg-ts", "video", "33", std::nullopt, std::nullopt, {"MPEGTS", "", "", 33, "", ""}},
      // No encoder or decoder.
      {"vorbis", "audio", "96", "VORBIS/44100/2",
       "configuration=AQID", {}},
      {"speex", "audio", "96", "speex/8000", std::nullopt, {}},
      {"g726", "audio", "96", "G726-32/8000", std::nullopt, {}},
      {"generic", "video", "98", "unknown/90000", std::nullopt, {}},
  };
  for (const auto& r : rows) {
    // Adds the row's name to any failure below, as the checks are the same lines for all rows.
    SCOPED_TRACE(r.Name);
    auto f = testing::Read(r.Media, r.Token, r.RTPMap, r.FMTP);
    // Has to be fatal because the next line dereferences `f`. It leaves the whole test, so rows
    // after a description that cannot be read are not run.
    ASSERT_TRUE(f) << f.error().String();
    const auto got = Create(**f);
    // Compared one field at a time and without stopping, so a failure shows which parts of the
    // outcome differ.
    EXPECT_EQ(got.Format, r.Want.Format);
    EXPECT_EQ(got.EncoderError, r.Want.EncoderError);
    EXPECT_EQ(got.DecoderError, r.Want.DecoderError);
    EXPECT_EQ(got.PayloadType, r.Want.PayloadType);
    EXPECT_EQ(got.EncoderSettings, r.Want.EncoderSettings);
    EXPECT_EQ(got.DecoderSettings, r.Want.DecoderSettings);
  }
}

TEST(Coders, InitErrorsReachTheCaller) {
  // A format built in code rather than read can lack what Init needs.
  MPEG4Audio aac;
  // Only the payload type is set. SizeLength keeps its default, which Init refuses, so both
  // factories must report the same text without any description having been read.
  aac.PayloadTyp = 96;
  EXPECT_EQ(ErrorOf(aac.CreateEncoder()), "invalid AU-size length");
  EXPECT_EQ(ErrorOf(aac.CreateDecoder()), "invalid AU-size length");
}

TEST(Coders, EveryCallMakesAnIndependentEncoder) {
  VP8 f;
  f.PayloadTyp = 96;
  // Two encoders drawing the same SSRC and first sequence number has a
  // chance of 2^-48; a repeat still shows that they draw independently.
  auto a = f.CreateEncoder();
  // Made from the same unchanged format, so any difference between the two comes from their own
  // Init.
  auto b = f.CreateEncoder();
  ASSERT_TRUE(a && b);
  // Separate objects are required because an encoder carries the state of one stream; sharing it
  // would mix their sequence numbers.
  ASSERT_NE(a->get(), b->get());
  // Init must have filled both optionals, as the format sets neither. The check is fatal since the
  // lines below dereference them.
  ASSERT_TRUE((*a)->SSRC && (*b)->SSRC && (*a)->InitialSequenceNumber && (*b)->InitialSequenceNumber);
  // One differing value is enough. Requiring both to differ would fail by chance about once in
  // 2^16 runs, when the 16-bit sequence numbers coincide.
  EXPECT_TRUE(*(*a)->SSRC != *(*b)->SSRC || *(*a)->InitialSequenceNumber != *(*b)->InitialSequenceNumber);
  auto pa = (*a)->Encode(common::Bytes{0x10, 0x02, 0x00, 0x9d, 0x01, 0x2a});
  ASSERT_TRUE(pa) << pa.error().String();
  // Guards the front() calls, which are undefined on an empty list.
  ASSERT_FALSE(pa->empty());
  EXPECT_EQ(pa->front().SSRC, *(*a)->SSRC);
  // The first packet carries the initial number itself, not the one after it, which ties the drawn
  // values to what is really sent.
  EXPECT_EQ(pa->front().SequenceNumber, *(*a)->InitialSequenceNumber);
}

}  // namespace
}  // namespace rivelka::format
