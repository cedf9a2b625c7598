/*
 * Checks the format factory and the rules that the format types share. One group of tests feeds
 * tables of SDP text through the factory and compares the chosen type, clock rate, parameters or
 * error text. The other group builds formats in code, writes their rtpmap and fmtp, reads them
 * back and clones them, expecting an equal description each time. The tests keep no common state;
 * EveryFormat builds new objects on each call.
 */
#include "rtsplib/format/format.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <unordered_set>

#include "common/format.hpp"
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
#include "rtsplib/format/smart.hpp"
#include "rtsplib/format/speex.hpp"
#include "rtsplib/format/test_util.hpp"
#include "rtsplib/format/visit.hpp"
#include "rtsplib/format/vorbis.hpp"
#include "rtsplib/format/vp8.hpp"
#include "rtsplib/format/vp9.hpp"

namespace rivelka::format {
namespace {

using testing::As;
using testing::Attribute;
using testing::ErrorOf;
using testing::FMTPLine;
using testing::Read;

// Gives a failed result a readable form, so a table row that unexpectedly fails shows its error
// text in the mismatch.
std::string CodecOf(const common::Result<std::shared_ptr<Format>>& r) {
  return r ? std::string((*r)->Codec()) : "error: " + r.error().String();
}

// Each row checks the choice between codec table, static types and Generic. "H264/90000/1" has the
// clock text "90000/1", which differs from the table's "90000", so the row expects Generic, which
// still finds the rate 90000.
TEST(Factory, ChoosesTheFormat) {
  struct Case {
    const char* media;
    const char* pt;
    std::optional<const char*> rtpmap;
    std::optional<const char*> fmtp;
    const char* codec;  // of the chosen format
    int clock_rate;
  };
  // Rows with unusual payload types test the type rule of each codec. Type 8 with opus must give
  // Opus although 8 alone means G711, while type 20 accepts L16 but leaves L24 to Generic.
  const Case cases[] = {
      // Codec table: names compared lower-cased, clocks compared as text.
      {"video", "96", "H264/90000", std::nullopt, "H264", 90000},
      {"video", "96", "h264/90000", std::nullopt, "H264", 90000},
      {"video", "96", "H264/90000/1", std::nullopt, "Generic", 90000},
      {"video", "35", "H264/90000", std::nullopt, "H264", 90000},
      {"video", "35", "H265/90000", std::nullopt, "Generic", 90000},
      {"video", "97", "H265/90000", std::nullopt, "H265", 90000},
      {"video", "96", "AV1/90000", std::nullopt, "AV1", 90000},
      {"video", "96", "VP8/90000", std::nullopt, "VP8", 90000},
      {"video", "96", "VP9/90000", std::nullopt, "VP9", 90000},
      {"video", "96", "MP4V-ES/90000", std::nullopt, "MPEG-4 Video", 90000},
      {"video", "95", "MP4V-ES/90000", std::nullopt, "Generic", 90000},
      {"audio", "8", "opus/48000/2", std::nullopt, "Opus", 48000},
      {"audio", "111", "multiopus/48000/6", std::nullopt, "Opus", 48000},
      {"audio", "96", "VORBIS/44100/2", "configuration=AQID", "Vorbis", 44100},
      {"audio", "96", "mpeg4-generic/48000/2", "sizelength=13; config=1190", "MPEG-4 Audio", 48000},
      {"audio", "96", "MP4A-LATM/90000/1", std::nullopt, "MPEG-4 Audio LATM", 90000},
      {"audio", "96", "AC3/48000", std::nullopt, "AC-3", 48000},
      {"audio", "96", "speex/16000", std::nullopt, "Speex", 16000},
      {"audio", "96", "G726-32/8000", std::nullopt, "G726", 8000},
      {"audio", "96", "G726-32/16000", std::nullopt, "Generic", 16000},
      {"audio", "5", "PCMA/8000", std::nullopt, "G711", 8000},
      {"audio", "5", "PCMU/8000", std::nullopt, "Generic", 8000},
      {"audio", "0", "PCMU/8000", std::nullopt, "G711", 8000},
      {"audio", "96", "PCMU/16000/2", std::nullopt, "G711", 16000},
      {"audio", "20", "L16/48000/2", std::nullopt, "LPCM", 48000},
      {"audio", "20", "L24/48000/2", std::nullopt, "Generic", 48000},
      {"application", "96", "smpte336m/90000", std::nullopt, "KLV", 90000},
      // Static table: only by payload type.
      {"audio", "0", std::nullopt, std::nullopt, "G711", 8000},
      {"audio", "8", std::nullopt, std::nullopt, "G711", 8000},
      {"audio", "9", std::nullopt, std::nullopt, "G722", 8000},
      {"audio", "10", std::nullopt, std::nullopt, "LPCM", 44100},
      {"audio", "11", std::nullopt, std::nullopt, "LPCM", 44100},
      {"audio", "14", std::nullopt, std::nullopt, "MPEG-1/2 Audio", 90000},
      {"video", "26", std::nullopt, std::nullopt, "M-JPEG", 90000},
      {"video", "32", std::nullopt, std::nullopt, "MPEG-1/2 Video", 90000},
      {"video", "33", std::nullopt, std::nullopt, "MPEG-TS", 90000},
      {"video", "96", "JPEG/90000", std::nullopt, "Generic", 90000},
      {"video", "96", "MP2T/90000", std::nullopt, "Generic", 90000},
      {"audio", "96", "MPA/90000", std::nullopt, "Generic", 90000},
      // Generic clock rates: static types, then the rtpmap.
      {"audio", "18", std::nullopt, std::nullopt, "Generic", 8000},
      {"audio", "6", std::nullopt, std::nullopt, "Generic", 16000},
      {"audio", "16", std::nullopt, std::nullopt, "Generic", 11025},
      {"audio", "17", std::nullopt, std::nullopt, "Generic", 22050},
      {"video", "31", std::nullopt, std::nullopt, "Generic", 90000},
      {"application", "96", std::nullopt, std::nullopt, "Generic", 0},
      {"video", "96", "something", std::nullopt, "Generic", 0},
      {"video", "100", "x-custom/12345/2", std::nullopt, "Generic", 12345},
  };
  for (const auto& c : cases) {
    const std::string name = common::Sprintf("%s %s %v", c.media, c.pt, c.rtpmap.value_or("(none)"));
    auto r = Read(c.media, c.pt, c.rtpmap, c.fmtp);
    // Must stop the test on a mismatch: an error text never equals a codec name, so the next line
    // dereferences the result only when there is a format.
    ASSERT_EQ(CodecOf(r), c.codec) << name;
    EXPECT_EQ((*r)->ClockRate(), c.clock_rate) << name;
  }
}

// Covers two stages of failure. The first four tokens fail to parse as an 8-bit number, before
// attributes are looked at; the last three get as far as the Generic reader, which cannot obtain a
// clock rate.
TEST(Factory, Errors) {
  struct Case {
    const char* media;
    const char* pt;
    std::optional<const char*> rtpmap;
    const char* error;
  };
  // The limits are tested just beyond the edge: 256 is one more than 8 bits hold, and 2147483648
  // is one more than a 32-bit signed int holds. Type 96 without an rtpmap fails for "video", while
  // the table above accepts it for "application" with rate 0.
  const Case cases[] = {
      {"video", "256", "H264/90000", "parsing \"256\": value out of range"},
      {"video", "-1", std::nullopt, "parsing \"-1\": invalid syntax"},
      {"video", "", std::nullopt, "parsing \"\": invalid syntax"},
      {"video", "9a", std::nullopt, "parsing \"9a\": invalid syntax"},
      {"video", "96", std::nullopt, "clock rate not found"},
      {"video", "96", "foo/x", "parsing \"x\": invalid syntax"},
      {"video", "96", "foo/2147483648", "parsing \"2147483648\": value out of range"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(Read(c.media, c.pt, c.rtpmap)), c.error) << c.pt << " " << c.rtpmap.value_or("(none)");
  }
}

TEST(Factory, GenericKeepsWhatItGot) {
  // The leading blank and the line end test the trimming of attribute values. In the fmtp text,
  // "flag" has no "=" and the last pieces are empty, so three keys remain.
  const std::vector<Attribute> attrs = {{"rtpmap", " 98 X-Thing/1000/3\r\n"}, {"fmtp", "98 A=1; b= 2;c=3=4; flag;;"}};
  auto g = As<Generic>(Unmarshal("video", attrs, "98"));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->PayloadType(), 98);
  EXPECT_EQ(g->RTPMap(), "X-Thing/1000/3");  // surrounding blanks of the attribute removed
  EXPECT_EQ(g->ClockRate(), 1000);
  // Pieces are trimmed but values are not, so "b= 2" keeps its blank, and "c=3=4" is split at the
  // first "=" only.
  EXPECT_EQ(g->FMTP(), (FMTPMap{{"a", "1"}, {"b", " 2"}, {"c", "3=4"}}));
  // An empty payload must be accepted, and the answer is still true.
  EXPECT_TRUE(g->PTSEqualsDTS({}));
}

TEST(Factory, FMTPDecoding) {
  // Empty pieces and pieces without "=" are dropped; keys are lower-cased,
  // values kept as written (a blank after "=" too); a later key wins.
  struct Case {
    const char* fmtp;
    FMTPMap want;
  };
  // In "  a=1  ;  a=2 " both pieces are trimmed before they are split, so they share the key "a"
  // and 2 remains. In "k =v" the blank is inside the piece and becomes part of the key. A tab is
  // not a blank here and stays.
  const Case cases[] = {
      {"Packetization-Mode=1; profile-level-id=42e01f;;x",
       {{"packetization-mode", "1"}, {"profile-level-id", "42e01f"}}},
      {"a= b", {{"a", " b"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"  a=1  ;  a=2 ", {{"a", "2"}}},
      {"k =v", {{"k ", "v"}}},
      {"\ta=1", {{"\ta", "1"}}},  // only blanks are trimmed from pieces
      {";;;", {}},
      {"=v", {{"", "v"}}},
  };
  for (const auto& c : cases) {
    // An application payload without an rtpmap is accepted with an unknown clock, so a failure in
    // this loop comes from the fmtp decoding and not from a missing rate.
    auto g = As<Generic>(Read("application", "100", std::nullopt, c.fmtp));
    ASSERT_TRUE(g) << c.fmtp;
    EXPECT_EQ(g->FMT, c.want) << c.fmtp;
  }
}

TEST(Factory, AttributeLookup) {
  const std::vector<Attribute> attrs = {
      {"rtpmap", "abc H265/90000"},          // first part not a number: skipped
      {"rtpmap", "97 H265/90000"},           // another payload type
      {"RTPMAP", "96 H265/90000"},           // keys are compared exactly
      {"rtpmap", "96"},                      // no blank: skipped
      {"rtpmap", " 96 H264/90000 "},         // the first one that qualifies counts
      {"rtpmap", "96 VP8/90000"},
      {"fmtp", "96 packetization-mode=1"},
      {"fmtp", "96 packetization-mode=0"},
  };
  // The wrong choices can be told apart: H265 would mean that an entry to be skipped was used, and
  // VP8 that a later entry replaced the first valid one.
  auto r = Unmarshal("video", attrs, "96");
  auto h = As<H264>(r);
  ASSERT_TRUE(h) << CodecOf(r);
  // The first matching fmtp line wins as well; a value of 0 would mean that the second line was
  // used.
  EXPECT_EQ(h->PacketizationMode, 1);

  // Two blanks after the payload type: the second one belongs to the value,
  // so the encoding name " h264" is not known.
  const std::vector<Attribute> two_blanks = {{"rtpmap", "96  H264/90000"}};
  auto g = As<Generic>(Unmarshal("video", two_blanks, "96"));
  ASSERT_TRUE(g);
  // The clock text is still "90000", so Generic accepts the input, and the blank is kept in the
  // stored rtpmap.
  EXPECT_EQ(g->RTPMa, " H264/90000");
}

// The payload type comes from the rtpmap and not from the digits inside the token. The first
// rtpmap does not fit the pattern, so the token becomes "97", and both attributes are then looked
// up under 97.
TEST(Factory, SmartPayloadType) {
  const std::vector<Attribute> attrs = {
      {"rtpmap", "96 H264/90000/extra"},  // does not end in "/<digits>"
      {"rtpmap", "97 H264/90000"},
      {"fmtp", "97 packetization-mode=1"},
  };
  auto h = As<H264>(Unmarshal("video", attrs, "smart/1/90000"));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->PayloadType(), 97);
  // Shows that the fmtp lookup used the replaced number too.
  EXPECT_EQ(h->PacketizationMode, 1);

  // This rtpmap has no leading payload type, so nothing can replace the token and the number
  // parser reports it as written.
  const std::vector<Attribute> none = {{"rtpmap", "H264/90000"}};
  EXPECT_EQ(ErrorOf(Unmarshal("video", none, "smart/1/90000")), "parsing \"smart/1/90000\": invalid syntax");
}

TEST(Factory, SmartPatterns) {
  struct Case {
    const char* text;
    bool match;
  };
  // The whole text must match, in lower case: "smart/", exactly one digit, "/", then one or more
  // digits. A two-digit middle part, a leading blank or a trailing line feed all fail.
  const Case tokens[] = {
      {"smart/1/90000", true}, {"smart/0/1", true},     {"smart/12/90000", false}, {"smart/1/", false},
      {"smart/1/9a", false},   {"Smart/1/1", false},    {"smart/a/1", false},      {"smart/1/1\n", false},
      {"smart/1", false},      {" smart/1/1", false},
  };
  for (const auto& c : tokens) EXPECT_EQ(detail::MatchSmartPayloadType(c.text), c.match) << c.text;

  struct RTPMapCase {
    const char* text;
    // The payload-type digits expected from the match, or nullopt when the text must not match.
    std::optional<std::string_view> group;
  };
  // The last "/" must be followed by digits up to the end, so "96 x/1/2" matches with "x/1" as the
  // middle part. In "123 //1" the first slash is the middle part and the second is the separator.
  // A leading blank fails because this matcher does not trim, unlike the normal attribute lookup.
  const RTPMapCase rtpmaps[] = {
      {"96 H264/90000", "96"},
      {"96 a/b/1", "96"},
      {"96 x/1/2", "96"},
      {"123 //1", "123"},        // ".+" may be a "/"
      {"96 /1", std::nullopt},   // ".+" needs one character
      {"96 H264/", std::nullopt},
      {"96 H264/9x", std::nullopt},
      {"96 H264 90000", std::nullopt},
      {"96  H264/90000", "96"},  // ".+" may begin with a blank
      {"96\tH264/90000", std::nullopt},
      {"96 H2\n64/90000", std::nullopt},
      {"96 H264/90000\n", std::nullopt},
      {" 96 H264/90000", std::nullopt},
      {"96", std::nullopt},
      {"96 \xff/1", "96"},  // any byte but a line feed
  };
  for (const auto& c : rtpmaps) EXPECT_EQ(detail::MatchSmartRTPMap(c.text), c.group) << c.text;
}

// Calls Init directly, without the factory, so no media type takes part. That is why type 96 with
// an empty rtpmap succeeds here, though the factory refuses it for "video".
TEST(Generic, Init) {
  struct Case {
    uint8_t pt;
    const char* rtpmap;
    int clock_rate;
    const char* error;
  };
  // Type 0 has no rtpmap and takes 8000 from its static payload type; "private/1000" takes the
  // rate from the text.
  const Case cases[] = {
      {96, "", 0, ""},  // the application rules: no error without a clock
      {96, "private/1000", 1000, ""},
      {0, "", 8000, ""},
      {96, "private/abc", 0, "parsing \"abc\": invalid syntax"},
  };
  for (const auto& c : cases) {
    Generic g;
    // Both fields must be set before Init, which works out the clock rate from them.
    g.PayloadTyp = c.pt;
    g.RTPMa = c.rtpmap;
    EXPECT_EQ(ErrorOf(g.Init()), c.error) << c.rtpmap;
    // Also checked after a failed Init, where the rate must still be 0.
    EXPECT_EQ(g.ClockRate(), c.clock_rate) << c.rtpmap;
  }
}

// A format of type F with payload type `pt`, after `set` has set the rest.
template <typename F, typename Set>
std::shared_ptr<Format> Make(uint8_t pt, const Set& set) {
  auto f = std::make_shared<F>();
  f->PayloadTyp = pt;
  set(*f);
  return f;
}

// Formats built by code, as the protocols build them, with every field set
// that the format writes.
std::vector<std::shared_ptr<Format>> EveryFormat() {
  using pelkora::mpeg4audio::AudioSpecificConfig;
  using pelkora::mpeg4audio::ObjectType;
  std::vector<std::shared_ptr<Format>> out;

  // 67 and 68 are the headers of an SPS and a PPS. The three SPS bytes after the header, 64 00 1F,
  // are the ones that profile-level-id is made from.
  out.push_back(Make<H264>(96, [](H264& f) {
    f.PacketizationMode = 1;
    f.SafeSetParams(common::SharedBytes({0x67, 0x64, 0x00, 0x1F, 0xAC}), common::SharedBytes({0x68, 0xEE, 0x3C}));
  }));
  // The sets are passed in the order VPS, SPS, PPS. Shifting the first byte right by one gives the
  // NAL unit type: 40 is 32, 42 is 33 and 44 is 34.
  out.push_back(Make<H265>(97, [](H265& f) {
    f.MaxDONDiff = 2;
    // A PPS that the reader accepts: header 44 01, then pps_pic_parameter_set_id
    // 0 and pps_seq_parameter_set_id 0 (ue(v) "1" "1"), flags 0, extra bits 0.
    f.SafeSetParams(common::SharedBytes({0x40, 0x01, 0x0C}), common::SharedBytes({0x42, 0x01, 0x01}),
                    common::SharedBytes({0x44, 0x01, 0xC0, 0x80}));
  }));
  out.push_back(Make<AV1>(98, [](AV1& f) {
    f.LevelIdx = 8;
    f.Profile = 0;
    f.Tier = 1;
  }));
  out.push_back(Make<VP8>(99, [](VP8& f) {
    f.MaxFR = 30;
    f.MaxFS = 3600;
  }));
  out.push_back(Make<VP9>(100, [](VP9& f) {
    f.MaxFR = 60;
    f.MaxFS = 8160;
    f.ProfileID = 2;
  }));
  out.push_back(Make<MPEG4Video>(101, [](MPEG4Video& f) {
    // 245 is 0xF5, the byte that follows the start code 00 00 01 B0 below, so the field and the
    // configuration agree.
    f.ProfileLevelID = 245;
    // visual object sequence, visual object, video object, video object layer
    f.SafeSetParams(common::SharedBytes({0x00, 0x00, 0x01, 0xB0, 0xF5, 0x00, 0x00, 0x01, 0xB5, 0x09,
                                         0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x20, 0x00}));
  }));
  // These two get no payload type here because each has a single static one; the factory creates
  // them for 32 and 26.
  out.push_back(std::make_shared<MPEG1Video>());
  out.push_back(std::make_shared<MJPEG>());

  out.push_back(Make<MPEG4Audio>(102, [](MPEG4Audio& f) {
    f.ProfileLevelID = 15;
    f.Config = std::make_shared<AudioSpecificConfig>(
        AudioSpecificConfig{.Type = ObjectType::AACLC, .SampleRate = 44100, .ChannelConfig = 2, .ChannelCount = 2});
    // Size and index take 13 + 3 = 16 bits, so one access unit header fills two whole bytes.
    f.SizeLength = 13;
    f.IndexLength = 3;
    f.IndexDeltaLength = 3;
  }));
  // The two LATM entries cover both places for the configuration: this one supplies it in the
  // session description, the next sets CPresent, which means that it travels in the stream.
  out.push_back(Make<MPEG4AudioLATM>(103, [](MPEG4AudioLATM& f) {
    f.ProfileLevelID = 41;
    f.Bitrate = 64000;
    f.SBREnabled = false;
    auto smc = std::make_shared<pelkora::mpeg4audio::StreamMuxConfig>();
    // Programs and Layers start empty and must be sized before they are indexed; one program with
    // one layer is enough.
    smc->Programs.resize(1);
    smc->Programs[0].Layers.resize(1);
    smc->Programs[0].Layers[0].AudioSpecificConfig =
        AudioSpecificConfig{.Type = ObjectType::AACLC, .SampleRate = 48000, .ChannelConfig = 1, .ChannelCount = 1};
    smc->Programs[0].Layers[0].LatmBufferFullness = 255;
    f.StreamMuxConfig = smc;
  }));
  out.push_back(Make<MPEG4AudioLATM>(104, [](MPEG4AudioLATM& f) {
    f.ProfileLevelID = 30;
    f.CPresent = true;
  }));
  // Covers mono, stereo and multichannel counts, since both the "opus" and "multiopus" names lead
  // to this type. Sharing type 111 causes no clash because each format is read back as a media of
  // its own.
  for (int channels : {1, 2, 3, 6, 8}) {
    out.push_back(Make<Opus>(111, [&](Opus& f) { f.ChannelCount = channels; }));
  }
  out.push_back(Make<Vorbis>(105, [](Vorbis& f) {
    f.SampleRate = 44100;
    f.ChannelCount = 2;
    f.Configuration = {1, 2, 3, 4, 5};
  }));
  out.push_back(Make<Speex>(106, [](Speex& f) {
    f.SampleRate = 16000;
    f.VBR = true;
  }));
  out.push_back(Make<AC3>(107, [](AC3& f) {
    f.SampleRate = 48000;
    f.ChannelCount = 2;
  }));
  // Types 0 and 8 are the static forms of mu-law and A-law at 8000 Hz mono. 108 and 109 are
  // dynamic, so the law, rate and channel count have to survive through the rtpmap.
  for (auto [pt, mulaw, rate, channels] : {std::tuple{0, true, 8000, 1}, std::tuple{8, false, 8000, 1},
                                           std::tuple{108, true, 16000, 2}, std::tuple{109, false, 8000, 1}}) {
    out.push_back(Make<G711>(static_cast<uint8_t>(pt), [mulaw = mulaw, rate = rate, channels = channels](G711& f) {
      f.MULaw = mulaw;
      f.SampleRate = rate;
      f.ChannelCount = channels;
    }));
  }
  out.push_back(std::make_shared<G722>());
  // One entry for each bit order, which is told apart by the encoding name with or without the
  // "aal2-" prefix. The clock is 8000 for both bit rates.
  for (auto [rate, big_endian] : {std::pair{16, true}, std::pair{40, false}}) {
    out.push_back(Make<G726>(110, [rate = rate, big_endian = big_endian](G726& f) {
      f.BitRate = rate;
      f.BigEndian = big_endian;
    }));
  }
  // Static types 10 and 11 differ in channel count, stereo and mono. The dynamic entries carry
  // their depth in the encoding name, l24 and l8.
  for (auto [pt, depth, rate, channels] : {std::tuple{10, 16, 44100, 2}, std::tuple{11, 16, 44100, 1},
                                           std::tuple{112, 24, 48000, 1}, std::tuple{113, 8, 8000, 2}}) {
    out.push_back(Make<LPCM>(static_cast<uint8_t>(pt), [depth = depth, rate = rate, channels = channels](LPCM& f) {
      f.BitDepth = depth;
      f.SampleRate = rate;
      f.ChannelCount = channels;
    }));
  }
  out.push_back(std::make_shared<MPEG1Audio>());
  out.push_back(std::make_shared<MPEGTS>());
  out.push_back(Make<KLV>(114, [](KLV&) {}));
  out.push_back(Make<Generic>(115, [](Generic& f) {
    f.RTPMa = "x-private/1000/2";
    f.FMT = {{"mode", "fast"}};
    // Init must come after the rtpmap is set; it takes the clock rate 1000 from
    // "x-private/1000/2". Without it the rate would not match the one read back.
    EXPECT_TRUE(f.Init());
  }));
  return out;
}

// `got` describes the same track as `want`: the same type, payload type,
// clock rate, rtpmap and fmtp.
void ExpectSameFormat(const Format& got, const Format& want, const std::string& name) {
  // Format is polymorphic, so typeid sees the concrete type. This catches a fallback to Generic,
  // which could return the same rtpmap and fmtp text and pass the remaining checks.
  EXPECT_EQ(typeid(got), typeid(want)) << name;
  EXPECT_EQ(got.PayloadType(), want.PayloadType()) << name;
  EXPECT_EQ(got.ClockRate(), want.ClockRate()) << name;
  EXPECT_EQ(got.RTPMap(), want.RTPMap()) << name;
  EXPECT_EQ(got.FMTP(), want.FMTP()) << name;
}

// What a format writes must be enough for the factory to rebuild it, so a field that is lost in
// writing or misread shows up as a difference in the written text or the clock rate.
TEST(Format, WrittenRTPMapAndFMTPReadBack) {
  for (const auto& f : EveryFormat()) {
    const std::string name = common::Sprintf("%s %s", f->Codec(), f->RTPMap());
    const std::string pt = std::to_string(f->PayloadType());
    std::vector<Attribute> attrs;
    // An empty rtpmap means that no line is written, so the attribute is left out and the format
    // must be found by its payload type alone.
    if (!f->RTPMap().empty()) attrs.push_back({"rtpmap", pt + " " + f->RTPMap()});
    if (!f->FMTP().empty()) attrs.push_back({"fmtp", pt + " " + FMTPLine(f->FMTP())});

    // The factory does not choose by media type, so "video" serves for the audio codecs too; the
    // text only reaches the format's reader through the context.
    const char* media = f->Codec() == "KLV" || f->Codec() == "Generic" ? "application" : "video";
    auto r = Unmarshal(media, attrs, pt);
    // The message is evaluated only when the assertion fails, so error() is not asked of a
    // successful result.
    ASSERT_TRUE(r) << name << ": " << r.error().String();
    ExpectSameFormat(**r, *f, name);
  }
}

TEST(Format, IdentityAndClone) {
  for (const auto& f : EveryFormat()) {
    auto c = f->Clone();
    // The clone must be another object, as the pointer is the identity of a track.
    EXPECT_NE(c.get(), f.get());
    ExpectSameFormat(*c, *f, common::Sprintf("%s %s", f->Codec(), f->RTPMap()));
  }

  // Equal records are different tracks.
  auto a = std::make_shared<G722>();
  auto b = std::make_shared<G722>();
  // The map orders its keys by pointer, so two equal records and a clone take three entries.
  std::map<std::shared_ptr<Format>, int> tracks{{a, 1}, {b, 2}, {a->Clone(), 3}};
  EXPECT_EQ(tracks.size(), 3u);
  std::unordered_set<std::shared_ptr<Format>> set{a, b};
  EXPECT_EQ(set.count(a), 1u);

  // A clone keeps the concrete type and shares the parameter sets; replacing
  // them in one leaves the other as it was.
  auto h = std::make_shared<H264>();
  h->SafeSetParams(common::SharedBytes({0x67, 1, 2, 3}), common::SharedBytes({0x68}));
  // Called on the concrete type, Clone returns that type, so no cast is needed.
  std::shared_ptr<H264> hc = h->Clone();
  // Equal data addresses show that the clone refers to the same bytes and did not copy them.
  EXPECT_EQ(hc->SafeParams().first->data(), h->SafeParams().first->data());
  hc->SafeSetParams(common::SharedBytes({0x67, 9, 9, 9}), std::nullopt);
  // The id is the three bytes after the SPS header in hexadecimal: 1, 2, 3 gives "010203". The
  // original keeps it although its clone now has 9, 9, 9.
  EXPECT_EQ(h->FMTP().at("profile-level-id"), "010203");
  EXPECT_EQ(hc->FMTP().at("profile-level-id"), "090909");
}

// Every concrete format has a kind of its own, which a clone keeps; Visit
// hands each to the visitor as its concrete type, and As finds that type.
TEST(Format, KindOfEveryFormat) {
  // One default instance of each concrete type. The list is kept by hand, so a new type is covered
  // here only once it is added.
  const std::vector<std::shared_ptr<Format>> all = {
      std::make_shared<AC3>(),        std::make_shared<AV1>(),        std::make_shared<G711>(),
      std::make_shared<G722>(),       std::make_shared<G726>(),       std::make_shared<Generic>(),
      std::make_shared<H264>(),       std::make_shared<H265>(),       std::make_shared<KLV>(),
      std::make_shared<LPCM>(),       std::make_shared<MJPEG>(),      std::make_shared<MPEG1Audio>(),
      std::make_shared<MPEG1Video>(), std::make_shared<MPEG4Audio>(), std::make_shared<MPEG4AudioLATM>(),
      std::make_shared<MPEG4Video>(), std::make_shared<MPEGTS>(),     std::make_shared<Opus>(),
      std::make_shared<Speex>(),      std::make_shared<Vorbis>(),     std::make_shared<VP8>(),
      std::make_shared<VP9>(),
  };
  std::set<Kind> kinds;
  for (const auto& f : all) {
    const Format& format = *f;
    const std::string name = common::fmtdetail::Demangle(typeid(format));
    kinds.insert(f->Kind());
    EXPECT_EQ(f->Clone()->Kind(), f->Kind()) << name;
    // The visitor returns the type it was instantiated for, with reference and const removed by
    // decay, and this is compared with the dynamic type. A kind routed to the wrong class would
    // give different values.
    const std::type_index visited =
        Visit(*f, [](const auto& concrete) { return std::type_index(typeid(std::decay_t<decltype(concrete)>)); });
    EXPECT_EQ(visited, std::type_index(typeid(format))) << name;
  }
  // A kind used by two types would be stored once and make the set smaller than the list.
  EXPECT_EQ(kinds.size(), all.size());
  const H264 h264;
  // Qualified because plain As in this file is the testing helper. A match returns the address of
  // the same object, and another kind gives null.
  EXPECT_EQ(format::As<H264>(h264), &h264);
  EXPECT_EQ(format::As<H265>(h264), nullptr);
}

}  // namespace
}  // namespace rivelka::format
