#include "internal/dashboard/alerts.hpp"

#include <gtest/gtest.h>

#include "internal/alert/alert.hpp"
#include "internal/dashboard/loops_test_util.hpp"
#include "tests/support/http_stand_in.hpp"

namespace velm::dashboard {
namespace {

using namespace std::chrono_literals;
using common::testing::Eventually;
using nlohmann::json;

TEST(Alerts, LevelsTargetsAndTexts) {
  // "Error" with a capital ranks 1, which pins the exact, case-sensitive match.
  for (const auto& [level, rank] : std::vector<std::pair<std::string, int>>{
           {"warn", 2}, {"error", 3}, {"info", 1}, {"debug", 1}, {"", 1}, {"Error", 1}}) {
    EXPECT_EQ(levelRank(level), rank) << level;
  }
  conf::Conf c = conf::Conf::WithDefaults();
  c.AlertTelegramToken = "1:A";
  EXPECT_FALSE(alertTargetFromConf(c).enabled());  // a token without a chat
  c.AlertTelegramChatID = "-100";
  EXPECT_TRUE(alertTargetFromConf(c).enabled());
  c.AlertTelegramToken = "";
  EXPECT_FALSE(alertTargetFromConf(c).enabled());
  c.AlertWebhookURL = "http://127.0.0.1:1/hook";
  const auto t = alertTargetFromConf(c);
  EXPECT_TRUE(t.enabled());
  // Nothing above sets the level, so this is the configuration's default.
  EXPECT_EQ(t.minLevel, "warn");

  EXPECT_EQ(telegramText("warn", "disk low"), "\xf0\x9f\x9f\xa0 VELM Live\ndisk low");
  EXPECT_EQ(telegramText("error", "x"), "\xf0\x9f\x94\xb4 VELM Live\nx");
  EXPECT_EQ(telegramText("info", "x"), "\xf0\x9f\x9f\xa2 VELM Live\nx");
  // A level without a symbol keeps the space that follows it, hence the leading blank.
  EXPECT_EQ(telegramText("debug", "x"), " VELM Live\nx");
}

// Alerts at 0 to 14 s give ten sent and five held. The one at 60 s is still inside the window and
// becomes the sixth held. One nanosecond later a new window opens and reports 6. By 200 s that
// window is over too, but it held nothing, so the summary is 0.
TEST(Alerts, TenAMinuteThenTheSummary) {
  common::ManualClock clock;
  alertBurst burst;
  const auto t0 = clock.Now();
  int sent = 0;
  for (int i = 0; i < 15; ++i) {
    const auto step = burst.Admit(t0 + std::chrono::seconds(i));
    EXPECT_EQ(step.summary, 0);
    sent += step.send ? 1 : 0;
  }
  EXPECT_EQ(sent, 10);
  // Exactly a minute later the window is still open.
  EXPECT_FALSE(burst.Admit(t0 + 60s).send);
  const auto next = burst.Admit(t0 + 60s + 1ns);
  EXPECT_EQ(next.summary, 6);
  EXPECT_TRUE(next.send);
  EXPECT_EQ(burst.Admit(t0 + 200s).summary, 0);
}

class AlertLoop : public testing::LoopsTest {
 protected:
  testsupport::HTTPStandIn api_{testsupport::HTTPAnswer{200, R"({"ok":true,"result":{}})"}};

  void SetUp() override {
    LoopsTest::SetUp();
    d_.TelegramAPI = api_.URL();
    SetConf([](conf::Conf& c) {
      c.AlertTelegramToken = "1:A";
      c.AlertTelegramChatID = "-100";
    });
  }
  void Add(logger::Level level, const std::string& message) { d_.Events().Add(level, message); }
  // Waits until the loop has finished with every event added so far.
  void Settle() {
    // The last ID is fixed before the wait. The loop publishes an ID after its delivery has
    // finished, so the requests and log lines of those events are complete once this returns. With
    // no events the target is 0 and the wait ends at once.
    const uint64_t last = d_.Events().Since(0).empty() ? 0 : d_.Events().Since(0).back().ID;
    ASSERT_TRUE(Eventually([&] { return d_.AlertsSeen() >= last; }));
  }
  // The Telegram texts received, in order.
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (const auto& r : api_.Requests()) out.push_back(r.Body);
    return out;
  }
  // Builds the expected body with the same functions the delivery uses, so comparisons cover the
  // choice and order of messages, not the encoding.
  static std::string Form(const std::string& level, const std::string& message) {
    return alert::TelegramForm("-100", telegramText(level, message));
  }
};

TEST_F(AlertLoop, BacklogSkippedFifteenWarningsSendTenThenTheSummary) {
  // Added before the loop starts, so it must not be forwarded: the first request below is w0.
  Add(logger::Level::Error, "before the loop");
  Start();
  for (int i = 0; i < 15; ++i) Add(logger::Level::Warn, "w" + std::to_string(i));
  Settle();
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 10u);
  EXPECT_EQ(sent[0], Form("warn", "w0"));
  EXPECT_EQ(sent[9], Form("warn", "w9"));
  EXPECT_TRUE(api_.Requests()[0].Target.ends_with("/bot1:A/sendMessage")) << api_.Requests()[0].Target;

  // The clock stood still during the burst, so all 15 warnings share one window; 61 s is past its
  // end. The next alert then brings two requests, first the summary of the 5 held back, then
  // itself.
  Step(61s);
  Add(logger::Level::Error, "after the minute");
  Settle();
  sent = Sent();
  ASSERT_EQ(sent.size(), 12u);
  EXPECT_EQ(sent[10], Form("warn", "5 more alerts in the last minute, see the Events page"));
  EXPECT_EQ(sent[11], Form("error", "after the minute"));
  EXPECT_EQ(log_.Count("unable to send"), 0);
}

