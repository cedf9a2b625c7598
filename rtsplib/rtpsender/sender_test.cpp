#include "rtsplib/rtpsender/sender.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "common/actor.hpp"
#include "common/clock.hpp"
#include "common/runtime.hpp"
#include "common/test_util.hpp"
#include "rtsplib/rtpsender/sender_driver.hpp"

namespace rivelka::rtpsender {
namespace {

using namespace std::chrono_literals;

rtp::Packet Pkt(uint16_t seq, uint32_t ts, size_t payload = 100) {
  rtp::Packet p;
  p.SequenceNumber = seq;
  p.Timestamp = ts;
  p.SSRC = 0x5555;
  p.Payload = common::SharedBytes(common::Bytes(payload));
  return p;
}

const ntp::Time kAbsolute = ntp::Time{} + std::chrono::seconds(1'700'000'000) + 250ms;

TEST(Sender, InitializeChecksTheSettings) {
  for (auto period : {0ns, -1ns}) {
    Sender s;
    s.ClockRate = 90000;
    s.Period = period;
    auto st = s.Initialize();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "invalid Period");
    s.ProcessPacket(Pkt(1, 0), kAbsolute, true, SteadyTime{});
    EXPECT_FALSE(s.NextReport());  // no report is ever due
  }
}

TEST(Sender, ReportCarriesTheReferenceForward) {
  Sender s;
  s.ClockRate = 90000;
  SteadyTime now{};

  // Packets before the first one whose PTS equals its DTS are counted but
  // give no reference.
  s.ProcessPacket(Pkt(10, 1000), kAbsolute - 1s, false, now);
  EXPECT_FALSE(s.Stats());
  EXPECT_FALSE(s.Report(now));

  s.ProcessPacket(Pkt(11, 4'294'900'000), kAbsolute, true, now);
  s.ProcessPacket(Pkt(12, 4'294'903'000, 50), kAbsolute + 33ms, false, now + 33ms);
  now += 2s;
  auto sr = s.Report(now);
  ASSERT_TRUE(sr);
  EXPECT_EQ(sr->SSRC, 0x5555u);
  EXPECT_EQ(sr->RTPTime, 112'704u);  // (4,294,900,000 + 180,000) mod 2^32
  EXPECT_EQ(sr->NTPTime, ntp::Encode(kAbsolute + 2s));
  EXPECT_EQ(sr->PacketCount, 3u);
  EXPECT_EQ(sr->OctetCount, 250u);
  EXPECT_TRUE(sr->Reports.empty());

  rtcp::ReceptionReport rr;
  rr.SSRC = 0x5555;
  rr.TotalLost = 7;
  s.ProcessReceptionReport(rr);
  auto st = s.Stats();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Sent, 3u);
  EXPECT_EQ(st->TotalSent, 3u);
  EXPECT_EQ(st->LastSequenceNumber, 12);
  EXPECT_EQ(st->LastRTP, 4'294'900'000u);
  EXPECT_EQ(st->LastNTP, kAbsolute);
  EXPECT_EQ(st->ReportedLost, 7u);
}

// A run counted in one step leaves the sender as its packets counted one by
// one would: statistics, the next report's instant and the report itself.
TEST(Sender, RunCountsAsItsPacketsOneByOne) {
  struct Sent {
    uint16_t seq;
    uint32_t ts;
    uint32_t ssrc;
    size_t size;
    bool anchor;
    SteadyTime::duration at;
  };
  const std::vector<Sent> pkts = {
      {65534, 100, 1, 1200, false, 0ms}, {65535, 100, 1, 1200, true, 1ms}, {0, 3100, 2, 4'294'967'000, false, 33ms},
      {1, 3100, 2, 900, true, 34ms},     {2, 6100, 3, 10, false, 66ms},    {3, 9100, 3, 0, true, 99ms},
  };
  // Ways to cut the packets into runs: the lengths of the runs in turn.
  const std::vector<std::vector<size_t>> cuts = {{1, 1, 1, 1, 1, 1}, {6}, {1, 5}, {2, 2, 2}, {3, 3}, {5, 1}, {0, 6}};
  for (const auto& cut : cuts) {
    Sender one;
    Sender runs;
    for (auto* s : {&one, &runs}) {
      s->ClockRate = 90000;
      s->Period = 1s;
      ASSERT_TRUE(s->Initialize());
    }
    size_t at = 0;
    for (size_t len : cut) {
      SentRun run;
      for (size_t i = at; i < at + len; ++i) {
        const auto& p = pkts[i];
        const ntp::Time abs = kAbsolute + p.at;
        const SteadyTime now = SteadyTime{} + p.at;
        one.ProcessSent(p.seq, p.ts, p.ssrc, p.size, abs, p.anchor, now);
        run.Add(p.seq, p.ts, p.ssrc, p.size, abs, p.anchor, now);
      }
      runs.ProcessRun(run);
      at += len;
      ASSERT_EQ(one.NextReport(), runs.NextReport());
      ASSERT_EQ(one.Stats().has_value(), runs.Stats().has_value());
      if (one.Stats()) {
        EXPECT_EQ(one.Stats()->Sent, runs.Stats()->Sent);
        EXPECT_EQ(one.Stats()->LastSequenceNumber, runs.Stats()->LastSequenceNumber);
        EXPECT_EQ(one.Stats()->LastRTP, runs.Stats()->LastRTP);
        EXPECT_EQ(one.Stats()->LastNTP, runs.Stats()->LastNTP);
      }
    }
    const SteadyTime later = SteadyTime{} + 2s;
    auto a = one.Report(later);
    auto b = runs.Report(later);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(a->SSRC, b->SSRC);
    EXPECT_EQ(a->NTPTime, b->NTPTime);
    EXPECT_EQ(a->RTPTime, b->RTPTime);
    EXPECT_EQ(a->PacketCount, b->PacketCount);
    EXPECT_EQ(a->OctetCount, b->OctetCount);
    EXPECT_EQ(one.NextReport(), runs.NextReport());
  }
}

// The first report is due with the first anchoring packet, the next ones
// every Period from the first report, skipping the instants missed; never
// without a clock rate.
TEST(Sender, ReportSchedule) {
  const SteadyTime t0 = SteadyTime{} + 1h;
  Sender s;
  s.ClockRate = 90000;
  s.Period = 10s;
  ASSERT_TRUE(s.Initialize());
  s.ProcessPacket(Pkt(1, 0), kAbsolute, false, t0);
  EXPECT_FALSE(s.NextReport());
  s.ProcessPacket(Pkt(2, 3000), kAbsolute, true, t0 + 1s);
  EXPECT_EQ(s.NextReport(), t0 + 1s);
  s.ProcessPacket(Pkt(3, 6000), kAbsolute, true, t0 + 2s);  // only the first one schedules
  EXPECT_EQ(s.NextReport(), t0 + 1s);
  ASSERT_TRUE(s.Report(t0 + 3s));
  EXPECT_EQ(s.NextReport(), t0 + 13s);
  ASSERT_TRUE(s.Report(t0 + 38s));
  EXPECT_EQ(s.NextReport(), t0 + 43s);

  Sender silent;
  silent.Period = 1s;
  ASSERT_TRUE(silent.Initialize());
  silent.ProcessPacket(Pkt(1, 0), kAbsolute, true, t0);
  EXPECT_FALSE(silent.NextReport());
  EXPECT_TRUE(silent.Stats());
}

// A sender with its driver on an owner's strand and a manual clock.
class SenderDriverTest : public ::testing::Test {
 protected:
  void SetUp() override { driver.WritePacketRTCP = [this](const rtcp::Packet& p) { sent.Add(std::get<rtcp::SenderReport>(p)); }; }
  void TearDown() override {
    driver.Close();
    owner.Close();
  }
  void Start(int clock_rate) {
    sender.ClockRate = clock_rate;
    sender.Period = 1s;
    ASSERT_TRUE(owner.CallBlocking([this] { return driver.Initialize(); }));
  }
  // A packet sent by the owner now, through the driver.
  void Send(const rtp::Packet& pkt, bool pts_equals_dts) {
    ASSERT_TRUE(owner.CallBlocking([&] { driver.ProcessPacket(pkt, kAbsolute, pts_equals_dts); }));
  }

  common::ManualClock clock;
  common::Runtime runtime{2};
  common::Actor owner{runtime};
  common::testing::Collected<rtcp::SenderReport> sent;
  Sender sender;
  Driver driver{sender, owner.GetStrand(), clock};
};

TEST_F(SenderDriverTest, FirstReportFollowsTheFirstAnchoringPacket) {
  Start(90000);
  Send(Pkt(1, 0), false);
  EXPECT_EQ(clock.Advance(1h), 0u);  // nothing is due without a reference
  EXPECT_TRUE(sent.Now().empty());

  Send(Pkt(2, 3000), true);
  ASSERT_EQ(sent.WaitFor(1).size(), 1u);  // at once, without moving the clock
  EXPECT_EQ(sent.Now()[0].PacketCount, 2u);
  const SteadyTime first = clock.Now();
  ASSERT_EQ(clock.AwaitArmed(1), 1u);
  EXPECT_EQ(clock.NextDeadline(), first + 1s);
  EXPECT_EQ(clock.Advance(999ms), 0u);
  EXPECT_EQ(clock.Advance(1ms), 1u);
  ASSERT_EQ(sent.WaitFor(2).size(), 2u);
  EXPECT_EQ(sent.Now()[1].NTPTime, ntp::Encode(kAbsolute + 1s));

  driver.Close();
  EXPECT_EQ(clock.Advance(1h), 0u);  // nothing after Close
  EXPECT_EQ(sent.Now().size(), 2u);
}

TEST_F(SenderDriverTest, PacketsBeforeInitializeReleaseTheTask) {
  sender.ProcessPacket(Pkt(2, 3000), kAbsolute, true, clock.Now());
  Start(48000);
  EXPECT_EQ(sent.WaitFor(1).size(), 1u);
}

TEST_F(SenderDriverTest, NoReportWithoutClockRate) {
  Start(0);
  Send(Pkt(2, 3000), true);
  EXPECT_EQ(clock.Advance(1h), 0u);
  driver.Close();
  EXPECT_TRUE(sent.Now().empty());
  EXPECT_TRUE(sender.Stats());
}

}  // namespace
}  // namespace rivelka::rtpsender
