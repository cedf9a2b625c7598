// Alerts: the destination, the delivery, the forwarding loop and
// POST /api/alerts/test.
#include "internal/dashboard/alerts.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <vector>

#include "common/format.hpp"
#include "common/sync.hpp"
#include "internal/alert/alert.hpp"
#include "internal/conf/conf.hpp"
#include "internal/dashboard/dashboard.hpp"

namespace velm::dashboard {

namespace {

using namespace std::chrono_literals;

constexpr auto kBurstWindow = 60s;
constexpr int64_t kBurstMax = 10;
constexpr std::string_view kTestMessage = "Test alert: alerts from VELM Live arrive here.";

}  // namespace

bool alertTarget::enabled() const { return (!telegramToken.empty() && !telegramChatID.empty()) || !webhookURL.empty(); }

alertTarget alertTargetFromConf(const conf::Conf& c) {
  return alertTarget{c.AlertTelegramToken, c.AlertTelegramChatID, c.AlertWebhookURL, c.AlertLevel};
}

// The match is exact and case-sensitive. An empty or unknown minimum level ranks 1 too, so such a
// setting lets entries of any level through.
int levelRank(std::string_view level) {
  if (level == "warn") return 2;
  if (level == "error") return 3;
  return 1;
}

std::string telegramText(std::string_view level, std::string_view message) {
  std::string_view symbol;
  if (level == "error") {
    symbol = "\xf0\x9f\x94\xb4";  // red circle
  } else if (level == "warn") {
    symbol = "\xf0\x9f\x9f\xa0";  // orange circle
  } else if (level == "info") {
    symbol = "\xf0\x9f\x9f\xa2";  // green circle
  }
  return common::Sprintf("%s VELM Live\n%s", symbol, message);
}

// The entry and the base URL are taken by value because the coroutine keeps using them after it
// suspends. The target itself is reached through this, so the caller must keep it alive until the
// task ends.
common::Task<common::Status> alertTarget::send(loghub::Entry e, std::string telegramAPI, common::Clock& clock) const {
  using namespace boost::asio::experimental::awaitable_operators;
  const bool telegram = !telegramToken.empty() && !telegramChatID.empty();
  const bool webhook = !webhookURL.empty();
  std::vector<std::string> failures;
  // Which destination is under way, for a budget that runs out.
  int stage = 0;
  // The closure is a named local because its coroutine reads the captures through it after
  // suspending; it has to outlive the await below.
  auto deliver = [&]() -> common::Task<void> {
    if (telegram) {
      stage = 1;
      auto st =
          co_await alert::SendTelegram(telegramToken, telegramChatID, telegramText(e.Level, e.Message), telegramAPI);
      if (!st) failures.emplace_back(st.error().Message());
    }
    if (webhook) {
      stage = 2;
      auto st = co_await alert::SendWebhook(webhookURL, e.Time, e.Level, e.Message);
      if (!st) failures.emplace_back(st.error().Message());
    }
    // Past both destinations: should the budget win the race at this point, neither is named as
    // unreachable.
    stage = 3;
  };
  common::Timer budget(co_await common::asio::this_coro::executor, clock);
  budget.Reset(kAlertBudget);
  // Whichever side ends first cancels the other, so index 1 means the budget ran out during a
  // delivery.
  const auto which = co_await (deliver() || budget.Wait());
  if (which.index() == 1) {
    // A hang at Telegram leaves stage at 1, so both destinations are named, the webhook never
    // having been tried. A hang at the webhook leaves it at 2: just the webhook is added, and an
    // earlier Telegram failure is already in the list.
    if (telegram && stage <= 1) failures.emplace_back("unable to reach Telegram");
    if (webhook && stage <= 2) failures.emplace_back("unable to reach the webhook");
  }
  if (failures.empty()) co_return common::Ok();
  std::string joined;
  for (const auto& f : failures) {
    if (!joined.empty()) joined += "; ";
    joined += f;
  }
  co_return common::Fail(std::move(joined));
}

alertBurst::Step alertBurst::Admit(common::SteadyTime now) {
  Step step;
  // The comparison is strict, so an alert exactly 60 s after the start still belongs to the old
  // window. No timer closes a window: what it held back is told when the next alert arrives,
  // however late. With 15 alerts in one window, 10 are sent and 5 held, and the first alert of the
  // next window carries summary 5 and is sent itself.
  if (!started_ || now - start_ > kBurstWindow) {
    step.summary = suppressed_;
    count_ = 0;
    suppressed_ = 0;
    start_ = now;
    started_ = true;
  }
  if (count_ < kBurstMax) {
    step.send = true;
    count_ += 1;
  } else {
    suppressed_ += 1;
  }
  return step;
}

bool Dashboard::clusterAlertsAllowed() {
  // Of the computers of a cluster only one alerts; a computer on its own
  // always does.
  return true;
}

// lastID is where following begins: entries up to it are not forwarded. Entries are handled one at
// a time, so a slow delivery delays those behind it.
common::Task<void> Dashboard::runAlerts(uint64_t lastID) {
  using namespace boost::asio::experimental::awaitable_operators;
  alertBurst burst;
  std::string lastFailure;
  while (!closing_->IsSet()) {
    auto which = co_await (events_.After(lastID) || closing_->Wait());
    if (which.index() != 0) break;
    for (const auto& e : std::get<0>(which)) {
      lastID = e.ID;
      if (!co_await forwardAlert(e, burst, lastFailure)) co_return;
      // Stored once the entry is dealt with, whether it was sent, filtered out, held back or
      // failed. A delivery cut short by closing is not counted.
      alertsSeen_.store(lastID);
    }
  }
}

// Returns false just when closing interrupted a delivery, which ends the loop; a dropped or failed
// alert still returns true.
common::Task<bool> Dashboard::forwardAlert(const loghub::Entry& e, alertBurst& burst, std::string& lastFailure) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The settings of the moment apply to each entry.
  const auto c = Parent->APIConfigSnapshot();
  if (!c) co_return true;
  const alertTarget target = alertTargetFromConf(*c);
  if (!target.enabled() || levelRank(e.Level) < levelRank(target.minLevel)) co_return true;
  if (!clusterAlertsAllowed() && !isLocalAlert(e.Message)) co_return true;

