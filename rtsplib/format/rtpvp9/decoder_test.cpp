/*
 * Feeds hand-built VP9 RTP payloads to the depacketiser and compares each result with an expected
 * error or frame. In the table tests a step gives the sequence number, marker, payload, expected
 * error and, where that error is empty, the expected frame. The steps of one Check build on each
 * other, so a later step shows what state an earlier one left behind. FrameSizeLimit makes its
 * large payloads in a loop and calls the decoder itself.
 */
#include "rtsplib/format/rtpvp9/decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_util.hpp"
#include "rtsplib/format/rtppayload/test_util.hpp"

namespace rivelka::format::rtpvp9 {
namespace {

using common::testing::ErrorOf;
using namespace rtppayload::testing;

constexpr const char* kNonStarting = "received a non-starting fragment";

// Descriptors: the first byte alone (I, P, L, F, V clear).
constexpr uint8_t kB = 0x08;
constexpr uint8_t kE = 0x04;
constexpr uint8_t kMid = 0x00;

using Step = rtppayload::testing::Step<common::Bytes>;

void Check(const char* name, const std::vector<Step>& steps) { CheckSteps<Decoder>(name, steps); }

TEST(VP9Decoder, Frames) {
  Check("start and end in one packet, marker clear", {{1, false, {kB | kE, 1, 2}, "", {1, 2}}});
  // 65535 is followed by 0, so the check for lost packets has to count modulo 2^16.
  Check("three packets across the sequence wrap",
        {{65535, false, {kB, 1}, kMore}, {0, false, {kMid, 2}, kMore}, {1, false, {kE, 3}, "", {1, 2, 3}}});
  Check("the marker does not end a frame",
        {{1, true, {kB, 1}, kMore}, {2, true, {kE, 2}, "", {1, 2}}});
  // 0x8B announces a scalability structure, so 11 bytes are stripped before 1, 2; 0x85 has a
  // 3-byte descriptor, which leaves 3.
  Check("key frame descriptors as our encoder writes them",
        {{1, false, {0x8B, 0x80, 0x05, 0x18, 0x01, 0x40, 0x00, 0xF0, 0x01, 0x14, 0x01, 1, 2}, kMore},
         {2, true, {0x85, 0x80, 0x05, 3}, "", {1, 2, 3}}});
  Check("a new start drops what was collected",
        {{1, false, {kB, 1}, kMore}, {2, false, {kB, 2}, kMore}, {3, false, {kE, 3}, "", {2, 3}}});
}

TEST(VP9Decoder, Errors) {
  Check("continuation first", {{1, false, {kE, 1}, kNoPrevious}, {2, false, {kB | kE, 2}, "", {2}}});
  Check("continuation after a complete frame",
        {{1, false, {kB | kE, 1}, "", {1}}, {2, false, {kE, 2}, kNonStarting}});
  // Number 2 is missing, so 3 fails and the piece from packet 1 is gone. Packet 4 then has nothing
  // to continue, while 5 starts and ends a frame of its own.
  Check("lost packet",
        {{1, false, {kB, 1}, kMore},
         {3, false, {kE, 3}, kMissing},
         {4, false, {kE, 4}, kNonStarting},
         {5, false, {kB | kE, 5}, "", {5}}});
  Check("empty payload", {{1, true, {}, "packet is not large enough"}});
  // 0x50 sets P and F. 0x03, 0x05 and 0x07 each have the low bit set, so a fourth reference is
  // announced.
  Check("bad layer data drops the partial frame",
        {{1, false, {kB, 1}, kMore},
         {2, false, {0x50, 0x03, 0x05, 0x07, 0x09, 4}, "too many PDiff"},
         {3, false, {kE, 3}, kNonStarting}});
  Check("descriptor alone drops the partial frame",
        {{1, false, {kB, 1}, kMore}, {2, false, {kMid}, "payload is empty"}, {3, false, {kE, 3}, kNonStarting}});
}

TEST(VP9Decoder, FrameSizeLimit) {
  // 32 pieces of 65,536 bytes make 2 MiB exactly; one byte more is refused.
  constexpr size_t kPiece = 65536;
  for (size_t extra : {0, 1}) {
    Decoder d;
    ASSERT_TRUE(d.Init());
    uint16_t seq = 0;
    for (size_t i = 0; i < 32; ++i, ++seq) {
      common::Bytes payload(1 + kPiece, 0xAA);
      // With extra 1 the 32nd packet has no E bit, which leaves the frame open for the byte that
      // exceeds the limit.
      payload[0] = static_cast<uint8_t>((i == 0 ? kB : 0) | (i == 31 && extra == 0 ? kE : 0));
      auto r = d.Decode(Packet(seq, false, std::move(payload)));
      if (i < 31 || extra != 0) {
        ASSERT_EQ(ErrorOf(r), kMore) << i;
      } else {
        ASSERT_TRUE(r);
        EXPECT_EQ(r->size(), MaxFrameSize);
      }
    }
    if (extra == 0) continue;
    auto r = d.Decode(Packet(seq, false, {kE, 1}));
    EXPECT_EQ(ErrorOf(r), "frame size (2097153) is too big, maximum is 2097152");
    r = d.Decode(Packet(static_cast<uint16_t>(seq + 1), false, {kE, 1}));
    EXPECT_EQ(ErrorOf(r), kNonStarting);
  }
}

}  // namespace
}  // namespace rivelka::format::rtpvp9
