/*
 * Exercises the Opus identification header in both directions and the packet duration calculation.
 * Round trips compare whole byte vectors as well as single fields, and failed reads compare the
 * error text. Durations are checked in 48 kHz samples on packets cut down to the TOC byte and,
 * where the case needs it, one more byte.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "medialib/codecs/opus/id_header.hpp"
#include "medialib/codecs/opus/packet_duration.hpp"
#include "medialib/marshal_cases_test_util.hpp"

namespace pelkora::opus {
namespace {

using Bytes = std::vector<uint8_t>;

using namespace pelkora::testing;

// Puts the eight signature bytes in front, so the first byte of the argument lands at header
// offset 8, the version.
Bytes Head(const Bytes& rest) {
  Bytes b = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd'};
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

TEST(OpusIDHeader, RoundTrip) {
  const Bytes stereo = Head({
      0x01,                    // version
      0x02,                    // channel count
      0x38, 0x01,              // pre-skip 312, little-endian
      0x80, 0xBB, 0x00, 0x00,  // input sample rate 48000
      0x00, 0x00,              // output gain 0
      0x00,                    // channel mapping family 0, no table
  });
  IDHeader h;
  // A failed read stops the test here, since the field checks below would only report leftovers.
  ASSERT_EQ(ErrorOf(h.Unmarshal(stereo)), "");
  EXPECT_EQ(h.Version, 1);
  EXPECT_EQ(h.ChannelCount, 2);
  EXPECT_EQ(h.PreSkip, 312);
  EXPECT_EQ(h.InputSampleRate, 48000u);
  EXPECT_EQ(h.OutputGain, 0);
  EXPECT_EQ(h.ChannelMappingFamily, 0);
  EXPECT_TRUE(h.ChannelMappingTable.empty());
  EXPECT_EQ(h.Marshal(), stereo);

  const Bytes surround = Head({
      0x01, 0x06,              // version, 6 channels
      0x68, 0x01,              // pre-skip 360
      0x44, 0xAC, 0x00, 0x00,  // 44100 Hz
      0x00, 0xFB,              // output gain -1280 (-5 dB in Q7.8)
      0x01,                    // family 1 (Vorbis order)
      0x04, 0x02,              // stream count, coupled count
      0x00, 0x04, 0x01, 0x02, 0x03, 0x05,  // channel mapping
  });
  IDHeader s;
  ASSERT_EQ(ErrorOf(s.Unmarshal(surround)), "");
  EXPECT_EQ(s.InputSampleRate, 44100u);
  // The bytes 00 FB form 0xFB00 = 64256, and 64256 - 65536 = -1280 as a signed 16-bit value.
  EXPECT_EQ(s.OutputGain, -1280);
  EXPECT_EQ(s.ChannelMappingFamily, 1);
  EXPECT_EQ(Bytes(s.ChannelMappingTable.begin(), s.ChannelMappingTable.end()),
            (Bytes{0x04, 0x02, 0x00, 0x04, 0x01, 0x02, 0x03, 0x05}));
  EXPECT_EQ(s.ChannelMappingTable.data(), surround.data() + 19);  // a view into the input
  EXPECT_EQ(s.MarshalSize(), surround.size());
  EXPECT_EQ(s.Marshal(), surround);

  // The version is always written as 1.
  IDHeader v0 = h;
  v0.Version = 0;
  EXPECT_EQ(v0.Marshal(), stereo);
}

TEST(OpusIDHeader, UnmarshalErrors) {
  // Eleven bytes after the signature make exactly 19, the shortest length accepted, so the length
  // check passes and the signature check is reached. The "18 bytes" row has one zero less.
  Bytes bad_magic = Head({0x01, 0x02, 0x38, 0x01, 0x80, 0xBB, 0, 0, 0, 0, 0});
  bad_magic[0] = 'o';
  ExpectUnmarshalErrors<IDHeader>({
    {"18 bytes", Head({0x01, 0x02, 0x38, 0x01, 0x80, 0xBB, 0, 0, 0, 0}), "not enough bytes"},
    {"bad magic", bad_magic, "magic signature not corresponds"},
    {"tags header", {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "magic signature not corresponds"},
    {"version 2", Head({0x02, 0x02, 0x38, 0x01, 0x80, 0xBB, 0, 0, 0, 0, 0}), "invalid version: 2"},
  });
}

TEST(OpusPacketDuration2, FromTOC) {
  struct Case {
    const char* name;
    Bytes pkt;
    int64_t want;
  };
  // The upper five bits of the TOC byte select the frame size and the lower two the way frames are
  // counted. 0xFC is configuration 31 with code 0, so 960 * 1; 0x83 is configuration 16 with code
  // 3, so 120 * 48 = 5760.
  const Case cases[] = {
      {"empty", {}, 0},
      {"CELT 20 ms, one frame", {0xFC}, 960},
      {"SILK 10 ms, two equal frames", {0x01}, 960},
      {"SILK 10 ms, two frames of different sizes", {0x02, 0x10}, 960},
      {"SILK 10 ms, code 3 with 5 frames", {0x03, 0x05}, 2400},
      {"code 3 without count byte", {0x03}, 0},
      {"code 3, count bits only", {0x1B, 0xC2}, 2 * 2880},  // SILK 60 ms, VBR and padding flags set
      {"hybrid 10 ms", {0x60}, 480},
      {"CELT 2.5 ms, code 3 with 48 frames", {0x83, 0x30}, 48 * 120},
  };
  for (const auto& c : cases) EXPECT_EQ(PacketDuration2(c.pkt), c.want) << c.name;
}

}  // namespace
}  // namespace pelkora::opus
