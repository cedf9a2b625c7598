/*
 * Checks the LATM configuration, the mux elements and the LOAS layer against fixed byte sequences,
 * in both directions. Most configurations start from one minimal record and its encoding, and a
 * test changes a single property of a copy, so an expected byte or error message can be traced to
 * that change. Element tests wrap such a configuration in a shared pointer, write payloads and
 * read them back with the configuration supplied either out of band or inside the element. Error
 * tests compare whole message strings, so rewording an error in the codec means updating its row
 * here.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "medialib/codecs/mpeg4audio/audio_mux_element.hpp"
#include "medialib/codecs/mpeg4audio/audio_sync_stream.hpp"
#include "medialib/codecs/mpeg4audio/aac_lc_test.hpp"
#include "medialib/codecs/mpeg4audio/stream_mux_config.hpp"
#include "medialib/marshal_cases_test_util.hpp"

namespace pelkora::mpeg4audio {
namespace {

using Bytes = std::vector<uint8_t>;

using namespace pelkora::testing;
using testing::LC;

// One program, one layer of AAC LC 48 kHz stereo, frame length type 0.
StreamMuxConfig Simple() {
  StreamMuxConfig c;
  StreamMuxConfigLayer layer;
  layer.AudioSpecificConfig = LC(48000, 2);
  // The value matters beyond this record: the reader fills in 255 when a configuration ends early,
  // which is what lets ShortSDPForm compare its result with this one.
  layer.LatmBufferFullness = 255;
  // The inner braces are the layer list and the outer ones the program that holds it.
  c.Programs.push_back({{layer}});
  return c;
}

// The bit count is 12 for the header, 3 for numLayer, 16 for the AudioSpecificConfig, 3 + 8 for
// the frame length coding and 1 + 1 for the two closing flags: 44 bits, so the sixth byte ends in
// four padding bits.
const Bytes kSimple = {
    0x40,  // audioMuxVersion 0, allStreamsSameTimeFraming 1, numSubFrames 000000
    0x00,  // numProgram 0000, numLayer 000, AudioSpecificConfig: 0 ...
    0x23,  // ... 0010 (object type 2, AAC LC), 0011 (48000)
    0x20,  // ... 0010 (stereo), 000 (GASpecificConfig); frameLengthType 0..
    0x3F,  // frameLengthType 00, latmBufferFullness 1111 11..
    0xC0,  // latmBufferFullness ..11, otherDataPresent 0, crcCheckPresent 0, padding
};

TEST(StreamMuxConfig, ShortSDPForm) {
  // Ends right after the AudioSpecificConfig (31 bits).
  StreamMuxConfig got;
  // Four bytes hold 32 bits and 31 are used, so one bit is left. That is fewer than the three of
  // frameLengthType, which is how the reader recognises the short form.
  ASSERT_EQ(ErrorOf(got.Unmarshal(Bytes{0x40, 0x00, 0x23, 0x20})), "");
  EXPECT_EQ(got, Simple());
  auto out = got.Marshal();
  ASSERT_TRUE(out);
  // The short form isn't remembered: writing the record back gives the full six bytes, not the
  // four that were read.
  EXPECT_EQ(*out, kSimple);
  EXPECT_EQ(got.MarshalSizeBits(), 44);
}

TEST(StreamMuxConfig, RoundTrip) {
  StreamMuxConfig other300 = Simple();
  other300.OtherDataPresent = true;
  // 300 is 0x12C, which takes two base-256 digits, 01 and 2C. Each digit travels with its own
  // escape flag, so the length costs 18 bits.
  other300.OtherDataLenBits = 300;
  StreamMuxConfig other0 = Simple();
  // OtherDataLenBits stays 0, the edge case where the length still takes one digit.
  other0.OtherDataPresent = true;

  // Two programs, layers reusing configurations, every kind of frame length field, a CRC.
  StreamMuxConfig multi;
  multi.NumSubFrames = 5;
  {
    // Only the field that belongs to the layer's FrameLengthType is set. Equality compares all the
    // fields while the reader fills just the matching one, so a stray value in another field would
    // not survive the round trip.
    StreamMuxConfigLayer l0;
    l0.AudioSpecificConfig = LC(48000, 2);
    l0.FrameLengthType = 1;
    l0.FrameLength = 0x1AB;
    // No AudioSpecificConfig here means useSameConfig 1. The same goes for l3, while l2 shows that
    // the first layer of a later program may bring its own.
    StreamMuxConfigLayer l1;
    l1.FrameLengthType = 3;
    l1.CELPframeLengthTableIndex = 0x2A;
    StreamMuxConfigLayer l2;
    l2.AudioSpecificConfig = LC(44100, 2);
    l2.FrameLengthType = 6;
    l2.HVXCframeLengthTableIndex = true;
    StreamMuxConfigLayer l3;
    // Type 2 has no field after the type, so this layer takes just 4 bits: the useSameConfig flag
    // and the type.
    l3.FrameLengthType = 2;
    // Programs are {l0, l1} and {l2, l3}. The whole record takes 91 bits, hence twelve bytes with
    // five bits of padding.
    multi.Programs = {{{l0, l1}}, {{l2, l3}}};
  }
  multi.CRCCheckPresent = true;
  multi.CRCCheckSum = 0xAB;

  struct Case {
    const char* name;
    StreamMuxConfig conf;
    Bytes bytes;
  };
  const Case cases[] = {
      {"simple", Simple(), kSimple},
      // ... otherDataPresent 1, escape 1 + 01, escape 0 + 2C, crcCheckPresent 0
      {"other data of 300 bits", other300, {0x40, 0x00, 0x23, 0x20, 0x3F, 0xF0, 0x11, 0x60}},
      // ... otherDataPresent 1, escape 0 + 00, crcCheckPresent 0
      {"other data of 0 bits", other0, {0x40, 0x00, 0x23, 0x20, 0x3F, 0xE0, 0x00}},
      {"programs and layers", multi, {0x45, 0x12, 0x23, 0x20, 0x75, 0x77, 0x51, 0x09, 0x08, 0x6D, 0x35, 0x60}},
  };
  for (const auto& c : cases) ExpectRoundTrip(c.name, c.conf, c.bytes);
}

TEST(StreamMuxConfig, UnmarshalErrors) {
  // The configuration ends within the sixth byte, so a seventh is never reached. Only whole spare
  // bytes are an error, as the padding bits inside the last byte are not looked at.
  Bytes spare = kSimple;
  spare.push_back(0);
  ExpectUnmarshalErrors<StreamMuxConfig>({
    {"spare byte", spare, "detected unread bytes"},
    {"audioMuxVersion 1", {0xC0, 0x00, 0x23, 0x20}, "audioMuxVersion = 1 is not supported"},
    {"allStreamsSameTimeFraming 0", {0x00, 0x00, 0x23, 0x20}, "allStreamsSameTimeFraming = 0 is not supported"},
    {"shorter than 12 bits", {0x40}, "not enough bits"},
    {"AudioSpecificConfig cut short", {0x40, 0x00}, "not enough bits"},
    {"bad AudioSpecificConfig", {0x40, 0x00, 0x13, 0x20}, "unsupported object type: 1"},
    // found by fuzzing: 14 programs, the first configuration with an explicit 0 Hz
    {"frequency 0", {0x40, 0xDA, 0x2F, 0x00, 0x00, 0x00, 0x05, 0xDA, 0xD4, 0x2F}, "invalid sample rate: 0"},
    {"latmBufferFullness cut short", {0x40, 0x00, 0x23, 0x20, 0x3F}, "not enough bits"},
    {"crcCheckSum missing", {0x40, 0x00, 0x23, 0x20, 0x3F, 0xD0}, "not enough bits"},
    {"other data length cut short", {0x40, 0x00, 0x23, 0x20, 0x3F, 0xF0}, "not enough bits"},
  });
}

TEST(StreamMuxConfig, MarshalErrors) {
  StreamMuxConfig no_programs;
  StreamMuxConfig no_layers;
  no_layers.Programs.resize(1);
  StreamMuxConfig too_many_programs = Simple();
  // Each added program is a copy of a valid one, so the count is the only thing wrong with the
  // record.
  too_many_programs.Programs.resize(17, too_many_programs.Programs[0]);
  StreamMuxConfig too_many_layers = Simple();
  // The eight added layers are default ones that reuse the configuration, which is valid for
  // layers after the first. Again only the count is at fault.
  too_many_layers.Programs[0].Layers.resize(9);
  StreamMuxConfig no_config = Simple();
  no_config.Programs[0].Layers[0].AudioSpecificConfig.reset();
  StreamMuxConfig sub_frames = Simple();
  // The field is 6 bits wide, so 63 is the largest value that fits.
  sub_frames.NumSubFrames = 64;
  StreamMuxConfig fullness = Simple();
  fullness.Programs[0].Layers[0].LatmBufferFullness = 256;
  StreamMuxConfig type8 = Simple();
  type8.Programs[0].Layers[0].FrameLengthType = 8;
  StreamMuxConfig bad_asc = Simple();
  // This one passes the checks made before writing and fails inside the AudioSpecificConfig
  // writer, whose message has to come through unchanged.
  bad_asc.Programs[0].Layers[0].AudioSpecificConfig->ChannelCount = 7;

  ExpectMarshalErrors<StreamMuxConfig>({
    {"no program", no_programs, "invalid program count (0)"},
    {"program without layers", no_layers, "invalid layer count (0)"},
    {"17 programs", too_many_programs, "invalid program count (17)"},
    {"9 layers", too_many_layers, "invalid layer count (9)"},
    {"first layer without configuration", no_config, "the first layer has no AudioSpecificConfig"},
    {"64 subframes", sub_frames, "numSubFrames (64) doesn't fit in 6 bits"},
    {"buffer fullness 256", fullness, "latmBufferFullness (256) doesn't fit in 8 bits"},
    {"frame length type 8", type8, "frameLengthType (8) doesn't fit in 3 bits"},
    {"bad AudioSpecificConfig", bad_asc, "invalid channel count (7)"},
  });
}

using Payloads = std::vector<std::vector<std::vector<common::Bytes>>>;

// Builds an element with one subframe, one program and one layer, which is the shape Simple()
// describes. The configuration is copied into a new shared object, so two elements made here never
// share a pointer, even for equal configurations.
AudioMuxElement Element(bool mux_config_present, const StreamMuxConfig& conf, const Bytes& payload) {
  AudioMuxElement el;
  el.MuxConfigPresent = mux_config_present;
  el.StreamMuxConfig = std::make_shared<const StreamMuxConfig>(conf);
  el.Payloads = {{{payload}}};
  return el;
}

TEST(AudioMuxElement, PayloadLengths) {
  struct Case {
    size_t len;
    Bytes prefix;
  };
  // The length is a run of bytes that are added up, and a byte below 255 ends the run. So 300 is
  // FF 2D (255 + 45), while 255 and 510 need a closing 00, without which the reader would take the
  // first payload byte as part of the length.
  const Case cases[] = {
      {10, {0x0A}},
      {254, {0xFE}},
      {255, {0xFF, 0x00}},
      {300, {0xFF, 0x2D}},
      {510, {0xFF, 0xFF, 0x00}},
      {0, {0x00}},
  };
  for (const auto& c : cases) {
    const Bytes payload(c.len, 0x5A);
    auto out = Element(false, Simple(), payload).Marshal();
    ASSERT_TRUE(out) << c.len;
    Bytes want = c.prefix;
    want.insert(want.end(), payload.begin(), payload.end());
    EXPECT_EQ(*out, want) << c.len;

    AudioMuxElement back;
    // With MuxConfigPresent false the bytes say nothing about the configuration, so the reader
    // must be given it beforehand.
    back.StreamMuxConfig = std::make_shared<const StreamMuxConfig>(Simple());
    ASSERT_EQ(ErrorOf(back.Unmarshal(*out)), "") << c.len;
    EXPECT_EQ(back.Payloads, (Payloads{{{payload}}})) << c.len;
  }
}

TEST(AudioMuxElement, InBandConfig) {
  const Bytes payload(10, 0xAA);
  // useSameStreamMux 0, the 44 bits of the configuration, the length 0A and
  // ten bytes of AA, all one bit late (133 bits).
  const Bytes want = {0x20, 0x00, 0x11, 0x90, 0x1F, 0xE0, 0x55, 0x55, 0x55,
                      0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x50};
  auto out = Element(true, Simple(), payload).Marshal();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, want);

  AudioMuxElement back;
  back.MuxConfigPresent = true;
  // No configuration is set on this reader; it has to come out of the element itself.
  ASSERT_EQ(ErrorOf(back.Unmarshal(want)), "");
  EXPECT_FALSE(back.UseSameStreamMux);
  ASSERT_NE(back.StreamMuxConfig, nullptr);
  EXPECT_EQ(*back.StreamMuxConfig, Simple());
  EXPECT_EQ(back.Payloads, (Payloads{{{payload}}}));

  // The next element reuses the configuration: useSameStreamMux 1, 0A, payload.
  AudioMuxElement same = Element(true, Simple(), payload);
  same.UseSameStreamMux = true;
  auto same_out = same.Marshal();
  ASSERT_TRUE(same_out);
  // 1 flag bit, 8 length bits and 80 payload bits make 89 bits, which round up to 12 bytes.
  EXPECT_EQ(same_out->size(), 12u);
  AudioMuxElement next;
  next.MuxConfigPresent = true;
  // Carrying the configuration from one element to the next is the caller's job: an element with
  // useSameStreamMux 1 can't be read without it.
  next.StreamMuxConfig = back.StreamMuxConfig;
  ASSERT_EQ(ErrorOf(next.Unmarshal(*same_out)), "");
  EXPECT_TRUE(next.UseSameStreamMux);
  // Comparing shared pointers tests identity, so an equal copy would fail here.
  EXPECT_EQ(next.StreamMuxConfig, back.StreamMuxConfig);  // kept, not copied
  EXPECT_EQ(next.Payloads, (Payloads{{{payload}}}));
}

TEST(AudioMuxElement, SubframesProgramsLayers) {
  StreamMuxConfig conf = Simple();
  conf.NumSubFrames = 1;
  conf.Programs[0].Layers.push_back({});  // reuses the configuration
  // The second program's only layer is a copy of the first layer, with its own AudioSpecificConfig
  // rather than a reused one.
  conf.Programs.push_back({{conf.Programs[0].Layers[0]}});
  // The nesting is subframe, program, layer. NumSubFrames 1 means two subframes, and the empty
  // payload in the second one must keep its place as a length of 0.
  const Payloads payloads = {
      {{{1}, {2, 2}}, {{3, 3, 3}}},
      {{{}, {5}}, {{6}}},
  };
  for (bool in_band : {false, true}) {
    AudioMuxElement el;
    el.MuxConfigPresent = in_band;
    el.StreamMuxConfig = std::make_shared<const StreamMuxConfig>(conf);
    el.Payloads = payloads;
    auto out = el.Marshal();
    ASSERT_TRUE(out) << out.error().Message();
    if (!in_band) {
      // Per subframe: the lengths of every program and layer, then the payloads.
      EXPECT_EQ(*out, (Bytes{1, 2, 3, 1, 2, 2, 3, 3, 3, 0, 1, 1, 5, 6}));
    }
    AudioMuxElement back;
    back.MuxConfigPresent = in_band;
    // In band, the reader starts without a configuration, so the comparison with conf below also
    // proves that it was read from the element.
    if (!in_band) back.StreamMuxConfig = el.StreamMuxConfig;
    ASSERT_EQ(ErrorOf(back.Unmarshal(*out)), "") << in_band;
    EXPECT_EQ(*back.StreamMuxConfig, conf);
    EXPECT_EQ(back.Payloads, payloads);
  }
}

TEST(AudioMuxElement, UnmarshalErrors) {
  StreamMuxConfig other = Simple();
  other.OtherDataPresent = true;
  StreamMuxConfig type1 = Simple();
  type1.Programs[0].Layers[0].FrameLengthType = 1;
  StreamMuxConfig type5 = Simple();
  type5.Programs[0].Layers[0].FrameLengthType = 5;

  struct Case {
    const char* name;
    bool mux_config_present;
    std::shared_ptr<const StreamMuxConfig> conf;
    Bytes in;
    std::string error;
  };
  const auto simple = std::make_shared<const StreamMuxConfig>(Simple());
  // In the rows with MuxConfigPresent true, the first bit is useSameStreamMux: 0x80 asks for a
  // known configuration, while 0x60 announces a new one whose audioMuxVersion bit is 1. In the
  // other rows the data starts directly with the payload lengths.
  const Case cases[] = {
      {"same config, none known", true, nullptr, {0x80}, "no StreamMuxConfig available"},
      {"no config at all", false, nullptr, {0x01, 0xAA}, "no StreamMuxConfig available"},
      {"empty", true, simple, {}, "not enough bits"},
      {"payload longer than the buffer", false, simple, {0x05, 1, 2, 3, 4}, "not enough bits"},
      {"length run cut short", false, simple, {0xFF}, "not enough bits"},
      {"spare byte", false, simple, {0x01, 0xAA, 0x00}, "detected unread bytes"},
      {"other data", false, std::make_shared<const StreamMuxConfig>(other), {0x01, 0xAA},
       "OtherDataPresent is not supported (yet)"},
      {"frame length type 1", false, std::make_shared<const StreamMuxConfig>(type1), {0x01, 0xAA},
       "unsupported frameLengthType 1"},
      {"frame length type 5", false, std::make_shared<const StreamMuxConfig>(type5), {0x40, 0xAA},
       "unsupported frameLengthType 5"},
      {"bad in-band config", true, nullptr, {0x60, 0x00}, "audioMuxVersion = 1 is not supported"},
  };
  for (const auto& c : cases) {
    AudioMuxElement el;
    el.MuxConfigPresent = c.mux_config_present;
    el.StreamMuxConfig = c.conf;
    EXPECT_EQ(ErrorOf(el.Unmarshal(c.in)), c.error) << c.name;
  }
}

TEST(AudioMuxElement, MarshalErrors) {
  StreamMuxConfig type1 = Simple();
  type1.Programs[0].Layers[0].FrameLengthType = 1;
  AudioMuxElement no_config;
  no_config.Payloads = {{{{1}}}};
  AudioMuxElement bad_type = Element(false, type1, {1});
  AudioMuxElement too_few = Element(false, Simple(), {1});
  // NumSubFrames 0 still stands for one subframe, so an empty list doesn't match.
  too_few.Payloads.clear();
  AudioMuxElement wrong_layers = Element(false, Simple(), {1});
  // The configuration has one layer and the payloads now have two.
  wrong_layers.Payloads[0][0].push_back({2});

  ExpectMarshalErrors<AudioMuxElement>({
    {"no config", no_config, "no StreamMuxConfig available"},
    {"frame length type 1", bad_type, "unsupported frameLengthType 1"},
    {"no subframe", too_few, "payloads don't match the StreamMuxConfig"},
    {"extra layer", wrong_layers, "payloads don't match the StreamMuxConfig"},
  });
}

TEST(AudioSyncStream, RoundTrip) {
  const Bytes a = {1, 2};
  const Bytes b = {3, 4, 5};
  AudioSyncStream s;
  // The elements are views of a and b, so both vectors must outlive the Marshal call.
  s.AudioMuxElements = {a, b};
  auto out = s.Marshal();
  ASSERT_TRUE(out);
  // The 11-bit syncword 0x2B7 shifted left by 5 gives 56 E0. The low five bits of the second byte
  // and the whole third byte hold the length, here 2 and 3.
  const Bytes want = {0x56, 0xE0, 0x02, 1, 2, 0x56, 0xE0, 0x03, 3, 4, 5};
  EXPECT_EQ(*out, want);

  AudioSyncStream back;
  ASSERT_EQ(ErrorOf(back.Unmarshal(want)), "");
  ASSERT_EQ(back.AudioMuxElements.size(), 2u);
  // The first element starts right behind its 3-byte header. Equal pointers show that nothing was
  // copied.
  EXPECT_EQ(back.AudioMuxElements[0].data(), want.data() + 3);  // views into the input
  EXPECT_EQ(Bytes(back.AudioMuxElements[1].begin(), back.AudioMuxElements[1].end()), b);

  const Bytes largest(MaxAudioMuxElementSize, 0);
  const Bytes too_big(MaxAudioMuxElementSize + 1, 0);
  AudioSyncStream big;
  big.AudioMuxElements = {largest};
  auto big_out = big.Marshal();
  ASSERT_TRUE(big_out);
  // 8191 sets all 13 length bits: the low five turn E0 into FF, and the third byte is FF too.
  EXPECT_EQ((*big_out)[1], 0xFF);
  EXPECT_EQ((*big_out)[2], 0xFF);
  big.AudioMuxElements = {too_big};
  EXPECT_EQ(big.Marshal().error().Message(), "audioMuxLengthBytes (8192) doesn't fit in 13 bits");
}

TEST(AudioSyncStream, UnmarshalErrors) {
  struct Case {
    const char* name;
    Bytes in;
    size_t elements;
    std::string error;
  };
  // The elements column counts what remains appended after the failure. In the last row the three
  // zero bytes make a full header, so the syncword check is reached; with two bytes the error
  // would be about the size.
  const Case cases[] = {
      {"empty", {}, 0, "buffer is too short"},
      {"two bytes", {0x56, 0xE0}, 0, "buffer is too short"},
      {"bad first byte", {0x57, 0xE0, 0x00}, 0, "invalid syncword"},
      {"bad second byte", {0x56, 0xC0, 0x00}, 0, "invalid syncword"},
      {"element cut short", {0x56, 0xE0, 0x0A, 1, 2, 3, 4, 5}, 0, "buffer is too short"},
      {"second header cut short", {0x56, 0xE0, 0x01, 1, 0x56, 0xE0}, 1, "buffer is too short"},
      {"garbage after an element", {0x56, 0xE0, 0x01, 1, 0, 0, 0}, 1, "invalid syncword"},
  };
  for (const auto& c : cases) {
    AudioSyncStream s;
    EXPECT_EQ(ErrorOf(s.Unmarshal(c.in)), c.error) << c.name;
    EXPECT_EQ(s.AudioMuxElements.size(), c.elements) << c.name;
  }
}

}  // namespace
}  // namespace pelkora::mpeg4audio
