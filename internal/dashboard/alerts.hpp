// Alerts: the operator's events, forwarded to a Telegram chat, a webhook or
// both. The destination, the level filter, the one-minute rate limit and the
// delivery are here; the loop that follows the events hub and the test route
// are members of `Dashboard` (alerts.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/asio.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "internal/loghub/loghub.hpp"

namespace velm::conf {
struct Conf;
}  // namespace velm::conf

namespace velm::dashboard {

// What one delivery may take, both destinations together.
inline constexpr std::chrono::seconds kAlertBudget{10};

// Where alerts go, as the running configuration says.
struct alertTarget {
  std::string telegramToken;
  std::string telegramChatID;
  std::string webhookURL;
  std::string minLevel;

  // A Telegram chat (token and chat id) or a webhook is set.
  [[nodiscard]] bool enabled() const;

  // Delivers one alert to every destination that is set, the webhook even
  // when Telegram failed, within kAlertBudget on the clock. Fails with the
  // failures joined by "; ", Telegram's first; a destination that the budget
  // cut short fails as unreachable. telegramAPI is the Bot API's base.
  [[nodiscard]] common::Task<common::Status> send(loghub::Entry e, std::string telegramAPI, common::Clock& clock) const;
};

[[nodiscard]] alertTarget alertTargetFromConf(const conf::Conf& c);

// "warn" 2, "error" 3, any other level 1.
[[nodiscard]] int levelRank(std::string_view level);

// The Telegram text of an entry: the level's coloured circle, " VELM Live",
// a line feed and the message.
[[nodiscard]] std::string telegramText(std::string_view level, std::string_view message);

// The rate limit: at most 10 alerts in a window of a minute, which opens
// with the first alert after the previous window ended.
class alertBurst {
 public:
  struct Step {
    int64_t summary = 0;  // alerts held back in the window that just closed: tell them first
    bool send = false;    // send this alert; otherwise it is held back
  };
  // The decision for one alert that passed the filters, at `now`.
  [[nodiscard]] Step Admit(common::SteadyTime now);

 private:
  bool started_ = false;
  common::SteadyTime start_{};
  int64_t count_ = 0;
  int64_t suppressed_ = 0;
};

}  // namespace velm::dashboard
