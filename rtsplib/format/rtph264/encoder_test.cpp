/*
 * Checks how the encoder turns access units into RTP packets: which NAL units share a STAP-A,
 * which are cut into FU-A fragments, and how sequence numbers and the marker run. The expected
 * sizes rest on a limit of 1450 bytes, which is what applies when NewEncoder is given 0. The last
 * two tests pass the packets through the decoder and compare what comes back.
 */
#include "rtsplib/format/rtph264/encoder.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "common/test_util.hpp"
#include "rtsplib/format/rtph264/decoder.hpp"
#include "rtsplib/format/rtppayload/test_util.hpp"

namespace rivelka::format::rtph264 {
namespace {

using common::testing::ErrorOf;
using namespace rtppayload::testing;

// A NAL unit of `size` bytes with this header byte; the rest counts up.
common::SharedBytes NALU(uint8_t header, size_t size) {
  // `size` must be at least 1, since the header byte is written regardless. The values wrap after
  // 255, so long units contain 255, 0, 1 but no 00 00 01.
  common::Bytes b(size);
  b[0] = header;
  for (size_t i = 1; i < size; ++i) b[i] = static_cast<uint8_t>(i);
  return common::SharedBytes(std::move(b));
}

Encoder NewEncoder(int payload_max_size = 0) {
  return InitEncoder<Encoder>(0x11223344, 100, payload_max_size, [](Encoder& e) {
    e.PayloadType = 96;
    e.PacketizationMode = 1;
  });
}

TEST(H264Encoder, Init) {
  Encoder e;
  e.PacketizationMode = 0;
  ExpectInitFails(e, "unsupported packetization mode: 0");
  e.PacketizationMode = 1;
  ExpectInitFillsDefaults(e);
}

TEST(H264Encoder, ParameterSetsAggregatedSliceFragmented) {
  Encoder e = NewEncoder();
  const AccessUnit au = {NALU(0x67, 25), NALU(0x68, 4), NALU(0x65, 5000)};
  auto pkts = e.Encode(au);
  ASSERT_TRUE(pkts);
  // The STAP-A takes 1 + (2 + 25) + (2 + 4) = 34 bytes. The slice loses its header byte and leaves
  // 4999 bytes; each fragment holds 1448 after its two FU bytes, so three full ones leave 655,
  // sent as 657.
  EXPECT_EQ(Sizes(*pkts), (std::vector<size_t>{34, 1450, 1450, 1450, 657}));
  EXPECT_EQ(Markers(*pkts), (std::vector<bool>{false, false, false, false, true}));
  for (size_t i = 0; i < pkts->size(); ++i) {
    const auto& p = (*pkts)[i];
    EXPECT_EQ(p.SequenceNumber, 100 + i);
    EXPECT_EQ(p.PayloadType, 96);
    EXPECT_EQ(p.SSRC, 0x11223344u);
    EXPECT_EQ(p.Timestamp, 0u);
  }

  const auto& stap = (*pkts)[0].Payload;
  EXPECT_EQ(stap[0], 24);                       // STAP-A, F and NRI 0
  EXPECT_EQ(stap[1] << 8 | stap[2], 25);        // SPS length
  EXPECT_EQ(stap[3], 0x67);                     // SPS header
  EXPECT_EQ(stap[28] << 8 | stap[29], 4);       // PPS length
  EXPECT_EQ(stap[30], 0x68);                    // PPS header

  const uint8_t fu_headers[] = {0x85, 0x05, 0x05, 0x45};  // S, -, -, E with type 5
  for (size_t i = 1; i < pkts->size(); ++i) {
    const auto& p = (*pkts)[i].Payload;
    // 0x65 & 0x60 keeps the NRI as 0x60, and type 28 (0x1C) makes it 0x7C.
    EXPECT_EQ(p[0], 0x7C) << i;  // FU indicator: NRI 3, type 28
    EXPECT_EQ(p[1], fu_headers[i - 1]) << i;
  }
  // The first fragment carries the bytes after the NAL unit header.
  EXPECT_EQ((*pkts)[1].Payload[2], 1);
}

TEST(H264Encoder, BatchingBoundaries) {
  struct Case {
    const char* name;
    std::vector<size_t> nalus;
    std::vector<size_t> payloads;
  };
  // A STAP-A costs 1 byte plus 2 per NAL unit: 722 + 723 + 5 is exactly 1450 and still fits, while
  // 700 + 800 + 5 does not. A lone unit is fragmented from 1450 on, so 1449 stays whole.
  const Case cases[] = {
      {"lone NAL unit below the limit", {1449}, {1449}},
      {"lone NAL unit at the limit is fragmented", {1450}, {1450, 3}},
      {"two that do not fit a STAP-A", {700, 800}, {700, 800}},
      {"two that fit a STAP-A", {700, 700}, {1405}},
      {"STAP-A of exactly the limit", {722, 723}, {1450}},
      {"a batch of one is never a STAP-A", {10, 1500, 10}, {10, 1450, 53, 10}},
      {"empty NAL units are skipped", {0, 10, 0}, {10}},
  };
  for (const auto& c : cases) {
    Encoder e = NewEncoder();
    AccessUnit au;
    for (size_t n : c.nalus) au.push_back(n == 0 ? common::SharedBytes() : NALU(0x41, n));
    auto pkts = e.Encode(au);
    ASSERT_TRUE(pkts) << c.name;
    EXPECT_EQ(Sizes(*pkts), c.payloads) << c.name;
    EXPECT_TRUE(pkts->back().Marker) << c.name;
  }
}

TEST(H264Encoder, SingleNALUnitPacketSharesTheCallersBuffer) {
  Encoder e = NewEncoder();
  ExpectOnePacketSharingTheBuffer(e, AccessUnit{NALU(0x65, 1000)});
}

TEST(H264Encoder, SequenceNumbersRunOnAcrossCalls) {
  Encoder e = NewEncoder();
  // 2999 bytes after the header need three fragments (1448, 1448, 103), numbered 100 to 102.
  auto a = e.Encode({NALU(0x65, 3000)});
  auto b = e.Encode({NALU(0x41, 10)});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->back().SequenceNumber, 102);
  EXPECT_EQ(b->front().SequenceNumber, 103);
  EXPECT_TRUE(e.Encode({})->empty());
}

TEST(H264Encoder, TinyPayloadMaxSize) {
  // No room for FU-A data: one byte per packet, and the units still arrive.
  ExpectDecodedBack<Decoder>(NewEncoder, {1, 2, 3}, AccessUnit{NALU(0x65, 4), NALU(0x06, 1)});
}

// Whatever the access unit and the payload size, the decoder gives back what
// the encoder was given.
TEST(H264Encoder, RoundTrip) {
  std::mt19937 rng(1234);
  ExpectRandomRoundTrips<Decoder>(rng, 300, 3000, ErrMorePacketsNeeded, NewEncoder, [](std::mt19937& r) {
    return RandomUnit(r, 1, [](std::mt19937& r2, common::Bytes& b) {
      // Types 1 to 23 are plain NAL units; 24 and 28 would be read back as a STAP-A or an FU-A.
      b[0] = static_cast<uint8_t>(0x60 | std::uniform_int_distribution<int>(1, 23)(r2));
    });
  });
}

}  // namespace
}  // namespace rivelka::format::rtph264
