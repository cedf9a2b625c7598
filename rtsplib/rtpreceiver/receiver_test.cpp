#include "rtsplib/rtpreceiver/receiver.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "common/actor.hpp"
#include "common/clock.hpp"
#include "common/runtime.hpp"
#include "common/test_util.hpp"
#include "rtsplib/rtpreceiver/receiver_driver.hpp"

namespace rivelka::rtpreceiver {
namespace {

using namespace std::chrono_literals;

rtp::Packet Pkt(uint16_t seq, uint32_t ts = 0) {
  rtp::Packet p;
  p.SequenceNumber = seq;
  p.Timestamp = ts;
  p.SSRC = 0xABCD;
  return p;
}

std::vector<uint16_t> Seqs(const Receiver::Processed& out) {
  std::vector<uint16_t> s;
  for (const auto& p : out.Packets) s.push_back(p.SequenceNumber);
  return s;
}

std::vector<uint16_t> Range(uint16_t first, uint16_t last) {
  std::vector<uint16_t> s;
  for (uint32_t i = first; i <= last; ++i) s.push_back(static_cast<uint16_t>(i));
  return s;
}

// A receiver fed the instants of a virtual time, with reports asked for
// by the test.
class ReceiverTest : public ::testing::Test {
 protected:
  void Start(Receiver& r, bool unreliable) {
    r.ClockRate = 90000;
    r.LocalSSRC = 0x1234;
    r.UnrealiableTransport = unreliable;
    r.Period = 1h;
    ASSERT_TRUE(r.Initialize(now));
  }
  // Feeds a packet arriving at the current virtual time.
  Receiver::Processed Feed(Receiver& r, uint16_t seq, uint32_t ts = 0, bool anchor = true) {
    return r.ProcessPacket2(Pkt(seq, ts), now, anchor);
  }
  rtcp::ReceptionReport Block(Receiver& r) {
    auto rr = r.Report(now);
    EXPECT_TRUE(rr);
    if (!rr || rr->Reports.size() != 1) return {};
    EXPECT_EQ(rr->SSRC, 0x1234u);
    return rr->Reports[0];
  }

