#include "rtsplib/rtpsender/sender.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "common/runtime.hpp"

namespace rivelka::rtpsender {

struct SenderTestAccess {
  static std::optional<rtcp::SenderReport> BuildReport(const Sender& s) { return s.BuildReport(); }
};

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
  common::Runtime runtime(1);
  for (auto period : {0ns, -1ns}) {
    Sender s;
    s.Period = period;
    s.Runtime = &runtime;
    auto st = s.Initialize();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "invalid Period");
    s.Close();  // a no-op
  }
  Sender s;
  s.Period = 1s;
  auto st = s.Initialize();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNoRuntime));
}

TEST(Sender, ReportCarriesTheReferenceForward) {
  Sender s;
  s.ClockRate = 90000;
  SteadyTime now{};
  s.TimeNow = [&] { return now; };

  // Packets before the first one whose PTS equals its DTS are counted but
  // give no reference.
  s.ProcessPacket(Pkt(10, 1000), kAbsolute - 1s, false);
  EXPECT_FALSE(s.Stats());
  EXPECT_FALSE(SenderTestAccess::BuildReport(s));

  s.ProcessPacket(Pkt(11, 4'294'900'000), kAbsolute, true);
  s.ProcessPacket(Pkt(12, 4'294'903'000, 50), kAbsolute + 33ms, false);
  now += 2s;
  auto sr = SenderTestAccess::BuildReport(s);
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

class SenderTask : public ::testing::Test {
 protected:
  void Start(Sender& s, int clock_rate) {
    s.ClockRate = clock_rate;
    s.Period = 1ms;
    s.Runtime = &runtime;
    s.WritePacketRTCP = [this](const rtcp::Packet& p) {
      std::lock_guard lock(mutex);
      sent.push_back(std::get<rtcp::SenderReport>(p));
    };
    ASSERT_TRUE(s.Initialize());
  }
  size_t Count() {
    std::lock_guard lock(mutex);
    return sent.size();
  }
  // Generous wait; no duration is asserted.
  void WaitFor(size_t n) {
    for (int i = 0; i < 10000 && Count() < n; ++i) std::this_thread::sleep_for(1ms);
  }

  common::Runtime runtime{2};
  std::mutex mutex;
  std::vector<rtcp::SenderReport> sent;
};

TEST_F(SenderTask, FirstReportFollowsTheFirstAnchoringPacket) {
  Sender s;
  Start(s, 90000);
  s.ProcessPacket(Pkt(1, 0), kAbsolute, false);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Count(), 0u);  // nothing without a reference
  s.ProcessPacket(Pkt(2, 3000), kAbsolute, true);
  WaitFor(3);
  s.Close();
  const size_t n = Count();
  ASSERT_GE(n, 3u);
  EXPECT_EQ(sent[0].PacketCount, 2u);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(Count(), n);  // nothing after Close
}

TEST_F(SenderTask, PacketsBeforeInitializeReleaseTheTask) {
  Sender s;
  s.ProcessPacket(Pkt(2, 3000), kAbsolute, true);
  Start(s, 48000);
  WaitFor(1);
  s.Close();
  EXPECT_GE(Count(), 1u);
}

TEST_F(SenderTask, NoReportWithoutClockRate) {
  Sender s;
  Start(s, 0);
  s.ProcessPacket(Pkt(2, 3000), kAbsolute, true);
  std::this_thread::sleep_for(20ms);
  s.Close();
  EXPECT_EQ(Count(), 0u);
  EXPECT_TRUE(s.Stats());
}

}  // namespace
}  // namespace rivelka::rtpsender
