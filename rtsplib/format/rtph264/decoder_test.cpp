/*
 * Feeds packet sequences to the H.264 depacketiser and compares the error text or access unit that
 * each packet brings. The cases go from unpacking one packet, through fragments and losses, to
 * where access units end, Annex B splitting and the exact limits of count and size. A step gives
 * sequence number, timestamp, marker, payload and answer; since state carries over, its answer
 * often depends on the steps before it, and many lists end with a good packet to show that the
 * decoder goes on after an error.
 */
#include "rtsplib/format/rtph264/decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_util.hpp"
#include "rtsplib/format/rtppayload/test_util.hpp"

namespace rivelka::format::rtph264 {
namespace {

using common::testing::ErrorOf;
using namespace rtppayload::testing;
// One packet and what Decode answers: an error text, or ("", access unit).
using Step = rtppayload::testing::TimedStep<Units>;

void Check(const char* name, const std::vector<Step>& steps) { CheckSteps<Decoder>(name, steps); }

TEST(H264Decoder, Init) {
  for (int mode : {0, 1}) {
    Decoder d;
    d.PacketizationMode = mode;
    EXPECT_TRUE(d.Init());
  }
  Decoder d;
  d.PacketizationMode = 2;
  EXPECT_EQ(ErrorOf(d.Init()), "unsupported packetization mode: 2");
}

TEST(H264Decoder, Packets) {
  Check("STAP-A with zero padding",
      {{1, 0, true,
        {24,                     // STAP-A
         0, 3, 0x67, 1, 2,       // NAL unit of 3 bytes
         0, 5, 0x68, 1, 2, 3, 4, // NAL unit of 5 bytes
         0, 0},                  // padding
        "",
        {{0x67, 1, 2}, {0x68, 1, 2, 3, 4}}}});
  // The size 0 declares the rest to be padding, and the 1 left after it is refused.
  Check("STAP-A padding with a non-zero byte",
      {{1, 0, true, {24, 0, 3, 0x67, 1, 2, 0, 0, 1}, "invalid STAP-A packet (invalid size)"}});
  // One byte is left after the first unit, fewer than the two that a size field takes.
  Check("STAP-A with a stray byte", {{1, 0, true, {24, 0, 3, 0x67, 1, 2, 9}, "invalid STAP-A packet (invalid size)"}});
  Check("STAP-A size beyond the payload", {{1, 0, true, {24, 0, 9, 0x67, 1}, "invalid STAP-A packet (invalid size)"}});
  Check("STAP-A header alone", {{1, 0, true, {24}, "invalid STAP-A packet (invalid size)"}});
  // Padding itself is valid, so this gets its own error rather than the one for a bad size.
  Check("STAP-A of padding alone", {{1, 0, true, {24, 0, 0}, "STAP-A packet doesn't contain any NALU"}});
  Check("empty payload", {{1, 0, true, {}, "payload is too short"}});
  Check("refused types", {{1, 0, true, {25, 1}, "packet type not supported (STAP-B)"},
                        {2, 0, true, {26, 1}, "packet type not supported (MTAP-16)"},
                        {3, 0, true, {27, 1}, "packet type not supported (MTAP-24)"},
                        {4, 0, true, {29, 1}, "packet type not supported (FU-B)"}});
  // The three packets share a timestamp, so their units gather until the marker on the third.
  Check("types 0, 30 and 31 are single NAL units", {{1, 0, false, {0x00, 1}, kMore},
                                                  {2, 0, false, {0x1E, 2}, kMore},
                                                  {3, 0, true, {0x1F, 3}, "", {{0x00, 1}, {0x1E, 2}, {0x1F, 3}}}});
  Check("FU-A too short", {{1, 0, true, {0x7C}, "invalid FU-A packet (invalid size)"}});
  Check("FU-A with start and end bits",
      {{1, 0, true,
        {0x7C,      // FU indicator: NRI 3, FU-A
         0xC5,      // S, E, type 5
         1, 2, 3},  // data
        "",
        {{0x65, 1, 2, 3}}}});
  // The rebuilt header takes 0x40 from 0x5C and type 1 from 0x81, giving 0x41. Number 0 after
  // 65535 is no gap.
  Check("FU-A in three fragments across the sequence wrap", {{65535, 0, false, {0x5C, 0x81, 1, 2}, kMore},
                                                           {0, 0, false, {0x5C, 0x01, 3}, kMore},
                                                           {1, 0, true, {0x5C, 0x41, 4}, "", {{0x41, 1, 2, 3, 4}}}});
  // The marker on packet 2 yields nothing, as the packet fails before its marker is looked at.
  Check("continuation before any start", {{1, 0, false, {0x7C, 0x05, 1}, kNoPrevious},
                                        {2, 0, true, {0x7C, 0x45, 2}, kNoPrevious},
                                        {3, 0, true, {0x65, 9}, "", {{0x65, 9}}}});
  // The single NAL unit counts as a first packet received, so the answer is the plain error and
  // not the sentinel.
  Check("continuation after a single NAL unit",
        {{1, 0, true, {0x65, 9}, "", {{0x65, 9}}},
         {2, 3000, false, {0x7C, 0x05, 1}, "invalid FU-A packet (non-starting)"}});
  // Packet 3 reveals the gap and drops the partial unit, so packet 4 finds nothing to continue.
  // The start in packet 5 needs no more than its own fragments.
  Check("lost middle fragment",
      {{1, 0, false, {0x7C, 0x85, 1}, kMore},
       {3, 0, true, {0x7C, 0x45, 3}, "discarding frame since a RTP packet is missing"},
       {4, 0, true, {0x7C, 0x45, 4}, "invalid FU-A packet (non-starting)"},
       {5, 3000, false, {0x7C, 0x85, 5}, kMore},
       {6, 3000, true, {0x7C, 0x45, 6}, "", {{0x65, 5, 6}}}});
  Check("a new start discards a partial NAL unit", {{1, 0, false, {0x7C, 0x85, 1}, kMore},
                                                  {2, 0, false, {0x7C, 0x85, 2}, kMore},
                                                  {3, 0, true, {0x7C, 0x45, 3}, "", {{0x65, 2, 3}}}});
  // The unit of packet 2 is already in the access unit when packet 3 fails. The marker of packet 3
  // is not acted on, so that unit waits and leaves with packet 4.
  Check("a single NAL unit discards a partial NAL unit",
        {{1, 0, false, {0x7C, 0x85, 1}, kMore},
         {2, 0, false, {0x41, 2}, kMore},
         {3, 0, true, {0x7C, 0x45, 3}, "invalid FU-A packet (non-starting)"},
         {4, 0, true, {0x41, 4}, "", {{0x41, 2}, {0x41, 4}}}});
}

TEST(H264Decoder, AccessUnitBoundaries) {
  // Packet 3 releases the units of timestamp 0 while its own is kept despite the marker; packet 4
  // has the same timestamp, and its marker releases both.
  Check("a new timestamp ends the access unit without a marker",
      {{1, 0, false, {0x41, 1}, kMore},
       {2, 0, false, {0x41, 2}, kMore},
       {3, 3000, true, {0x41, 3}, "", {{0x41, 1}, {0x41, 2}}},
       {4, 3000, true, {0x41, 4}, "", {{0x41, 3}, {0x41, 4}}}});
  // Each unit leaves when the next timestamp arrives, so the one of packet 3 is still held at the
  // end.
  Check("a sender that never sets the marker", {{1, 0, false, {0x41, 1}, kMore},
                                              {2, 3000, false, {0x41, 2}, "", {{0x41, 1}}},
                                              {3, 6000, false, {0x41, 3}, "", {{0x41, 2}}}});
  // 0x06 is a SEI unit. Packet 2 repeats the timestamp of the picture just handed out and is
  // dropped; the trailing zeros of packet 5 stay, since Annex B mode is off.
  Check("SEI sent after their access unit",
      {{1, 0, true, {0x65, 1}, "", {{0x65, 1}}},
       {2, 0, true, {0x06, 2}, kMore},
       {3, 3000, true, {0x06, 3}, "", {{0x06, 3}}},  // a new timestamp: handed out
       {4, 3000, true, {0x06, 4}, "", {{0x06, 4}}},  // the last unit handed out was SEI alone
       {5, 6000, true, {0x06, 5, 0, 0}, "", {{0x06, 5, 0, 0}}}});
}

// The access unit that a new timestamp ends carries its own packets' RTP
// time, not that of the packet that ended it.
TEST(H264Decoder, TimestampOfTheUnitHandedOut) {
  struct Case {
    uint16_t seq;
    uint32_t timestamp;
    bool marker;
    bool handed_out;
    // Compared only in rows where a unit is handed out.
    uint32_t unit_timestamp;
  };
  // Packet 2 releases the unit of packet 1 and stays behind itself, so packet 3 completes it at
  // 4000. Packet 4 then finds an empty buffer, which is why its new timestamp ends nothing.
  const std::vector<Case> cases = {
      {1, 1000, false, false, 0},
      {2, 4000, false, true, 1000},  // ended by a new timestamp
      {3, 4000, true, true, 4000},   // ended by the marker
      {4, 7000, false, false, 4000},
      {5, 10000, false, true, 7000},
  };
  Decoder d;
  ASSERT_TRUE(d.Init());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seq);
    rtp::Packet pkt;
    pkt.SequenceNumber = c.seq;
    pkt.Timestamp = c.timestamp;
    pkt.Marker = c.marker;
    pkt.Payload = common::SharedBytes::Copy(std::vector<uint8_t>{0x41, static_cast<uint8_t>(c.seq)});
    auto au = d.Decode(pkt);
    EXPECT_EQ(au.has_value(), c.handed_out);
    if (au) {
      EXPECT_EQ(d.Timestamp(), c.unit_timestamp);
    }
  }
}

