/*
 * Runs the LPCM packetiser and depacketiser over small tables of formats and sizes. The encoder
 * cases compare payload sizes, timestamps, sequence numbers and data pointers with the expected
 * values, and the Init cases compare error texts. Each case builds a fresh Encoder, so sequence
 * numbers and limits do not carry over from one case to the next.
 */
#include <gtest/gtest.h>

#include <vector>

#include "common/test_util.hpp"
#include "rtsplib/format/rtplpcm/decoder.hpp"
#include "rtsplib/format/rtplpcm/encoder.hpp"

namespace rivelka::format::rtplpcm {
namespace {

using common::testing::ErrorOf;

TEST(LPCMEncoder, WholeSampleFramesPerPacket) {
  struct Case {
    const char* name;
    int bit_depth;
    int channels;
    size_t input;
    std::vector<size_t> payloads;
    std::vector<uint32_t> timestamps;
  };
  // PayloadMaxSize is left at its default, 1450 bytes by the G.711 cases. A 16-bit stereo frame
  // takes 4 bytes, so 362 frames or 1448 bytes fit: 3000 bytes split into 1448, 1448 and 104, and
  // timestamps advance by 362 frames, not by bytes.
  const Case cases[] = {
      {"16-bit stereo", 16, 2, 3000, {1448, 1448, 104}, {0, 362, 724}},
      {"24-bit stereo", 24, 2, 1446, {1446}, {0}},
      {"G.711 at the limit", 8, 1, 1450, {1450}, {0}},
      {"G.711 one byte over", 8, 1, 1451, {1450, 1}, {0, 1450}},
      {"no samples", 16, 2, 0, {}, {}},
      // A trailing partial frame goes out last and is not counted.
      {"partial frame", 16, 2, 1450, {1448, 2}, {0, 362}},
  };
  for (const auto& c : cases) {
    Encoder e;
    e.PayloadType = 96;
    e.BitDepth = c.bit_depth;
    e.ChannelCount = c.channels;
    e.InitialSequenceNumber = 10;
    ASSERT_TRUE(e.Init()) << c.name;
    common::Bytes in(c.input);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i);
    const common::SharedBytes samples(std::move(in));
    auto pkts = e.Encode(samples);
    ASSERT_TRUE(pkts) << c.name;
    std::vector<size_t> sizes;
    std::vector<uint32_t> timestamps;
    // Running sum of the payload sizes: comparing pointers at each step shows that the slices
    // follow one another without gap or overlap.
    size_t offset = 0;
    for (size_t i = 0; i < pkts->size(); ++i) {
      const auto& p = (*pkts)[i];
      sizes.push_back(p.Payload.size());
      timestamps.push_back(p.Timestamp);
      EXPECT_EQ(p.SequenceNumber, 10 + i) << c.name;
      EXPECT_FALSE(p.Marker) << c.name;
      EXPECT_EQ(p.PayloadType, 96) << c.name;
      // A slice of the caller's samples.
      EXPECT_EQ(p.Payload.data(), samples.data() + offset) << c.name;
      offset += p.Payload.size();
    }
    EXPECT_EQ(sizes, c.payloads) << c.name;
    EXPECT_EQ(timestamps, c.timestamps) << c.name;
  }
}

TEST(LPCMEncoder, Init) {
  struct Case {
    int bit_depth;
    int channels;
    int payload_max_size;
    const char* error;
  };
  // 4 bits x 1 channel / 8 rounds down to 0 bytes and is refused. A 24-bit stereo frame takes 6
  // bytes, so a limit of 5 holds none and a limit of 6 exactly one.
  const Case cases[] = {
      {16, 2, 0, ""},
      {4, 1, 0, "invalid sample size"},
      {0, 2, 0, "invalid sample size"},
      {16, -2, 0, "invalid sample size"},
      {24, 2, 5, "payload max size is smaller than a sample frame"},
      {24, 2, 6, ""},
  };
  for (const auto& c : cases) {
    Encoder e;
    e.BitDepth = c.bit_depth;
    e.ChannelCount = c.channels;
    e.PayloadMaxSize = c.payload_max_size;
    EXPECT_EQ(ErrorOf(e.Init()), c.error) << c.bit_depth << "/" << c.channels << "/" << c.payload_max_size;
  }
}

TEST(LPCMDecoder, PayloadIsTheSamples) {
  Decoder d;
  ASSERT_TRUE(d.Init());
  rtp::Packet p;
  EXPECT_EQ(ErrorOf(d.Decode(p)), "payload is too short");
  // Not a whole number of 16-bit stereo frames: passed on unchecked.
  p.Payload = common::SharedBytes::Copy(std::vector<uint8_t>{1, 2, 3});
  auto s = d.Decode(p);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->data(), p.Payload.data());
}

}  // namespace
}  // namespace rivelka::format::rtplpcm
