#include "medialib/codecs/mpeg4audio/audio_specific_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "medialib/codecs/mpeg4audio/aac_lc_test.hpp"
#include "medialib/marshal_cases_test_util.hpp"

namespace pelkora::mpeg4audio {
namespace {

using Bytes = std::vector<uint8_t>;

using namespace pelkora::testing;
using testing::LC;
// The MPEG-4 audio configuration record (ISO/IEC 14496-3 names it so).
using Config = AudioSpecificConfig;

// Records that read from and write to the same bytes.
TEST(AudioConfig, RoundTrip) {
  Config sbr = LC(24000, 2);
  sbr.ExtensionType = ObjectType::SBR;
  sbr.ExtensionSampleRate = 48000;

  Config explicit_rate = LC(50000, 1);

  Config ps = LC(50000, 1);
  ps.ExtensionType = ObjectType::PS;
  ps.ExtensionSampleRate = 100000;

  Config delay = LC(48000, 2);
  delay.DependsOnCoreCoder = true;
  delay.CoreCoderDelay = 0x1234;

  Config config0 = LC(48000, 0);
  config0.FrameLengthFlag = true;

  struct Case {
    const char* name;
    Config conf;
    Bytes bytes;
  };
  const Case cases[] = {
      // 00010 AAC LC | 0100 44100 | 0010 stereo | 0 0 0 flags
      {"AAC LC 44.1 kHz stereo", LC(44100, 2), {0x12, 0x10}},
      // 00010 | 0011 48000 | 0111 configuration 7 | 000
      {"eight channels", LC(48000, 8), {0x11, 0xB8}},
      // 00101 SBR | 0110 24000 | 0010 | 0011 48000 | 00010 AAC LC | 000 (25 bits)
      {"explicit SBR", sbr, {0x2B, 0x11, 0x88, 0x00}},
      // 00010 | 1111 escape | 24 bits 50000 | 0001 mono | 000
      {"explicit frequency", explicit_rate, {0x17, 0x80, 0x61, 0xA8, 0x08}},
      // 11101 PS | 1111 + 50000 | 0001 | 1111 + 100000 | 00010 | 000 (73 bits)
      {"PS with explicit frequencies", ps, {0xEF, 0x80, 0x61, 0xA8, 0x0F, 0x80, 0xC3, 0x50, 0x08, 0x00}},
      // 00010 | 0011 | 0010 | 0 frameLength | 1 dependsOnCoreCoder | 14 bits 0x1234 | 0
      {"core coder delay", delay, {0x11, 0x92, 0x91, 0xA0}},
      // 00010 | 0011 | 0000 layout elsewhere | 1 960-sample frames | 0 0
      {"channel configuration 0", config0, {0x11, 0x84}},
  };
  for (const auto& c : cases) {
    ExpectRoundTrip(c.name, c.conf, c.bytes);
    EXPECT_EQ(c.conf.MarshalSize(), static_cast<int>(c.bytes.size())) << c.name;
  }
}

TEST(AudioConfig, UnmarshalErrors) {
  ExpectUnmarshalErrors<Config>({
    {"AAC Main", {0x0A, 0x10}, "unsupported object type: 1"},
    {"reserved frequency index", {0x16, 0x90}, "invalid sample rate index (13)"},
    {"channel configuration 8", {0x11, 0xC0}, "unsupported channel configuration (8)"},
    {"reserved extension frequency index", {0x2B, 0x16, 0x88, 0x00}, "invalid extension sample rate index: 13"},
    {"PS over AAC Main", {0xEB, 0x09, 0x84, 0x00}, "unsupported object type: 1"},
    {"extensionFlag", {0x11, 0x91}, "extensionFlag is unsupported"},
    {"empty", {}, "not enough bits"},
    {"escape without the frequency", {0x17, 0x80, 0x61}, "not enough bits"},
    // 00010 | 1111 escape | 24 zero bits | 0001 | 000
    {"explicit frequency 0", {0x17, 0x80, 0x00, 0x00, 0x08}, "invalid sample rate: 0"},
    // 00101 SBR | 0110 | 0010 | 1111 escape | 24 zero bits | 00010 | 000
    {"explicit extension frequency 0", {0x2B, 0x17, 0x80, 0x00, 0x00, 0x08, 0x00}, "invalid sample rate: 0"},
    {"delay cut short", {0x11, 0x92, 0x91}, "not enough bits"},
  });
}

// The reader stops right after the extensionFlag, at any bit offset, and
// leaves fields the bitstream lacks as they were.
TEST(AudioConfig, UnmarshalFromPos) {
  // 101 (3 unrelated bits) then 00010 0100 0010 000 (AAC LC 44.1 kHz stereo) then 11111
  const Bytes in = {0xA2, 0x42, 0x1F};
  Config got;
  got.CoreCoderDelay = 77;
  got.ExtensionSampleRate = 5;
  int64_t pos = 3;
  ASSERT_EQ(ErrorOf(got.UnmarshalFromPos(in, pos)), "");
  EXPECT_EQ(pos, 19);
  EXPECT_EQ(got.SampleRate, 44100);
  EXPECT_EQ(got.ChannelCount, 2);
  EXPECT_EQ(got.CoreCoderDelay, 77);
  EXPECT_EQ(got.ExtensionSampleRate, 5);
  EXPECT_EQ(got.ExtensionType, ObjectType{});

  // Found by fuzzing: PS at bit 5 with an explicit frequency of 0 Hz.
  Config zero;
  pos = 5;
  EXPECT_EQ(ErrorOf(zero.UnmarshalFromPos(Bytes{0x9F, 0x7C, 0, 0, 0, 0x04, 0x58, 0x01, 0}, pos)),
            "invalid sample rate: 0");

  // Trailing bytes are ignored by Unmarshal.
  Config trailing;
  EXPECT_EQ(ErrorOf(trailing.Unmarshal(Bytes{0x12, 0x10, 0xFF, 0xFF})), "");
}

TEST(AudioConfig, MarshalErrors) {
  Config seven = LC(48000, 7);
  Config negative = LC(-1, 2);
  Config huge = LC(1 << 24, 2);
  Config wide_type = LC(48000, 2);
  wide_type.Type = static_cast<ObjectType>(32);
  Config wide_config = LC(48000, 0);
  wide_config.ChannelConfig = 16;
  Config wide_delay = LC(48000, 2);
  wide_delay.DependsOnCoreCoder = true;
  wide_delay.CoreCoderDelay = 0x4000;
  Config bad_ext = LC(24000, 2);
  bad_ext.ExtensionType = ObjectType::SBR;
  bad_ext.ExtensionSampleRate = 0;

  ExpectMarshalErrors<Config>({
    {"seven channels", seven, "invalid channel count (7)"},
    {"negative frequency", negative, "invalid sample rate: -1"},
    {"frequency past 24 bits", huge, "samplingFrequency (16777216) doesn't fit in 24 bits"},
    {"object type past 5 bits", wide_type, "audioObjectType (32) doesn't fit in 5 bits"},
    {"channel configuration past 4 bits", wide_config, "channelConfiguration (16) doesn't fit in 4 bits"},
    {"delay past 14 bits", wide_delay, "coreCoderDelay (16384) doesn't fit in 14 bits"},
    {"extension frequency 0", bad_ext, "invalid sample rate: 0"},
  });
}

// Every prefix of a valid configuration fails cleanly.
TEST(AudioConfig, Truncated) {
  const Bytes full = {0xEF, 0x80, 0x61, 0xA8, 0x0F, 0x80, 0xC3, 0x50, 0x08, 0x00};
  for (size_t n = 0; n < 10; ++n) {
    Config got;
    EXPECT_EQ(ErrorOf(got.Unmarshal(common::ByteView(full).first(n))), "not enough bits") << n;
  }
}

}  // namespace
}  // namespace pelkora::mpeg4audio
