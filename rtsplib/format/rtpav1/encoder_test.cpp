#include "rtsplib/format/rtpav1/encoder.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "common/test_util.hpp"
#include "rtsplib/format/rtpav1/decoder.hpp"
#include "rtsplib/format/rtpav1/obu_test_util.hpp"
#include "rtsplib/format/rtppayload/test_util.hpp"

namespace rivelka::format::rtpav1 {
namespace {

using namespace rtppayload::testing;

using common::testing::ErrorOf;

using testing::kFrame;
using testing::kSequenceHeader;
using testing::kTemporalDelimiter;

// An OBU of `size` bytes with this header byte; the rest counts up.
common::SharedBytes OBU(uint8_t header, size_t size) {
  common::Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i);
  if (size > 0) b[0] = header;
  return common::SharedBytes(std::move(b));
}

Encoder NewEncoder(int payload_max_size = 0) {
  return InitEncoder<Encoder>(0x11223344, 200, payload_max_size, [](Encoder& e) { e.PayloadType = 96; });
}

struct Shape {
  uint8_t header;
  size_t size;
  bool marker;
};

std::vector<Shape> Shapes(const std::vector<rtp::Packet>& pkts) {
  std::vector<Shape> out;
  for (const auto& p : pkts) out.push_back({p.Payload[0], p.Payload.size(), p.Marker});
  return out;
}

void ExpectShapes(const char* name, const std::vector<rtp::Packet>& pkts, const std::vector<Shape>& want) {
  const auto got = Shapes(pkts);
  ASSERT_EQ(got.size(), want.size()) << name;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].header, want[i].header) << name << ", packet " << i;
    EXPECT_EQ(got[i].size, want[i].size) << name << ", packet " << i;
    EXPECT_EQ(got[i].marker, want[i].marker) << name << ", packet " << i;
  }
}

TEST(AV1Encoder, Init) {
  Encoder e;
  ExpectInitFillsDefaults(e);
}

TEST(AV1Encoder, SequenceHeaderAndLargeFrame) {
  Encoder e = NewEncoder();
  const TemporalUnit tu = {OBU(kSequenceHeader, 12), OBU(kFrame, 3000)};
  auto pkts = e.Encode(tu);
  ASSERT_TRUE(pkts);
  ExpectShapes("sequence header and frame", *pkts,
               {{0x68, 1450, false},    // Y, W 2, N
                {0xD0, 1450, false},    // Z, Y, W 1
                {0x90, 116, true}});    // Z, W 1
  const auto& p1 = (*pkts)[0].Payload;
  EXPECT_EQ(p1[1], 12);               // the header OBU's length
  EXPECT_EQ(p1[2], kSequenceHeader);  // then the OBU
  EXPECT_EQ(p1[14], kFrame);          // then 1436 bytes of the frame, without length
  EXPECT_EQ((*pkts)[0].SequenceNumber, 200);
  EXPECT_EQ((*pkts)[2].SequenceNumber, 202);
  EXPECT_EQ((*pkts)[2].Timestamp, 0u);
}

TEST(AV1Encoder, PieceWithLength) {
  Encoder e = NewEncoder();
  auto pkts = e.Encode({OBU(kFrame, 2000), OBU(kFrame, 100)});
  ASSERT_TRUE(pkts);
  ExpectShapes("two frames", *pkts,
               {{0x40, 1450, false},  // Y: a 1447-byte piece with a 2-byte length
                {0xA0, 656, true}});  // Z, W 2: the other 553 bytes with a length, then 100 without
  const auto& p1 = (*pkts)[0].Payload;
  EXPECT_EQ(p1[1], 0x80 | (1447 & 0x7F));
  EXPECT_EQ(p1[2], 1447 >> 7);
  const auto& p2 = (*pkts)[1].Payload;
  EXPECT_EQ(p2[1], 0x80 | (553 & 0x7F));
  EXPECT_EQ(p2[2], 553 >> 7);
}

