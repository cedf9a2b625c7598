#include "medialib/codecs/mpeg1audio/frame_header.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "medialib/marshal_cases_test_util.hpp"

namespace pelkora::mpeg1audio {
namespace {

using Bytes = std::vector<uint8_t>;

using namespace pelkora::testing;

TEST(MPEG1AudioFrameHeader, Unmarshal) {
  struct Case {
    const char* name;
    Bytes in;
    bool mpeg2;
    int layer;
    int bitrate;
    int sample_rate;
    ChannelMode mode;
    int frame_len;
    int samples;
  };
  const Case cases[] = {
      // sync, ID 1, layer III, no CRC | 1001 128k, 00 44.1k, pad 0, priv 0 | joint stereo
      {"MPEG-1 layer III", {0xFF, 0xFB, 0x90, 0x64, 0}, false, 3, 128000, 44100, ChannelMode::JointStereo, 417, 1152},
      {"with padding", {0xFF, 0xFB, 0x92, 0x64, 0}, false, 3, 128000, 44100, ChannelMode::JointStereo, 418, 1152},
      // ID 0 (MPEG-2), layer III | 1000 64k, 00 22.05k | single channel
      {"MPEG-2 layer III", {0xFF, 0xF3, 0x80, 0xC4, 0}, true, 3, 64000, 22050, ChannelMode::SingleChannel, 208, 576},
      // ID 1, layer II | 1100 256k, 01 48k | stereo
      {"MPEG-1 layer II", {0xFF, 0xFD, 0xC4, 0x00, 0}, false, 2, 256000, 48000, ChannelMode::Stereo, 768, 1152},
      // ID 0, layer II | 1110 160k, 10 16k | dual channel
      {"MPEG-2 layer II", {0xFF, 0xF5, 0xE8, 0x80, 0}, true, 2, 160000, 16000, ChannelMode::DualChannel, 1440, 1152},
      // ID 1, layer III, CRC present | 0001 32k, 10 32k
      {"CRC flag ignored", {0xFF, 0xFA, 0x18, 0x00, 0}, false, 3, 32000, 32000, ChannelMode::Stereo, 144, 1152},
  };
  for (const auto& c : cases) {
    FrameHeader h;
    ASSERT_EQ(ErrorOf(h.Unmarshal(c.in)), "") << c.name;
    EXPECT_EQ(h.MPEG2, c.mpeg2) << c.name;
    EXPECT_EQ(h.Layer, c.layer) << c.name;
    EXPECT_EQ(h.Bitrate, c.bitrate) << c.name;
    EXPECT_EQ(h.SampleRate, c.sample_rate) << c.name;
    EXPECT_EQ(h.ChannelMode, c.mode) << c.name;
    EXPECT_EQ(h.FrameLen(), c.frame_len) << c.name;
    EXPECT_EQ(h.SampleCount(), c.samples) << c.name;
  }
}

TEST(MPEG1AudioFrameHeader, UnmarshalErrors) {
  ExpectUnmarshalErrors<FrameHeader>({
    {"four bytes", {0xFF, 0xFB, 0x90, 0x64}, "not enough bytes"},
    {"no sync", {0xFF, 0x7B, 0x90, 0x64, 0}, "sync word not found: ff7"},
    {"MPEG-2.5", {0xFF, 0xE3, 0x80, 0xC4, 0}, "sync word not found: ffe"},
    {"layer I", {0xFF, 0xFF, 0x90, 0x64, 0}, "unsupported MPEG layer: 1"},
    {"reserved layer", {0xFF, 0xF9, 0x90, 0x64, 0}, "unsupported MPEG layer: 4"},
    {"free format", {0xFF, 0xFB, 0x00, 0x64, 0}, "invalid bitrate"},
    {"bit-rate index 15", {0xFF, 0xFB, 0xF0, 0x64, 0}, "invalid bitrate"},
    {"reserved frequency", {0xFF, 0xFB, 0x9C, 0x64, 0}, "invalid sample rate"},
  });
  // A record that no successful read filled has no length.
  EXPECT_EQ(FrameHeader{}.FrameLen(), 0);
}

}  // namespace
}  // namespace pelkora::mpeg1audio