TEST(H264Decoder, AnnexBInsideNALUnits) {
  // The first payload holds a 4-byte start code, which switches the mode on. The second has only a
  // 3-byte one and no leading start code, and is split all the same.
  Check("start codes inside a single NAL unit packet",
      {{1, 0, true, {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3}, "", {{0x67, 1, 2}, {0x68, 3}}},
       // From now on every lone NAL unit is read as Annex B.
       {2, 3000, true, {0x65, 5, 6, 0, 0, 1, 0x41, 7}, "", {{0x65, 5, 6}, {0x41, 7}}},
       {3, 6000, true, {0x41, 8}, "", {{0x41, 8}}}});
  Check("a 3-byte start code alone does not switch the mode",
      {{1, 0, true, {0x65, 5, 6, 0, 0, 1, 0x41, 7}, "", {{0x65, 5, 6, 0, 0, 1, 0x41, 7}}}});
  // The start code switches the mode on even though parsing then fails, and the next packet is
  // still read correctly in that mode.
  Check("Annex B data that does not parse",
      {{1, 0, true, {0, 0, 0, 1}, "Annex-B unit doesn't contain any NALU"},
       {2, 0, true, {0x41, 8}, "", {{0x41, 8}}}});
  // The start code lies across the two fragments, 0, 0 and then 0, 1, so it can be found only
  // after they are joined.
  Check("start codes inside a fragmented NAL unit",
      {{1, 0, false, {0x7C, 0x85, 1, 0, 0}, kMore},
       {2, 0, true, {0x7C, 0x45, 0, 1, 0x41, 2}, "", {{0x65, 1}, {0x41, 2}}}});
  // The rebuilt header is 0, as 0x1C has no NRI bits and 0x80 has type 0; with the data it forms
  // 0, 0, 0, 1, a start code with no unit after it.
  Check("a fragmented NAL unit of start codes alone",
      {{1, 0, false, {0x1C, 0x80, 0, 0}, kMore},
       {2, 0, true, {0x1C, 0x40, 1}, "fragmented NALU doesn't contain any NALU"}});
}