TEST(AV1Encoder, Layouts) {
  struct Case {
    const char* name;
    int max;
    std::vector<size_t> obus;
    std::vector<Shape> want;
  };
  const Case cases[] = {
      {"three elements: the last without length", 0, {5, 5, 5}, {{0x30, 1 + 6 + 6 + 5, true}}},
      {"four elements: all with lengths", 0, {5, 5, 5, 5}, {{0x00, 1 + 4 * 6, true}}},
      {"last OBU fills the packet exactly", 10, {9}, {{0x10, 10, true}}},
      {"no room for a piece with its length moves the OBU on", 10, {7, 5, 5},
       {{0x00, 9, false},     // the first OBU with its length; 1 byte left, not more than S = 1
        {0x60, 10, false},    // Y, W 2: the second OBU with its length, 3 bytes of the third
        {0x90, 3, true}}},    // Z, W 1
      {"one byte left takes a piece of the last OBU", 10, {7, 5},
       {{0x60, 10, false},    // Y, W 2: 1 + 8 + 1
        {0x90, 5, true}}},    // Z, W 1
      {"payload max size below 3 is taken as 3", 1, {3},
       {{0x50, 3, false},     // Y, W 1
        {0x90, 2, true}}},    // Z, W 1
  };
  for (const auto& c : cases) {
    Encoder e = NewEncoder(c.max);
    TemporalUnit tu;
    for (size_t n : c.obus) tu.push_back(OBU(kFrame, n));
    auto pkts = e.Encode(tu);
    ASSERT_TRUE(pkts) << c.name;
    ExpectShapes(c.name, *pkts, c.want);
  }
}

TEST(AV1Encoder, EmptyInput) {
  Encoder e = NewEncoder();
  auto pkts = e.Encode({});
  ASSERT_TRUE(pkts);
  EXPECT_TRUE(pkts->empty());
  pkts = e.Encode({OBU(kFrame, 4), common::SharedBytes(), OBU(kFrame, 3), common::SharedBytes()});
  ASSERT_TRUE(pkts);
  ExpectShapes("empty OBUs skipped", *pkts, {{0x20, 1 + 5 + 3, true}});
  EXPECT_EQ((*pkts)[0].SequenceNumber, 200);
}

TEST(AV1Encoder, NBitOnTheFirstPacketOnly) {
  Encoder e = NewEncoder(100);
  auto pkts = e.Encode({OBU(kTemporalDelimiter, 1), OBU(kSequenceHeader, 20), OBU(kFrame, 500)});
  ASSERT_TRUE(pkts);
  ASSERT_GT(pkts->size(), 2u);
  for (size_t i = 0; i < pkts->size(); ++i) EXPECT_EQ(((*pkts)[i].Payload[0] & 0x08) != 0, i == 0) << i;

  pkts = e.Encode({OBU(kTemporalDelimiter, 1), OBU(kFrame, 50)});
  ASSERT_TRUE(pkts);
  EXPECT_EQ((*pkts)[0].Payload[0] & 0x08, 0);
}

// Random temporal units through the encoder and the decoder come back equal.
TEST(AV1Encoder, RoundTrip) {
  std::mt19937 rng(1);
  for (int round = 0; round < 200; ++round) {
    // Small packets with small OBUs, or packets of common sizes with OBUs of
    // up to some tens of packets.
    const bool small = round % 2 == 0;
    const int max = std::uniform_int_distribution<int>(3, small ? 40 : 1500)(rng);
    Encoder e = NewEncoder(max);
    Decoder d;
    ASSERT_TRUE(d.Init());
    for (int u = 0; u < 3; ++u) {
      TemporalUnit tu;
      const size_t count = std::uniform_int_distribution<size_t>(1, MaxOBUsPerTemporalUnit)(rng);
      for (size_t i = 0; i < count; ++i) {
        const size_t size = std::uniform_int_distribution<size_t>(1, !small && rng() % 4 == 0 ? 20000 : 300)(rng);
        common::Bytes obu(size);
        for (auto& b : obu) b = static_cast<uint8_t>(rng());
        tu.push_back(common::SharedBytes(std::move(obu)));
      }
      auto pkts = e.Encode(tu);
      ASSERT_TRUE(pkts);
      ASSERT_NO_FATAL_FAILURE(ExpectUnitAtLastPacket(d, *pkts, static_cast<size_t>(max), ErrMorePacketsNeeded, tu))
          << "round " << round << " max " << max;
    }
  }
}

}  // namespace
}  // namespace rivelka::format::rtpav1
