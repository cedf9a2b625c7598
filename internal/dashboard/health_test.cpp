/*
 * Tests the latency advice and the grading rules as plain functions, then the whole loop through
 * what a client sees. The loop tests set the fake path list, connections or configuration, move
 * the clock by one interval and read the result from GET /api/health and the reported events. The
 * first tick that sees a feed only stores its counters, so expected figures start with the second.
 * Counters in the fakes are running totals, not amounts per tick.
 */
#include "internal/dashboard/health.hpp"

#include <gtest/gtest.h>

#include "internal/dashboard/loops_test_util.hpp"

namespace velm::dashboard {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::LivePath;

// The rows sit on both sides of each threshold, since moving one from "greater than" to "at least"
// would change the advice: at 100 ms, a loss of 10 gives 600 and 10.01 gives 800. The ceiling row
// computes 2000 x 8 = 16000 and is cut to 8000.
TEST(RecommendedLatency, Table) {
  const struct {
    double rtt, loss;
    int want;
  } cases[] = {
      {40, 0.5, 150},    // 3 x 40 = 120, up to 150
      {20, 0.5, 120},    // the floor
      {90, 4, 550},      // 6 x 90 = 540, up to 550
      {2000, 12, 8000},  // the ceiling
      {90, 1, 300},      // exactly 1 %: factor 3
      {90, 1.5, 400},    // factor 4: 360, up to 400
      {100, 3, 400},     // exactly 3 %: factor 4
      {100, 10, 600},    // exactly 10 %: factor 6
      {100, 10.01, 800}, {0, 0, 120},
  };
  for (const auto& c : cases) EXPECT_EQ(recommendedLatency(c.rtt, c.loss), c.want) << c.rtt << " " << c.loss;
}

// Rows at exact limits pin the strict comparisons. The texts are rounded while the grading is not:
// 600.4 ms is over the limit although the reason reads 600.
TEST(Score, Rules) {
  const struct {
    const char* name;
    feedHealth f;
    uint64_t framesErr;
    bool collapsed;
    double over;
    const char* grade;
    std::vector<std::string> reasons;
  } cases[] = {
      {"nothing", {.SRT = false, .Kbps = 4000}, 0, false, 0, "ok", {}},
      {"figures without SRT are not read", {.SRT = false, .LossPct = 50, .Drops = 9}, 0, false, 0, "ok", {}},
      {"loss of exactly 10 %",
       {.SRT = true, .LossPct = 10},
       0,
       false,
       0,
       "warn",
       {"10.0% packet loss (recovered by SRT)"}},
      {"loss of 10.05 %", {.SRT = true, .LossPct = 10.05}, 0, false, 0, "bad", {"10.1% packet loss"}},
      {"loss of exactly 2 %", {.SRT = true, .LossPct = 2}, 0, false, 0, "ok", {}},
      {"RTT of exactly 600 ms", {.SRT = true, .RTT = 600}, 0, false, 0, "ok", {}},
      {"RTT above 600 ms", {.SRT = true, .RTT = 600.4}, 0, false, 0, "warn", {"high round trip time (600 ms)"}},
      {"drops",
       {.SRT = true, .Drops = 7},
       0,
       false,
       0,
       "bad",
       {"7 packets arrived too late and were dropped: increase the SRT latency"}},
      {"most of the link",
       {.SRT = true, .LinkMbps = 5, .Kbps = 4300},
       0,
       false,
       0,
       "warn",
       {"the stream (4.3 Mbps) uses most of the link (5.0 Mbps): lower the bitrate"}},
      {"corrupted frames", {.Kbps = 1}, 3, false, 0, "bad", {"3 corrupted frames"}},
      {"collapse", {}, 0, true, 0, "bad", {"the incoming bitrate collapsed"}},
      {"ceiling",
       {.Kbps = 9000},
       0,
       false,
       8,
       "warn",
       {"receiving 9.0 Mbps, more than the limit of 8 Mbps: lower the bitrate of the encoder"}},
      {"a warning never lowers bad, reasons in rule order",
       {.SRT = true, .RTT = 700, .Drops = 1, .Kbps = 600},
       2,
       false,
       0.5,
       "bad",
       {"1 packets arrived too late and were dropped: increase the SRT latency", "high round trip time (700 ms)",
        "2 corrupted frames", "receiving 0.6 Mbps, more than the limit of 0.5 Mbps: lower the bitrate of the encoder"}},
  };
  // Copied for each round because score() changes the record.
  for (auto c : cases) {
    // Leftovers of an earlier tick: rows that expect "ok" and no reasons would fail if score() did
    // not start over.
    c.f.Score = "bad";
    c.f.Reasons = {"stale"};
    score(c.f, c.framesErr, c.collapsed, c.over);
    EXPECT_EQ(c.f.Score, c.grade) << c.name;
    EXPECT_EQ(c.f.Reasons, c.reasons) << c.name;
  }
}

class HealthLoop : public testing::LoopsTest {
 protected:
  // The feeds of the last answer, by name.
  std::map<std::string, json> Feeds() {
    const auto r = Get("/api/health");
    // An EXPECT, as the ASSERT macros cannot be used in a function that returns a value.
    EXPECT_EQ(r.status, 200);
    std::map<std::string, json> out;
    const json body = r.JSON();
    for (const auto& f : body["feeds"]) out[f["name"]] = f;
    return out;
  }
  // One tick in which "cam" received kbps.
  void Tick(double kbps) {
    // Adds the bytes of 2 s to the running total: 5000 kbit/s is 5,000,000 / 8 x 2 = 1,250,000
    // bytes. The total must not restart between calls, or the loop would keep the old bitrate.
    camBytes_ += static_cast<uint64_t>(kbps * 1000 / 8 * 2);
    paths_.list.Items = {LivePath("cam", camBytes_)};
    Step(2s);
  }
  void Collapse(int graded, bool collapses);
  uint64_t camBytes_ = 1000;
};

TEST_F(HealthLoop, FeedsAreGradedFromTheirSecondTick) {
  Start();
  // Before the first tick the list is empty, not null.
  EXPECT_EQ(Get("/api/health").body, R"({"feeds":[]})");
  defs::APIPath off = LivePath("off", 0);
  off.Online = false;
  // The tick itself tests only `Online`, so this path has to be gone from the list it receives.
  defs::APIPath unavailable = LivePath("idle", 0);
  unavailable.Available = false;
  paths_.list.Items = {LivePath("cam", 0), LivePath("call/desk", 0), LivePath("multiview", 0), off, unavailable};
  Step(2s);
  auto feeds = Feeds();
  ASSERT_EQ(feeds.size(), 1u);
  // The complete record after the first sight: listed, but with an empty grade and a null history.
  EXPECT_EQ(feeds["cam"], json::parse(R"({"name":"cam","score":"","reasons":[],"srt":false,"rtt":0.0,
      "lossPct":0.0,"retransPct":0.0,"drops":0,"linkMbps":0.0,"recommendedLatencyMs":0,"via":"","kbps":0.0,
      "history":null})"));

  paths_.list.Items[0].InboundBytes = 500'000;  // 2 Mbit/s over the 2 s
  Step(2s);
  feeds = Feeds();
  EXPECT_EQ(feeds["cam"]["score"], "ok");
  EXPECT_EQ(feeds["cam"]["kbps"], 2000.0);
  ASSERT_EQ(feeds["cam"]["history"].size(), 1u);
  EXPECT_EQ(feeds["cam"]["history"][0]["kbps"], 2000.0);
  EXPECT_EQ(feeds["cam"]["history"][0]["t"], common::LocalTime::In(loopClock_.WallNow()).RFC3339Nano());

  // A counter that went down keeps the last bitrate.
  paths_.list.Items[0].InboundBytes = 10;
  Step(2s);
  EXPECT_EQ(Feeds()["cam"]["kbps"], 2000.0);

  // Gone when offline; afresh when back.
  paths_.list.Items[0].Online = false;
  Step(2s);
  EXPECT_TRUE(Feeds().empty());
  paths_.list.Items[0].Online = true;
  Step(2s);
  EXPECT_EQ(Feeds()["cam"]["score"], "");

  // A failed path list changes nothing.
  paths_.fail = "terminated";
  Step(2s);
  EXPECT_EQ(Feeds().size(), 1u);
  // Losing a feed, its return and its first grading as "ok" are not events.
  EXPECT_TRUE(NewEvents().empty());
}

// Of the 95 ticks the first only stores counters, which leaves 94 samples, 1001 to 1094. The
// oldest four are dropped, so the chart runs from 1005 to 1094.
TEST_F(HealthLoop, HistoryKeepsNinetySamples) {
  Start();
  for (int i = 0; i < 95; ++i) Tick(1000 + i);
  const auto cam = Feeds()["cam"];
  ASSERT_EQ(cam["history"].size(), 90u);
  EXPECT_EQ(cam["history"][89]["kbps"], 1094.0);
  EXPECT_EQ(cam["history"][0]["kbps"], 1005.0);
}

// A feed at 5000 kbit/s falls to 1000 after `graded` graded ticks.
void HealthLoop::Collapse(int graded, bool collapses) {
  Start();
  Tick(5000);  // counters only
  // Each of these adds one sample at 5000, so the drop that follows is sample number `graded` + 1.
  for (int i = 0; i < graded; ++i) Tick(5000);
  EXPECT_EQ(Feeds()["cam"]["score"], "ok");
  Tick(1000);
  auto cam = Feeds()["cam"];
  if (!collapses) {
    // Taken as the new normal.
    EXPECT_EQ(cam["score"], "ok");
    EXPECT_TRUE(NewEvents().empty());
    return;
  }
  EXPECT_EQ(cam["score"], "bad");
  EXPECT_EQ(cam["reasons"], json::parse(R"(["the incoming bitrate collapsed"])"));
  EXPECT_EQ(NewEvents(), std::vector<std::string>{R"(error feed "cam" is unhealthy: the incoming bitrate collapsed)"});
  // The low samples leave the average alone: still collapsed, one event.
  Tick(1000);
  // 1200 is under a quarter of 5000, which is 1250. Had the first low sample entered the average,
  // it would be 0.9 x 5000 + 0.1 x 1000 = 4600, a quarter of that 1150, and this tick would no
  // longer count as collapsed.
  Tick(1200);
  EXPECT_EQ(Feeds()["cam"]["score"], "bad");
  EXPECT_TRUE(NewEvents().empty());
  // Back at the old rate the grade goes straight from "bad" to "ok", which is what the recovery
  // event needs.
  Tick(5000);
  EXPECT_EQ(Feeds()["cam"]["score"], "ok");
  EXPECT_EQ(NewEvents(), std::vector<std::string>{R"(info feed "cam" is healthy again)"});
}

// The drop is the tenth sample, still inside the warm-up, where the average just follows the
// latest value.
TEST_F(HealthLoop, NoCollapseWithinTheFirstTenTicks) { Collapse(9, false); }
// The drop is the eleventh sample, the first one that is tested.
TEST_F(HealthLoop, ACollapseAfterMoreThanTenTicks) { Collapse(10, true); }

TEST_F(HealthLoop, SRTFiguresAndGradeEvents) {
  Start();
  defs::APISRTConn conn;
  conn.ID = common::UUID::New();
  auto set = [&](uint64_t received, uint64_t loss, uint64_t retrans, uint64_t drop, double rtt) {
    conn.Stats.PacketsReceived = received;
    conn.Stats.PacketsReceivedLoss = loss;
    conn.Stats.PacketsReceivedRetrans = retrans;
    conn.Stats.PacketsReceivedDrop = drop;
    conn.Stats.MsRTT = rtt;
    conn.Stats.MbpsLinkCapacity = 100;
    parent_.srt_conns = {conn};
  };
  paths_.list.Items = {LivePath("cam", 0, "srtConn", conn.ID.String()), LivePath("rtsp", 0)};
  set(1000, 0, 0, 0, 40);
  // The feed is new, so the tick ends for it before its connection is looked at; the SRT baseline
  // is set on the next one.
  Step(2s);
  // A new connection: figures not computed yet, RTT and advice are.
  set(2000, 0, 0, 0, 40.4);
  Step(2s);
  auto cam = Feeds()["cam"];
  EXPECT_EQ(cam["srt"], true);
  EXPECT_EQ(cam["lossPct"], 0.0);
  EXPECT_EQ(cam["rtt"], 40.4);
  EXPECT_EQ(cam["linkMbps"], 100.0);
  // 40.4 x 3 = 121.2, rounded up to the next 50.
  EXPECT_EQ(cam["recommendedLatencyMs"], 150);
  EXPECT_EQ(cam["score"], "ok");
  // The sample is rounded to whole milliseconds, while the feed above keeps 40.4.
  EXPECT_EQ(cam["history"][0]["rtt"], 40.0);
  EXPECT_EQ(Feeds()["rtsp"]["srt"], false);

  // 150 lost of 1000 + 150: 13 % "bad", one error event.
  set(3000, 150, 100, 0, 40);
  Step(2s);
  cam = Feeds()["cam"];
  EXPECT_EQ(cam["score"], "bad");
  EXPECT_NEAR(cam["lossPct"].get<double>(), 13.04, 0.01);
  // Retransmissions share the denominator of the loss: 100 of 1150.
  EXPECT_NEAR(cam["retransPct"].get<double>(), 8.70, 0.01);
  EXPECT_EQ(cam["history"][1]["loss"], 13.0);
  // The loss above 10 % raises the factor to 8: 40 x 8 = 320, up to 350.
  EXPECT_EQ(cam["recommendedLatencyMs"], 350);
  EXPECT_EQ(NewEvents(), std::vector<std::string>{R"(error feed "cam" is unhealthy: 13.0% packet loss)"});

  // 50 of 1000: "warn", no event; then "ok", no event.
  set(3950, 200, 100, 0, 40);
  // Received grew by 950 and lost by 50, so the loss is 50 of 1000, or 5 %.
  Step(2s);
  EXPECT_EQ(Feeds()["cam"]["score"], "warn");
  set(4950, 200, 100, 0, 40);
  Step(2s);
  EXPECT_EQ(Feeds()["cam"]["score"], "ok");
  EXPECT_TRUE(NewEvents().empty());

  // The connection vanished: no statistics, figures kept.
  parent_.srt_conns.clear();
  Step(2s);
  cam = Feeds()["cam"];
  EXPECT_EQ(cam["srt"], false);
  EXPECT_EQ(cam["rtt"], 40.0);
  // The feed keeps its last round trip, but the chart gets 0 for a tick without statistics.
  EXPECT_EQ(cam["history"].back()["rtt"], 0.0);
  // Drops: "bad".
  set(5950, 200, 100, 3, 40);
  // The stored counters survived the tick without a connection and the ID is the same, so the 3
  // drops count at once.
  Step(2s);
  set(6950, 200, 100, 5, 40);
  Step(2s);
  cam = Feeds()["cam"];
  // The drops of the interval, 5 - 3, not the total.
  EXPECT_EQ(cam["drops"], 2);
  EXPECT_EQ(cam["score"], "bad");
}

TEST_F(HealthLoop, BitrateCeiling) {
  // Sets the limit only; the warning also needs `BitrateAlert` to be on in the fixture's
  // configuration.
  SetConf([](conf::Conf& c) { c.BitrateAlertMbps = 8; });
  Start();
  Tick(9000);
  for (int i = 0; i < 5; ++i) {
    Tick(9000);  // over since the first graded tick; 10 s later on the sixth
    EXPECT_EQ(Feeds()["cam"]["score"], "ok") << i;
  }
  Tick(9000);
  EXPECT_EQ(Feeds()["cam"]["score"], "warn");
  EXPECT_EQ(Feeds()["cam"]["reasons"][0],
            "receiving 9.0 Mbps, more than the limit of 8 Mbps: lower the bitrate of the encoder");
  EXPECT_EQ(NewEvents(), std::vector<std::string>{"warn feed \"cam\" is receiving 9.0 Mbit/s, more than the limit of "
                                                  "8 Mbit/s: lower the bitrate of its encoder"});
  // Still over the limit, but already reported.
  Tick(9000);
  EXPECT_TRUE(NewEvents().empty());
  // One tick under the limit is enough to end the excursion; there is no grace period on the way
  // down.
  Tick(7000);
  EXPECT_EQ(Feeds()["cam"]["score"], "ok");
  EXPECT_EQ(NewEvents(), std::vector<std::string>{R"(info feed "cam" is below the bitrate limit again)"});
  Tick(7000);
  EXPECT_TRUE(NewEvents().empty());

  // Off: never over.
  SetConf([](conf::Conf& c) {
    c.BitrateAlertMbps = 8;
    c.BitrateAlert = false;
  });
  // The seven graded ticks after the first span 12 s, longer than the grace period, so silence
  // here comes from the switch.
  for (int i = 0; i < 8; ++i) Tick(9000);
  EXPECT_EQ(Feeds()["cam"]["score"], "ok");
  EXPECT_TRUE(NewEvents().empty());
}

}  // namespace
}  // namespace velm::dashboard