  SteadyTime now{};
};

TEST_F(ReceiverTest, InitializeChecksTheSettings) {
  struct Case {
    int buffer_size;
    std::chrono::nanoseconds period;
    std::string error;
  };
  const Case cases[] = {
      {0, 0s, "invalid Period"},          {0, -1s, "invalid Period"},          {48, 1s, "invalid BufferSize"},
      {-64, 1s, "invalid BufferSize"},    {65536, 1s, "invalid BufferSize"},
  };
  for (const auto& c : cases) {
    Receiver r;
    r.BufferSize = c.buffer_size;
    r.Period = c.period;
    auto st = r.Initialize(now);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    if (c.buffer_size == 0) {
      EXPECT_EQ(r.BufferSize, 64);
    }
    EXPECT_FALSE(r.NextReport());  // no report is ever due
  }
}

// Reports are due at fixed instants from Initialize; one asked for late
// skips the instants it missed.
TEST_F(ReceiverTest, ReportSchedule) {
  Receiver r;
  r.ClockRate = 90000;
  r.Period = 10s;
  EXPECT_FALSE(r.NextReport());
  const SteadyTime start = now;
  ASSERT_TRUE(r.Initialize(start));
  EXPECT_EQ(r.NextReport(), start + 10s);
  EXPECT_FALSE(r.Report(start + 10s));  // nothing received yet: no report, the schedule moves
  EXPECT_EQ(r.NextReport(), start + 20s);
  (void)r.ProcessPacket2(Pkt(1), start + 11s, true);
  EXPECT_TRUE(r.Report(start + 35s));
  EXPECT_EQ(r.NextReport(), start + 40s);
  EXPECT_TRUE(r.Report(start + 40s));
  EXPECT_EQ(r.NextReport(), start + 50s);
}

TEST_F(ReceiverTest, ReordersOnUnreliableTransport) {
  Receiver r;
  Start(r, true);
  EXPECT_EQ(Seqs(Feed(r, 1)), Range(1, 1));
  EXPECT_EQ(Seqs(Feed(r, 2)), Range(2, 2));
  auto out = Feed(r, 4);
  EXPECT_TRUE(out.Packets.empty());
  out = Feed(r, 3);
  EXPECT_EQ(Seqs(out), Range(3, 4));
  EXPECT_EQ(out.Lost, 0u);
  // A duplicate of a buffered packet is dropped.
  EXPECT_TRUE(Feed(r, 6).Packets.empty());
  EXPECT_TRUE(Feed(r, 6).Packets.empty());
  EXPECT_EQ(Seqs(Feed(r, 5)), Range(5, 6));
  EXPECT_EQ(r.Stats()->Received, 6u);
}

TEST_F(ReceiverTest, GivesUpOnAMissingPacketOneBufferAhead) {
  Receiver r;
  Start(r, true);
  Feed(r, 10);
  for (uint16_t s = 12; s <= 74; ++s) EXPECT_TRUE(Feed(r, s).Packets.empty()) << s;
  auto out = Feed(r, 75);
  EXPECT_EQ(Seqs(out), Range(12, 75));
  EXPECT_EQ(out.Lost, 1u);
  EXPECT_EQ(Seqs(Feed(r, 76)), Range(76, 76));
  EXPECT_EQ(r.Stats()->Lost, 1u);
}

TEST_F(ReceiverTest, RepeatedPacketsOnUnreliableTransport) {
  Receiver r;
  Start(r, true);
  Feed(r, 100);
  Feed(r, 101);
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(Feed(r, 101).Packets.empty()) << i;
  // The 65th in a row is taken as a restart of the numbering.
  EXPECT_EQ(Seqs(Feed(r, 101)), Range(101, 101));
  // So is a sender that went back: after 65 older packets they flow again.
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(Feed(r, static_cast<uint16_t>(30 + i)).Packets.empty());
  EXPECT_EQ(Seqs(Feed(r, 94)), Range(94, 94));
  EXPECT_EQ(Seqs(Feed(r, 95)), Range(95, 95));
  EXPECT_EQ(r.Stats()->Lost, 0u);
}

TEST_F(ReceiverTest, ReliableTransportPassesEveryPacket) {
  // Initialised for a reliable transport, and never initialised (the
  // plain-RTP source uses receivers so): the same behaviour.
  for (bool initialized : {true, false}) {
    Receiver r;
    if (initialized) {
      Start(r, false);
    } else {
      r.ClockRate = 90000;
      r.UnrealiableTransport = true;
    }
    EXPECT_EQ(Feed(r, 1).Lost, 0u);
    auto out = Feed(r, 5);
    EXPECT_EQ(Seqs(out), Range(5, 5));
    EXPECT_EQ(out.Lost, 3u);
    // A repeated or late packet passes without a loss and without moving
    // the last number back.
    out = Feed(r, 5);
    EXPECT_EQ(Seqs(out), Range(5, 5));
    EXPECT_EQ(out.Lost, 0u);
    out = Feed(r, 3);
    EXPECT_EQ(Seqs(out), Range(3, 3));
    EXPECT_EQ(out.Lost, 0u);
    EXPECT_EQ(Feed(r, 6).Lost, 0u);
    auto st = r.Stats();
    EXPECT_EQ(st->Received, 5u);
    EXPECT_EQ(st->Lost, 3u);
    EXPECT_EQ(st->LastSequenceNumber, 6);
  }
}

TEST_F(ReceiverTest, ReliableTransportFollowsARestartedSequence) {
  Receiver r;
  Start(r, false);
  Feed(r, 30000);
  for (uint16_t s = 1; s <= 64; ++s) EXPECT_EQ(Feed(r, s).Lost, 0u);
  EXPECT_EQ(r.Stats()->LastSequenceNumber, 30000);
  Feed(r, 65);  // the 65th older packet in a row
  EXPECT_EQ(r.Stats()->LastSequenceNumber, 65);
  EXPECT_EQ(Feed(r, 66).Lost, 0u);
  EXPECT_EQ(r.Stats()->Lost, 0u);
}

TEST_F(ReceiverTest, ExtendedHighestSequenceNumber) {
  for (bool unreliable : {true, false}) {
    Receiver r;
    Start(r, unreliable);
    for (uint16_t s : {65534, 65535, 0, 1}) EXPECT_EQ(Feed(r, s).Packets.size(), 1u);
    EXPECT_EQ(Block(r).LastSequenceNumber, 65537u);
  }
}

TEST_F(ReceiverTest, FractionLost) {
  Receiver r;
  Start(r, false);
  for (uint16_t s = 0; s < 80; ++s) Feed(r, s);
  EXPECT_EQ(Feed(r, 90).Lost, 10u);
  for (uint16_t s = 91; s < 100; ++s) Feed(r, s);
  auto b = Block(r);
  EXPECT_EQ(b.FractionLost, 25);  // 10 × 256 / 100
  EXPECT_EQ(b.TotalLost, 10u);
  EXPECT_EQ(b.SSRC, 0xABCDu);
  // A new interval starts with each report.
  Feed(r, 100);
  b = Block(r);
  EXPECT_EQ(b.FractionLost, 0);
  EXPECT_EQ(b.TotalLost, 10u);
}

TEST_F(ReceiverTest, Jitter) {
  Receiver r;
  Start(r, true);
  // Packets spaced by exactly their timestamp difference: no jitter, also
  // across a timestamp wrap.
  uint32_t ts = 4'294'967'296 - 3 * 3000;
  for (uint16_t s = 0; s < 6; ++s) {
    Feed(r, s, ts);
    ts += 3000;
    now += std::chrono::microseconds(33'333) + std::chrono::nanoseconds(333);
  }
  EXPECT_LT(r.Stats()->Jitter, 0.01);
  // One packet 10 ms late at 90 kHz: |D| = 900, J = 900 / 16.
  now += 10ms;
  Feed(r, 6, ts);
  EXPECT_NEAR(r.Stats()->Jitter, 56.25, 0.01);
  EXPECT_EQ(Block(r).Jitter, 56u);
}

TEST_F(ReceiverTest, JitterOfReorderedPacketsUsesTheirOwnArrival) {
  Receiver r;
  Start(r, true);
  const SteadyTime start = now;
  auto at = [&](uint16_t seq, int frame) {
    now = start + frame * 20ms;
    return r.ProcessPacket2(Pkt(seq, static_cast<uint32_t>(frame) * 1800), now, true);
  };
  at(1, 0);
  at(3, 2);  // buffered
  EXPECT_EQ(Seqs(at(2, 1)), Range(2, 3));
  EXPECT_LT(r.Stats()->Jitter, 0.01);
  // Only anchoring packets (PTS equals DTS) count.
  now = start + 500ms;
  (void)r.ProcessPacket2(Pkt(4, 3 * 1800), now, false);
  EXPECT_LT(r.Stats()->Jitter, 0.01);
}

TEST_F(ReceiverTest, NoReportBeforeTheFirstPacketOrWithoutClockRate) {
  Receiver r;
  Start(r, true);
  EXPECT_FALSE(r.Report(now));
  EXPECT_FALSE(r.Stats());

  Receiver unknown;
  unknown.Period = 1s;
  ASSERT_TRUE(unknown.Initialize(now));
  (void)unknown.ProcessPacket2(Pkt(1), now, true);
  EXPECT_FALSE(unknown.Report(now));
  EXPECT_TRUE(unknown.Stats());
  EXPECT_FALSE(unknown.PacketNTP(0));
}

TEST_F(ReceiverTest, SenderReportGivesNTPTimes) {
  Receiver r;
  Start(r, true);
  EXPECT_FALSE(r.PacketNTP(180000));
  Feed(r, 1, 90000);
  EXPECT_FALSE(r.Stats()->LastNTP);

  const ntp::Time T = ntp::Time{} + std::chrono::seconds(1'700'000'000);
  rtcp::SenderReport sr;
  sr.NTPTime = ntp::Encode(T);
  sr.RTPTime = 90000;
  r.ProcessSenderReport(sr, now);
  EXPECT_EQ(r.PacketNTP(180000), T + 1s);
  EXPECT_EQ(r.PacketNTP(0), T - 1s);
  EXPECT_EQ(r.PacketNTP(90000 + 45), T + 500us);
  EXPECT_EQ(r.Stats()->LastNTP, T);

  // The report carries the middle bits of the sender report's NTP time and
  // the time since it came in 1/65536 s.
  now += 1500ms;
  auto b = Block(r);
  EXPECT_EQ(b.LastSenderReport, static_cast<uint32_t>(sr.NTPTime >> 16));
  EXPECT_EQ(b.Delay, 98304u);
}

// The driver sends each due report on the owner's strand, on the clock's
// instants, and none once closed.
TEST(ReceiverDriver, SendsReportsUntilClosed) {
  common::ManualClock clock;
  common::Runtime runtime(2);
  common::Actor owner(runtime);
  common::testing::Collected<rtcp::Packet> sent;
  Receiver r;
  r.ClockRate = 90000;
  r.LocalSSRC = 7;
  r.UnrealiableTransport = true;
  r.Period = 1s;
  Driver driver(r, owner.GetStrand(), clock);
  driver.WritePacketRTCP = [&](const rtcp::Packet& p) { sent.Add(p); };
  const SteadyTime start = clock.Now();
  ASSERT_TRUE(owner.CallBlocking([&] { return driver.Initialize(); }));

  // The first instant passes before any packet: nothing to report.
  ASSERT_EQ(clock.AwaitArmed(1), 1u);
  EXPECT_EQ(clock.NextDeadline(), start + 1s);
  EXPECT_EQ(clock.Advance(1s), 1u);
  ASSERT_EQ(clock.AwaitArmed(1), 1u);
  EXPECT_TRUE(sent.Now().empty());

  ASSERT_TRUE(owner.CallBlocking([&] { (void)r.ProcessPacket2(Pkt(1), clock.Now(), true); }));
  EXPECT_EQ(clock.Advance(999ms), 0u);  // not yet due
  EXPECT_EQ(clock.Advance(1ms), 1u);
  ASSERT_EQ(sent.WaitFor(1).size(), 1u);
  // Late by 1.5 periods: one report, and the schedule keeps its instants.
  ASSERT_EQ(clock.AwaitArmed(1), 1u);
  EXPECT_EQ(clock.Advance(2500ms), 1u);
  ASSERT_EQ(clock.AwaitArmed(1), 1u);
  EXPECT_EQ(clock.NextDeadline(), start + 5s);
  ASSERT_EQ(sent.Now().size(), 2u);
  for (const auto& p : sent.Now()) {
    const auto& rr = std::get<rtcp::ReceiverReport>(p);
    EXPECT_EQ(rr.SSRC, 7u);
    EXPECT_EQ(rr.Reports.at(0).SSRC, 0xABCDu);
  }

  driver.Close();
  EXPECT_EQ(clock.Armed(), 0u);
  EXPECT_EQ(clock.Advance(1h), 0u);  // nothing after Close
  EXPECT_EQ(sent.Now().size(), 2u);
  driver.Close();  // idempotent
  owner.Close();
}

TEST(ReceiverDriver, WrongSettingsStartNothing) {
  common::ManualClock clock;
  common::Runtime runtime(1);
  common::Actor owner(runtime);
  Receiver r;  // Period 0
  Driver driver(r, owner.GetStrand(), clock);
  auto st = owner.CallBlocking([&] { return driver.Initialize(); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrInvalidPeriod));
  EXPECT_EQ(clock.Armed(), 0u);
  driver.Close();  // a no-op
  owner.Close();
}

}  // namespace
}  // namespace rivelka::rtpreceiver