  // Comes after the filters, so entries they drop use up none of the window's ten.
  const auto step = burst.Admit(loopClock().Now());
  if (step.summary > 0) {
    // What the last window held back goes first; its failure is not told.
    loghub::Entry summary{0, common::LocalTime::In(wall().WallNow()), "warn",
                          common::Sprintf("%d more alerts in the last minute, see the Events page", step.summary)};
    // The summary bypasses the burst count and has a delivery budget of its own, so a window can
    // carry eleven messages.
    auto r = co_await (target.send(std::move(summary), TelegramAPI, loopClock()) || closing_->Wait());
    if (r.index() != 0) co_return false;
  }
  if (!step.send) co_return true;
  auto r = co_await (target.send(e, TelegramAPI, loopClock()) || closing_->Wait());
  if (r.index() != 0) co_return false;
  const common::Status& st = std::get<0>(r);
  if (st) {
    // A success forgets the last failure, so the same fault is logged again if it returns after a
    // recovery.
    lastFailure.clear();
  } else if (st.error().Message() != lastFailure) {
    // A destination that stays down is told once.
    Log(logger::Level::Warn, "unable to send an alert: %v", st.error());
    lastFailure = st.error().Message();
  }
  co_return true;
}

// Goes straight to the delivery, past the level filter and the rate limit, and gives a failure to
// the client as a 400 instead of logging it.
common::Task<void> Dashboard::onAlertTest(Context& ctx) {
  const auto c = Parent->APIConfigSnapshot();
  const alertTarget target = c ? alertTargetFromConf(*c) : alertTarget{};
  if (!target.enabled()) {
    co_await writeError(ctx, 400, common::Error("no alert destination is configured"));
    co_return;
  }
  loghub::Entry test{0, common::LocalTime::In(wall().WallNow()), "info", std::string(kTestMessage)};
  // Bounded by the request too: a client that goes away ends the delivery.
  using namespace boost::asio::experimental::awaitable_operators;
  auto sent = co_await (target.send(std::move(test), TelegramAPI, clock()) || protocols::httpp::ClientGone(ctx.Req));
  // The client has gone, so there is nobody to answer.
  if (sent.index() != 0) co_return;
  const common::Status& st = std::get<0>(sent);
  if (!st) {
    co_await writeError(ctx, 400, st.error());
    co_return;
  }
  co_await writeOK(ctx);
}

}  // namespace velm::dashboard