// The packets have no marker and share one timestamp, so each adds a unit and answers kMore; the
// second byte tells the units apart.
std::vector<Step> SingleNALUs(size_t count, uint16_t first_seq, uint32_t ts) {
  std::vector<Step> steps;
  for (size_t i = 0; i < count; ++i) {
    steps.push_back({static_cast<uint16_t>(first_seq + i), ts, false, {0x41, static_cast<uint8_t>(i)}, kMore});
  }
  return steps;
}

TEST(H264Decoder, NALUnitCountLimit) {
  // 50 NAL units make an access unit.
  auto steps = SingleNALUs(49, 1, 0);
  Units fifty;
  for (size_t i = 0; i < 49; ++i) fifty.push_back({0x41, static_cast<uint8_t>(i)});
  fifty.push_back({0x65});
  steps.push_back({50, 0, true, {0x65}, "", fifty});
  // A 51st fails and empties the buffer.
  auto more = SingleNALUs(50, 51, 3000);
  steps.insert(steps.end(), more.begin(), more.end());
  // Packets 51 to 100 bring the 50 allowed units, and this one is the 51st. The next packet comes
  // out alone, which shows that the buffer was emptied.
  steps.push_back({101, 3000, true, {0x65}, "NALU count (51) exceeds maximum allowed (50)"});
  steps.push_back({102, 3000, true, {0x65, 1}, "", {{0x65, 1}}});
  // A STAP-A of many tiny NAL units fails the same way, with its full count.
  common::Bytes stap = {24};
  for (int i = 0; i < 1000; ++i) stap.insert(stap.end(), {0, 1, 0x41});
  // The decoder stores only 51 of these units, so the 1000 can come only from its separate count.
  steps.push_back({103, 6000, true, stap, "NALU count (1000) exceeds maximum allowed (50)"});
  Check("NAL unit count", steps);
}

