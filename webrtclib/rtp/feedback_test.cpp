#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "common/actor.hpp"
#include "common/runtime.hpp"
#include "common/test_util.hpp"
#include "webrtclib/rtp/feedback_driver.hpp"
#include "webrtclib/rtp/nack_generator.hpp"
#include "webrtclib/rtp/transport_feedback_generator.hpp"

namespace webrtclib::rtp {
namespace {

using namespace std::chrono_literals;
namespace rtcp = rivelka::rtcp;

const common::SteadyTime kStart{std::chrono::seconds(1000)};

TEST(NackGenerator, AsksForGapsUntilTheyArriveOrRetriesAreSpent) {
  NackSettings settings;
  settings.MaxRetries = 3;
  settings.RetryInterval = 100ms;
  NackGenerator g(settings);
  auto t = kStart;
  for (uint16_t seq : {65533, 65534, 1, 2}) EXPECT_TRUE(g.OnPacket(seq, t));  // 65535 and 0 lost
  EXPECT_EQ(g.NextDeadline(), t);
  EXPECT_EQ(g.Due(t), (std::vector<uint16_t>{65535, 0}));
  EXPECT_TRUE(g.Due(t + 99ms).empty());
  EXPECT_EQ(g.NextDeadline(), t + 100ms);
  EXPECT_TRUE(g.OnPacket(0, t + 50ms));   // recovered
  EXPECT_FALSE(g.OnPacket(0, t + 60ms));  // a duplicate
  EXPECT_FALSE(g.OnPacket(2, t + 60ms));  // a duplicate
  EXPECT_EQ(g.Due(t + 100ms), (std::vector<uint16_t>{65535}));
  EXPECT_EQ(g.Due(t + 200ms), (std::vector<uint16_t>{65535}));
  EXPECT_TRUE(g.Due(t + 300ms).empty());  // three requests made: given up
  EXPECT_EQ(g.Missing(), 0u);
  EXPECT_EQ(g.NextDeadline(), std::nullopt);
  EXPECT_EQ(g.Counters().Requested, 4u);
  EXPECT_EQ(g.Counters().Recovered, 1u);
  EXPECT_EQ(g.Counters().GivenUp, 1u);
}

TEST(NackGenerator, TracksABoundedNumberOfMissingPackets) {
  NackSettings settings;
  settings.MaxMissing = 10;
  settings.MaxGap = 100;
  NackGenerator g(settings);
  g.OnPacket(0, kStart);
  g.OnPacket(50, kStart);  // 49 lost: the last 10 are tracked
  EXPECT_EQ(g.Missing(), 10u);
  EXPECT_EQ(g.Due(kStart).front(), 40);
  g.OnPacket(55, kStart);  // 51-54 lost; 40-44 now too old
  EXPECT_EQ(g.Missing(), 9u);
  g.OnPacket(1000, kStart);  // a jump: a new start, nothing asked for
  EXPECT_EQ(g.Missing(), 0u);
  EXPECT_FALSE(g.OnPacket(999, kStart));  // older than anything tracked
}

TEST(TransportFeedbackGenerator, ReportsArrivalsAndLossesEveryRound) {
  TransportFeedbackGenerator g(0x5555);
  auto t = kStart;
  EXPECT_EQ(g.NextDeadline(), std::nullopt);
  // 10, 11, 13 arrive 1 ms apart; 12 is lost.
  g.OnPacket(10, 0xA, t);
  g.OnPacket(11, 0xA, t + 1ms);
  g.OnPacket(13, 0xA, t + 2ms);
  EXPECT_EQ(g.NextDeadline(), t + 100ms);
  auto fb = g.Build(t + 100ms);
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(fb[0].SenderSSRC, 0x5555u);
  EXPECT_EQ(fb[0].MediaSSRC, 0xAu);
  EXPECT_EQ(fb[0].BaseSequenceNumber, 10);
  EXPECT_EQ(fb[0].PacketStatusCount, 4);
  EXPECT_EQ(fb[0].FeedbackPacketCount, 0);
  using S = rtcp::PacketStatus;
  EXPECT_EQ(fb[0].Statuses(), (std::vector<S>{S::SmallDelta, S::SmallDelta, S::NotReceived, S::SmallDelta}));
  EXPECT_EQ(fb[0].RecvDeltas, (std::vector<int16_t>{0, 4, 4}));
  EXPECT_EQ(g.NextDeadline(), std::nullopt);  // nothing waits

  // The next round starts after 13: 14 lost, 15 arrived; 12 comes too late.
  g.OnPacket(12, 0xA, t + 150ms);
  g.OnPacket(15, 0xA, t + 160ms);
  fb = g.Build(t + 200ms);
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(fb[0].BaseSequenceNumber, 14);
  EXPECT_EQ(fb[0].FeedbackPacketCount, 1);
  EXPECT_EQ(fb[0].Statuses(), (std::vector<S>{S::NotReceived, S::SmallDelta}));
  // 160 ms from the first arrival: reference 2 (128 ms), delta 32 ms.
  EXPECT_EQ(fb[0].ReferenceTime, 2);
  EXPECT_EQ(fb[0].RecvDeltas, (std::vector<int16_t>{128}));
  EXPECT_EQ(g.Late(), 1u);
  for (const auto& f : fb) EXPECT_TRUE(f.Marshal());
}

TEST(TransportFeedbackGenerator, SplitsLongRoundsAndLongPauses) {
  TransportFeedbackGenerator g(1);
  auto t = kStart;
  for (int i = 0; i < 1000; ++i) g.OnPacket(static_cast<uint16_t>(65000 + i), 2, t + i * 100us);
  // A pause longer than a large delta holds (8.19 s).
  g.OnPacket(static_cast<uint16_t>(65000 + 1000), 2, t + 20s);
  auto fb = g.Build(t + 20s);
  ASSERT_EQ(fb.size(), 4u);  // 400 + 400 + 200 statuses, then the late packet on its own
  size_t statuses = 0;
  for (const auto& f : fb) {
    statuses += f.PacketStatusCount;
    EXPECT_TRUE(f.Marshal());
  }
  EXPECT_EQ(statuses, 1001u);
  EXPECT_EQ(fb[1].BaseSequenceNumber, static_cast<uint16_t>(65400));
  EXPECT_EQ(fb[3].BaseSequenceNumber, static_cast<uint16_t>(66000));
}

// The driver writes feedback on the clock's instants: transport-wide
// feedback 100 ms after the first arrival, a NACK as soon as a gap shows.
TEST(FeedbackDriver, WritesFeedbackWhenDue) {
  common::ManualClock clock;
  common::Runtime runtime(2);
  common::Actor owner(runtime);
  MediaReceiver rx({ReceiveSection{.Mid = "0", .PayloadTypes = {96}, .Nack = true}}, {.Mid = 1, .TransportCC = 4},
                   0x5555);
  FeedbackDriver driver(rx, owner.GetStrand(), clock);
  common::testing::Collected<rtcp::Packet> written;
  driver.WriteRTCP = [&](std::span<const rtcp::Packet> pkts) {
    for (const auto& p : pkts) written.Add(p);
  };
  auto receive = [&](uint16_t seq) {
    rivelka::rtp::Packet p;
    p.PayloadType = 96;
    p.SSRC = 0xA;
    p.SequenceNumber = seq;
    p.Extension = true;
    p.ExtensionProfile = rivelka::rtp::ExtensionProfileOneByte;
    p.Extensions = {{4, {0, static_cast<uint8_t>(seq)}}};
    p.Payload = common::SharedBytes::Copy(common::AsBytes("x"));
    auto bytes = p.Marshal();
    ASSERT_TRUE(owner.CallBlocking([&] {
      rx.ReceivePlainRTP(*bytes, clock.Now());
      driver.Poke();
    }));
  };
  ASSERT_TRUE(owner.CallBlocking([&] { driver.Start(); }));
  EXPECT_EQ(clock.Armed(), 0u);  // nothing waits: no timer

  receive(1);
  ASSERT_EQ(clock.AwaitArmed(1), 1u);
  EXPECT_EQ(clock.Advance(99ms), 0u);
  EXPECT_EQ(clock.Advance(1ms), 1u);
  auto got = written.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<rtcp::TransportWideFeedback>(got[0]).PacketStatusCount, 1);

  receive(3);  // 2 lost: a NACK is due at once
  got = written.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  std::vector<uint16_t> asked;
  std::get<rtcp::GenericNack>(got[1]).ForEachLost([&](uint16_t s) { asked.push_back(s); });
  EXPECT_EQ(asked, (std::vector<uint16_t>{2}));

  driver.Close();
  EXPECT_EQ(clock.Armed(), 0u);
  EXPECT_EQ(clock.Advance(1h), 0u);
  driver.Close();
  owner.Close();
  rx.Close();
}

}  // namespace
}  // namespace webrtclib::rtp
