#include "rtsplib/format/rtpvp8/encoder.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "rtsplib/format/rtpvp8/decoder.hpp"
#include "rtsplib/format/rtppayload/test_util.hpp"

namespace rivelka::format::rtpvp8 {
namespace {

using namespace rtppayload::testing;

common::Bytes Frame(size_t size) {
  common::Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

Encoder NewEncoder(int payload_max_size = 0) {
  return InitEncoder<Encoder>(0x11223344, 65534, payload_max_size, [](Encoder& e) { e.PayloadType = 96; });
}

TEST(VP8Encoder, Init) {
  Encoder e;
  ExpectInitFillsDefaults(e);
}

TEST(VP8Encoder, FrameCutIntoPieces) {
  Encoder e = NewEncoder();
  const common::Bytes frame = Frame(3000);
  auto pkts = e.Encode(frame);
  ASSERT_TRUE(pkts);
  ASSERT_EQ(pkts->size(), 3u);
  const size_t sizes[] = {1450, 1450, 103};
  const uint8_t descriptors[] = {0x10, 0x00, 0x00};
  const uint16_t seqs[] = {65534, 65535, 0};
  common::Bytes joined;
  for (size_t i = 0; i < 3; ++i) {
    const auto& p = (*pkts)[i];
    EXPECT_EQ(p.Payload.size(), sizes[i]) << i;
    EXPECT_EQ(p.Payload[0], descriptors[i]) << i;
    EXPECT_EQ(p.SequenceNumber, seqs[i]) << i;
    EXPECT_EQ(p.Marker, i == 2) << i;
    EXPECT_EQ(p.PayloadType, 96) << i;
    EXPECT_EQ(p.SSRC, 0x11223344u) << i;
    EXPECT_EQ(p.Timestamp, 0u) << i;
    joined.insert(joined.end(), p.Payload.begin() + 1, p.Payload.end());
  }
  EXPECT_EQ(joined, frame);

  // Numbering runs on.
  pkts = e.Encode(Frame(10));
  ASSERT_TRUE(pkts);
  ASSERT_EQ(pkts->size(), 1u);
  EXPECT_EQ((*pkts)[0].SequenceNumber, 1);
  EXPECT_TRUE((*pkts)[0].Marker);
  EXPECT_EQ((*pkts)[0].Payload[0], 0x10);
}

TEST(VP8Encoder, EdgeInputs) {
  Encoder e = NewEncoder();
  auto pkts = e.Encode({});
  ASSERT_TRUE(pkts);
  EXPECT_TRUE(pkts->empty());

  for (int max : {1, -5}) {
    Encoder tiny = NewEncoder(max);
    pkts = tiny.Encode(Frame(3));
    ASSERT_TRUE(pkts);
    ASSERT_EQ(pkts->size(), 3u) << max;
    for (const auto& p : *pkts) EXPECT_EQ(p.Payload.size(), 2u) << max;
  }
}

TEST(VP8Encoder, RoundTrip) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    const int max = std::uniform_int_distribution<int>(2, 1500)(rng);
    Encoder e = NewEncoder(max);
    Decoder d;
    ASSERT_TRUE(d.Init());
    for (int f = 0; f < 3; ++f) {
      common::Bytes frame(std::uniform_int_distribution<size_t>(1, 6000)(rng));
      for (auto& b : frame) b = static_cast<uint8_t>(rng());
      auto pkts = e.Encode(frame);
      ASSERT_TRUE(pkts);
      ASSERT_NO_FATAL_FAILURE(ExpectUnitAtLastPacket(d, *pkts, static_cast<size_t>(max), ErrMorePacketsNeeded,
                                                     common::SharedBytes(frame)))
          << "round " << round << " max " << max;
    }
  }
}

}  // namespace
}  // namespace rivelka::format::rtpvp8