// If the 15 filtered warnings counted towards the limit, they would use up the ten and no error
// would arrive. All ten errors getting through shows that the filter runs first.
TEST_F(AlertLoop, LevelsBelowTheSettingAreNeitherSentNorCounted) {
  SetConf([](conf::Conf& c) {
    c.AlertTelegramToken = "1:A";
    c.AlertTelegramChatID = "-100";
    c.AlertLevel = "error";
  });
  Start();
  for (int i = 0; i < 15; ++i) Add(logger::Level::Warn, "w");
  for (int i = 0; i < 10; ++i) Add(logger::Level::Error, "e" + std::to_string(i));
  Settle();
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 10u);
  EXPECT_EQ(sent[9], Form("error", "e9"));
}

// Three equal failures log one line. The success in between clears the remembered text, so the
// same failure afterwards is logged a second time. The five alerts stay under the limit of ten, so
// each one is attempted.
TEST_F(AlertLoop, EachDistinctFailureIsLoggedOnce) {
  testsupport::HTTPStandIn hook(testsupport::HTTPAnswer{204, ""});
  const std::string closed = testsupport::ClosedURL() + "/hook";
  auto webhook = [&](const std::string& url) { SetConf([&](conf::Conf& c) { c.AlertWebhookURL = url; }); };
  webhook(closed);
  Start();
  for (int i = 0; i < 3; ++i) Add(logger::Level::Warn, "w");
  Settle();
  EXPECT_EQ(log_.Count("warn [dashboard] unable to send an alert: unable to reach the webhook"), 1) << log_.All();
  webhook(hook.URL());
  Add(logger::Level::Warn, "w");
  Settle();
  ASSERT_EQ(hook.Requests().size(), 1u);
  EXPECT_EQ(json::parse(hook.Requests()[0].Body)["message"], "w");
  webhook(closed);
  Add(logger::Level::Warn, "w");
  Settle();
  EXPECT_EQ(log_.Count("unable to reach the webhook"), 2);
}

// Telegram is tried first and refuses, yet the webhook still gets its request, and the logged
// error names Telegram alone.
TEST_F(AlertLoop, ATelegramFailureStillPostsTheWebhook) {
  testsupport::HTTPStandIn bot(testsupport::HTTPAnswer{401, R"({"ok":false,"description":"Unauthorized"})"});
  testsupport::HTTPStandIn hook(testsupport::HTTPAnswer{200, ""});
  d_.TelegramAPI = bot.URL();
  SetConf([&](conf::Conf& c) {
    c.AlertTelegramToken = "1:A";
    c.AlertTelegramChatID = "-100";
    c.AlertWebhookURL = hook.URL();
  });
  Start();
  Add(logger::Level::Error, "down");
  Settle();
  EXPECT_EQ(bot.Requests().size(), 1u);
  EXPECT_EQ(hook.Requests().size(), 1u);
  EXPECT_EQ(log_.Count("unable to send an alert: Telegram answered 401: Unauthorized"), 1) << log_.All();
}

TEST_F(AlertLoop, OneTenSecondBudgetForBothDestinations) {
  testsupport::HTTPAnswer hang;
  hang.Hang = true;
  testsupport::HTTPStandIn bot(hang);
  testsupport::HTTPStandIn hook(testsupport::HTTPAnswer{200, ""});
  d_.TelegramAPI = bot.URL();
  SetConf([&](conf::Conf& c) {
    c.AlertTelegramToken = "1:A";
    c.AlertTelegramChatID = "-100";
    c.AlertWebhookURL = hook.URL();
  });
  Start();
  Add(logger::Level::Error, "down");
  ASSERT_TRUE(Eventually([&] { return bot.Requests().size() == 1; }));
  // One timer more than the loops' own means the budget is armed. Stepping the clock before that
  // would start the budget after the step, and it would not run out.
  ASSERT_EQ(loopClock_.AwaitArmed(kLoopTimers + 1), kLoopTimers + 1);  // the budget
  EXPECT_EQ(log_.Count("unable to send"), 0);
  Step(10s);
  Settle();
  // Telegram hung for the whole budget, so the webhook is reported as unreachable although no
  // request was ever made to it.
  EXPECT_EQ(log_.Count("unable to send an alert: unable to reach Telegram; unable to reach the webhook"), 1)
      << log_.All();
  EXPECT_TRUE(hook.Requests().empty());
}

TEST_F(AlertLoop, TestAlert) {
  Start();
  // SetConf starts from a fresh configuration, so the chat id from SetUp is gone and a token alone
  // is no destination.
  SetConf([](conf::Conf& c) { c.AlertTelegramToken = "1:A"; });
  testing::Reply r = Post("/api/alerts/test");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"no alert destination is configured"})");

  SetConf([](conf::Conf& c) { c.AlertWebhookURL = testsupport::ClosedURL(); });
  r = Post("/api/alerts/test");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"unable to reach the webhook"})");

  SetConf([](conf::Conf& c) {
    c.AlertTelegramToken = "1:A";
    c.AlertTelegramChatID = "-100";
    // The test entry has level "info", below this minimum, and is delivered all the same.
    c.AlertLevel = "error";  // no filter applies
  });
  r = Post("/api/alerts/test");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"ok"})");
  EXPECT_EQ(Sent(), std::vector<std::string>{Form("info", "Test alert: alerts from VELM Live arrive here.")});
  EXPECT_EQ(log_.Count("unable to send"), 0);
  // Not an events-page entry either.
  EXPECT_TRUE(d_.Events().Since(0).empty());
}

}  // namespace
}  // namespace velm::dashboard
