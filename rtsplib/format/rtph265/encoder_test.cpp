/*
 * Checks how the H.265 packetiser groups and splits NAL units, by exact payload sizes, header
 * bytes, markers and sequence numbers. One helper builds the NAL units, another an encoder whose
 * numbering starts at 100, so the numbers also show how many packets were made before. The last
 * two tests pass the packets through the decoder and expect the access units back. Expected sizes
 * rest on a default payload limit of 1450 bytes.
 */
#include "rtsplib/format/rtph265/encoder.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "common/test_util.hpp"
#include "rtsplib/format/rtph265/decoder.hpp"
#include "rtsplib/format/rtppayload/test_util.hpp"

namespace rivelka::format::rtph265 {
namespace {

using common::testing::ErrorOf;
using namespace rtppayload::testing;

// A NAL unit of `size` bytes: type, LayerId and TID in its header, then
// bytes counting up from 1.
common::SharedBytes NALU(uint8_t type, size_t size, uint8_t layer_id = 0, uint8_t tid = 1) {
  // Sizes 0 and 1 leave the header cut short, for the invalid-unit test. The six LayerId bits span
  // both bytes: 33 puts its top bit in b[0] and its low five, 1, in b[1].
  common::Bytes b(size);
  if (size > 0) b[0] = static_cast<uint8_t>((type << 1) | (layer_id >> 5));
  if (size > 1) b[1] = static_cast<uint8_t>(((layer_id & 0x1F) << 3) | tid);
  for (size_t i = 2; i < size; ++i) b[i] = static_cast<uint8_t>(i - 1);
  return common::SharedBytes(std::move(b));
}

Encoder NewEncoder(int payload_max_size = 0) {
  return InitEncoder<Encoder>(0x11223344, 100, payload_max_size, [](Encoder& e) { e.PayloadType = 96; });
}

TEST(H265Encoder, Init) {
  Encoder e;
  e.MaxDONDiff = 1;
  ExpectInitFails(e, "MaxDONDiff != 0 is not supported (yet)");
  e.MaxDONDiff = 0;
  ExpectInitFillsDefaults(e);
}

TEST(H265Encoder, ParameterSetsAggregatedSliceFragmented) {
  Encoder e = NewEncoder();
  const AccessUnit au = {NALU(32, 24), NALU(33, 40), NALU(34, 8), NALU(19, 3000)};
  auto pkts = e.Encode(au);
  ASSERT_TRUE(pkts);
  // The parameter sets take 2 + (2 + 24) + (2 + 40) + (2 + 8) = 80 bytes. Each fragment spends 3
  // bytes on headers, so the slice's 2998 bytes after its own header travel as 1447, 1447 and 104.
  EXPECT_EQ(Sizes(*pkts), (std::vector<size_t>{80, 1450, 1450, 107}));
  EXPECT_EQ(Markers(*pkts), (std::vector<bool>{false, false, false, true}));
  EXPECT_EQ(pkts->back().SequenceNumber, 103);

  const auto& ap = (*pkts)[0].Payload;
  EXPECT_EQ(ap[0], 0x60);               // type 48, LayerId 0
  EXPECT_EQ(ap[1], 0x01);               // TID 1
  EXPECT_EQ(ap[2] << 8 | ap[3], 24);    // VPS length
  EXPECT_EQ(ap[4], 32 << 1);            // VPS header

  // 0x80 flags the first fragment and 0x40 the last; the low six bits keep the NAL unit's type.
  const uint8_t fu_headers[] = {0x80 | 19, 19, 0x40 | 19};
  for (size_t i = 1; i < pkts->size(); ++i) {
    const auto& p = (*pkts)[i].Payload;
    EXPECT_EQ(p[0], 49 << 1) << i;  // type 49, F and LayerId bit of the NAL unit
    EXPECT_EQ(p[1], 0x01) << i;     // the NAL unit's second header byte
    EXPECT_EQ(p[2], fu_headers[i - 1]) << i;
  }
  EXPECT_EQ((*pkts)[1].Payload[3], 1);  // the first byte after the NAL unit header
}

TEST(H265Encoder, AggregationHeaderTakesLowestLayerAndTID) {
  Encoder e = NewEncoder();
  // The lowest LayerId comes from the first unit and the lowest TID from the second, so the header
  // matches neither unit's own.
  auto pkts = e.Encode({NALU(1, 10, 0, 2), NALU(1, 10, 1, 1)});
  ASSERT_TRUE(pkts);
  ASSERT_EQ(pkts->size(), 1u);
  EXPECT_EQ((*pkts)[0].Payload[0], 0x60);
  EXPECT_EQ((*pkts)[0].Payload[1], 0x01);

  pkts = e.Encode({NALU(1, 10, 40, 3), NALU(1, 10, 33, 5)});
  ASSERT_TRUE(pkts);
  EXPECT_EQ((*pkts)[0].Payload[0], 0x61);                 // LayerId 33: top bit
  EXPECT_EQ((*pkts)[0].Payload[1], (1 << 3) | 3);          // low 5 bits of 33, TID 3
}

TEST(H265Encoder, BatchingBoundaries) {
  struct Case {
    const char* name;
    std::vector<size_t> nalus;
    std::vector<size_t> payloads;
  };
  // Aggregation costs 2 bytes plus 2 per unit: 2 + 2 + 721 + 2 + 723 = 1450. The fragmented
  // 1450-byte unit has 1448 bytes after its header, so one byte is left for a second packet of 3 +
  // 1 = 4.
  const Case cases[] = {
      {"lone NAL unit below the limit", {1449}, {1449}},
      {"lone NAL unit at the limit is fragmented", {1450}, {1450, 4}},
      {"aggregation packet of exactly the limit", {721, 723}, {1450}},
      {"one byte more splits the batch", {722, 723}, {722, 723}},
  };
  for (const auto& c : cases) {
    Encoder e = NewEncoder();
    AccessUnit au;
    for (size_t n : c.nalus) au.push_back(NALU(1, n));
    auto pkts = e.Encode(au);
    ASSERT_TRUE(pkts) << c.name;
    EXPECT_EQ(Sizes(*pkts), c.payloads) << c.name;
  }
}

TEST(H265Encoder, InvalidNALUInAggregation) {
  Encoder e = NewEncoder();
  auto pkts = e.Encode({NALU(19, 2000), NALU(1, 1), NALU(1, 5)});
  EXPECT_EQ(ErrorOf(pkts), "invalid NALU");
  // The two fragments written before the failure used their numbers.
  pkts = e.Encode({NALU(1, 5)});
  ASSERT_TRUE(pkts);
  EXPECT_EQ((*pkts)[0].SequenceNumber, 102);
}

TEST(H265Encoder, SingleNALUnitPacketSharesTheCallersBuffer) {
  Encoder e = NewEncoder();
  ExpectOnePacketSharingTheBuffer(e, AccessUnit{NALU(1, 1000)});
}

TEST(H265Encoder, TinyPayloadMaxSize) {
  ExpectDecodedBack<Decoder>(NewEncoder, {1, 2, 3, 4}, AccessUnit{NALU(19, 5), NALU(1, 3)});
}

TEST(H265Encoder, RoundTrip) {
  std::mt19937 rng(4321);
  // Timestamp 0, as the encoder writes it.
  ExpectRandomRoundTrips<Decoder>(rng, 300, 0, ErrMorePacketsNeeded, NewEncoder, [](std::mt19937& r) {
    return RandomUnit(r, 2, [](std::mt19937& r2, common::Bytes& b) {
      // Types stay below 48, because a unit of type 48 or 49 sent whole would be read as an
      // aggregation or fragmentation packet.
      b[0] = static_cast<uint8_t>(std::uniform_int_distribution<int>(0, 31)(r2) << 1);  // VCL and parameter sets
    });
  });
}

}  // namespace
}  // namespace rivelka::format::rtph265