// The size includes the head. The filler has no zero bytes, so no start code can arise in it and
// switch on Annex B splitting.
common::Bytes Filled(std::initializer_list<uint8_t> head, size_t size) {
  common::Bytes b(head);
  b.resize(size, 0x11);
  return b;
}

TEST(H264Decoder, SizeLimits) {
  constexpr size_t kMiB = 1024 * 1024;
  // A NAL unit rebuilt from fragments: 8 MiB with its header byte is taken,
  // one byte more is not, and drops the fragments.
  const Units whole = {Filled({0x65}, 8 * kMiB)};
  // The two FU-A bytes are not part of the unit: the first packet gives 4 MiB - 1 bytes plus the
  // rebuilt header, the second 4 MiB, which makes exactly 8 MiB.
  Check("fragmented NAL unit of 8 MiB", {{1, 0, false, Filled({0x7C, 0x85}, 4 * kMiB + 1), kMore},
                                       {2, 0, true, Filled({0x7C, 0x45}, 4 * kMiB + 2), "", whole}});
  // The second fragment carries 4 MiB + 1 bytes, which takes the total to 8388609.
  Check("fragmented NAL unit above 8 MiB",
      {{1, 0, false, Filled({0x7C, 0x85}, 4 * kMiB + 1), kMore},
       {2, 0, false, Filled({0x7C, 0x05}, 4 * kMiB + 3), "NALU size (8388609) is too big, maximum is 8388608"},
       {3, 0, true, {0x7C, 0x45, 1}, "invalid FU-A packet (non-starting)"}});
  // Two units of 4 MiB reach the limit exactly, so the third fails with a single byte. Packet 4
  // comes out alone, as the failure dropped the units collected before.
  Check("access unit above 8 MiB",
      {{1, 0, false, Filled({0x41}, 4 * kMiB), kMore},
       {2, 0, false, Filled({0x41}, 4 * kMiB), kMore},
       {3, 0, true, {0x41}, "access unit size (8388609) is too big, maximum is 8388608"},
       {4, 0, true, {0x41, 2}, "", {{0x41, 2}}}});
}

TEST(H264Decoder, SentinelsAreThisPackages) {
  Decoder d;
  ASSERT_TRUE(d.Init());
  auto r = d.Decode(Packet(1, 0, false, {0x41, 1}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrMorePacketsNeeded));
  r = d.Decode(Packet(2, 0, false, {0x7C, 0x05, 1}));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(ErrNonStartingPacketAndNoPrevious));  // a NAL unit was started once

  // The same packet gives the sentinel when the decoder has taken nothing before it.
  Decoder fresh;
  ASSERT_TRUE(fresh.Init());
  r = fresh.Decode(Packet(2, 0, false, {0x7C, 0x05, 1}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNonStartingPacketAndNoPrevious));
}

TEST(H264Decoder, NALUnitsAreSlicesOfThePayload) {
  Decoder d;
  ASSERT_TRUE(d.Init());
  const auto pkt = Packet(1, 0, true, {24, 0, 2, 0x67, 1, 0, 2, 0x68, 2});
  auto r = d.Decode(pkt);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  // The first unit follows the type byte and a 2-byte size, so it starts at 3; its 2 bytes and the
  // next size put the second at 7.
  EXPECT_EQ((*r)[0].data(), pkt.Payload.data() + 3);
  EXPECT_EQ((*r)[1].data(), pkt.Payload.data() + 7);
}

}  // namespace
}  // namespace rivelka::format::rtph264
