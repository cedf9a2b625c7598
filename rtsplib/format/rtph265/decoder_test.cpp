/*
 * Feeds the H.265 decoder short packet sequences and compares the answer to each packet. A step
 * gives the sequence number, timestamp, marker and payload, then the expected error text or access
 * unit. Steps within one Check build on each other, since partial NAL units, collected units and
 * the last picture's timestamp carry over from packet to packet.
 */
#include "rtsplib/format/rtph265/decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_util.hpp"
#include "rtsplib/format/rtppayload/test_util.hpp"

namespace rivelka::format::rtph265 {
namespace {

using common::testing::ErrorOf;
using namespace rtppayload::testing;
// One packet and what Decode answers: an error text, or ("", access unit).
using Step = rtppayload::testing::TimedStep<Units>;

void Check(const char* name, const std::vector<Step>& steps) { CheckSteps<Decoder>(name, steps); }

// NAL unit headers (type << 1, then LayerId 0 and TID 1).
constexpr uint8_t kIDR = 19 << 1;
constexpr uint8_t kTrail = 1 << 1;
constexpr uint8_t kPrefixSEI = 39 << 1;
constexpr uint8_t kSuffixSEI = 40 << 1;
// As whole header bytes these are 0x60 for an aggregation packet and, below, 0x62 for a
// fragmentation unit.
constexpr uint8_t kAP = 48 << 1;
constexpr uint8_t kFU = 49 << 1;

TEST(H265Decoder, Init) {
  Decoder d;
  EXPECT_TRUE(d.Init());
  d.MaxDONDiff = 2;
  EXPECT_EQ(ErrorOf(d.Init()), "MaxDONDiff != 0 is not supported (yet)");
}

TEST(H265Decoder, Packets) {
  Check("aggregation packet",
        {{1, 0, true,
          {kAP, 0x01,                     // payload header
           0, 3, kTrail, 0x01, 7,         // NAL unit of 3 bytes
           0, 4, kIDR, 0x01, 8, 9},       // NAL unit of 4 bytes
          "",
          {{kTrail, 0x01, 7}, {kIDR, 0x01, 8, 9}}}});
  // The two zeros read as a NAL unit of size 0, which fails the whole packet, including the good
  // unit before it.
  Check("aggregation packet with zero padding",
        {{1, 0, true, {kAP, 0x01, 0, 3, kTrail, 0x01, 7, 0, 0}, "invalid aggregation unit (invalid size)"}});
  Check("aggregation packet with a stray byte",
        {{1, 0, true, {kAP, 0x01, 0, 3, kTrail, 0x01, 7, 5}, "invalid aggregation unit (invalid size)"}});
  // The size field says 9, but only 2 bytes follow it.
  Check("aggregation packet size beyond the payload",
        {{1, 0, true, {kAP, 0x01, 0, 9, kTrail, 0x01}, "invalid aggregation unit (invalid size)"}});
  Check("aggregation packet header alone", {{1, 0, true, {kAP, 0x01}, "invalid aggregation unit (invalid size)"}});
  Check("payload of one byte", {{1, 0, true, {kTrail}, "payload is too short"}});
  // A fragmentation unit needs 3 bytes: the two-byte payload header and the FU header.
  Check("fragmentation unit of two bytes", {{1, 0, true, {kFU, 0x01}, "payload is too short"}});
  Check("PACI", {{1, 0, true, {50 << 1, 0x01, 0}, "PACI packets are not supported (yet)"}});
  Check("fragmentation unit with start and end bits",
        {{1, 0, true, {kFU, 0x01, 0xC0 | 19, 1},
          "invalid fragmentation unit (can't contain both a start and end bit)"}});
  // Number 0 must count as the successor of 65535. The rebuilt first byte is (0x63 & 0x81) | 19 <<
  // 1 = 0x27, and 0x0A is carried over unchanged.
  Check("fragmentation units across the sequence wrap",
        {{65535, 0, false,
          {kFU | 0x01,      // F 0, type 49, LayerId top bit 1
           0x0A,            // LayerId low bits 1, TID 2
           0x80 | 19,       // S, type 19
           1, 2},
          kMore},
         {0, 0, false, {kFU | 0x01, 0x0A, 19, 3}, kMore},
         {1, 0, true, {kFU | 0x01, 0x0A, 0x40 | 19, 4}, "", {{kIDR | 0x01, 0x0A, 1, 2, 3, 4}}}});
  // Packet 2 is missing, so packet 3 ends the unit with an error. Packet 4 then has nothing to
  // continue, but a start has been seen before, so the answer is the non-starting error and not
  // kNoPrevious. The next start bit recovers.
  Check("lost fragment", {{1, 0, false, {kFU, 0x01, 0x80 | 19, 1}, kMore},
                          {3, 0, true, {kFU, 0x01, 0x40 | 19, 3}, "discarding frame since a RTP packet is missing"},
                          {4, 0, true, {kFU, 0x01, 0x40 | 19, 4}, "invalid fragmentation unit (non-starting)"},
                          {5, 3000, false, {kFU, 0x01, 0x80 | 19, 5}, kMore},
                          {6, 3000, true, {kFU, 0x01, 0x40 | 19, 6}, "", {{kIDR, 0x01, 5, 6}}}});
  // Single NAL unit packets do not count as a start.
  Check("continuation after single NAL units only", {{1, 0, true, {kIDR, 0x01, 9}, "", {{kIDR, 0x01, 9}}},
                                                     {2, 3000, true, {kFU, 0x01, 19, 1}, kNoPrevious}});
  // Unlike a single NAL unit packet, an aggregation packet does count as a first packet, which
  // changes the error for the same stray fragment.
  Check("continuation after an aggregation packet",
        {{1, 0, true, {kAP, 0x01, 0, 3, kIDR, 0x01, 9}, "", {{kIDR, 0x01, 9}}},
         {2, 3000, true, {kFU, 0x01, 19, 1}, "invalid fragmentation unit (non-starting)"}});
  // The rebuilt bytes are 26 01 01 00 00 00 01 02 01. The start code spans both fragments, and its
  // extra leading zero is not left on the first unit.
  Check("start codes inside a fragmented NAL unit",
        {{1, 0, false, {kFU, 0x01, 0x80 | 19, 1, 0, 0}, kMore},
         {2, 0, true, {kFU, 0x01, 0x40 | 19, 0, 1, kTrail, 0x01}, "", {{kIDR, 0x01, 1}, {kTrail, 0x01}}}});
  // Header 00 00 and the single data byte 1 form exactly 00 00 01, so the split finds no NAL unit.
  Check("a fragmented NAL unit of start codes alone",
        {{1, 0, false, {0x62, 0x00, 0x80}, kMore},  // rebuilt header 00 00, no data
         {2, 0, true, {0x62, 0x00, 0x40, 1}, "fragmented NALU doesn't contain any NALU"}});
}

TEST(H265Decoder, AccessUnitBoundaries) {
  Check("only the marker ends an access unit",
        {{1, 0, false, {kTrail, 0x01, 1}, kMore},
         {2, 0, false, {kTrail, 0x01, 2}, kMore},
         {3, 3000, false, {kTrail, 0x01, 3}, kMore},
         {4, 3000, true, {kTrail, 0x01, 4}, "",
          {{kTrail, 0x01, 1}, {kTrail, 0x01, 2}, {kTrail, 0x01, 3}, {kTrail, 0x01, 4}}}});
  // Packet 2 repeats timestamp 0 of the picture just delivered and is dropped. Packet 3 has a new
  // timestamp and is delivered, which also clears the remembered picture, so packet 4 gets through
  // although it repeats 3000.
  Check("SEI sent after their access unit",
        {{1, 0, true, {kIDR, 0x01, 1}, "", {{kIDR, 0x01, 1}}},
         {2, 0, true, {kSuffixSEI, 0x01, 2}, kMore},
         {3, 3000, true, {kPrefixSEI, 0x01, 3}, "", {{kPrefixSEI, 0x01, 3}}},
         {4, 3000, true, {kPrefixSEI, 0x01, 4}, "", {{kPrefixSEI, 0x01, 4}}}});
}

TEST(H265Decoder, Limits) {
  std::vector<Step> steps;
  Units au;
  for (uint8_t i = 0; i < 21; ++i) {
    steps.push_back({i, 0, i == 20, {kTrail, 0x01, i}, i == 20 ? "" : kMore});
    au.push_back({kTrail, 0x01, i});
  }
  steps.back().out = au;
  // The 22nd unit breaks the limit as it is added, before its marker is looked at. The next packet
  // then delivers its own unit alone, which shows that the error emptied the buffer.
  for (uint8_t i = 0; i < 22; ++i) {
    steps.push_back({static_cast<uint16_t>(21 + i), 3000, i == 21, {kTrail, 0x01, i},
                     i == 21 ? "NALU count (22) exceeds maximum allowed (21)" : kMore});
  }
  steps.push_back({43, 3000, true, {kTrail, 0x01}, "", {{kTrail, 0x01}}});
  Check("21 NAL units", steps);

  constexpr size_t kMiB = 1024 * 1024;
  common::Bytes start = {kFU, 0x01, 0x80 | 19};
  start.resize(4 * kMiB + 1, 0x11);  // 4 MiB with the rebuilt header
  common::Bytes end = {kFU, 0x01, 0x40 | 19};
  // The 3 header bytes are not part of the rebuilt unit, so this adds 4 MiB of data and the total
  // is 8388608, exactly the limit. The 0x11 filler contains no start code, so the unit comes back
  // in one piece.
  end.resize(4 * kMiB + 3, 0x11);
  common::Bytes whole = {kIDR, 0x01};
  whole.resize(8 * kMiB, 0x11);
  Check("fragmented NAL unit of 8 MiB", {{1, 0, false, start, kMore}, {2, 0, true, end, "", {whole}}});
  end.push_back(0x11);
  Check("fragmented NAL unit above 8 MiB",
        {{1, 0, false, start, kMore}, {2, 0, true, end, "NALU size (8388609) is too big, maximum is 8388608"}});

  common::Bytes half = {kTrail, 0x01};
  half.resize(4 * kMiB, 0x11);
  // Two halves fill the 8 MiB exactly. Packet 3 fails while being parsed, so its marker ends
  // nothing; packet 4 adds 2 bytes and reaches 8388610. Packet 5 starts from an empty buffer.
  Check("access unit above 8 MiB",
        {{1, 0, false, half, kMore},
         {2, 0, false, half, kMore},
         {3, 0, true, {kTrail}, "payload is too short"},  // the collected NAL units stay
         {4, 0, true, {kTrail, 0x01}, "access unit size (8388610) is too big, maximum is 8388608"},
         {5, 0, true, {kTrail, 0x02}, "", {{kTrail, 0x02}}}});
}

TEST(H265Decoder, SentinelsAreThisPackages) {
  Decoder d;
  ASSERT_TRUE(d.Init());
  // Neither the start nor the end bit is set, and no start came before.
  auto r = d.Decode(Packet(1, 0, false, {kFU, 0x01, 19, 1}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNonStartingPacketAndNoPrevious));
  r = d.Decode(Packet(2, 0, false, {kTrail, 0x01}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrMorePacketsNeeded));
  // The H.264 package has a sentinel of the same name; code that handles both must test against
  // the right one.
  EXPECT_FALSE(r.error().Is(rtph264::ErrMorePacketsNeeded));
}

}  // namespace
}  // namespace rivelka::format::rtph265
