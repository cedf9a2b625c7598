// Who may use the dashboard: login sessions, the lock-out of wrong
// passwords, and the loopback test.
//
// With a password a browser logs in once and then carries the session
// cookie "norix_session" (64 hexadecimal characters, 7 days). Wrong
// passwords lock their sender out: 5 within 10 minutes of the host's first
// counted one lock that host for 5 minutes, and 30 from all hosts within a
// window of 60 s lock everybody for 60 s. While a lock holds, attempts are
// refused without counting.
//
//   sessionStore sessions(wall);
//   std::string id = sessions.Create();        // the 101st evicts the one expiring first
//   sessions.Valid(id);                        // true for 7 days
//   loginLimiter limiter(wall);
//   if (limiter.lockedFor(host) > 0s) ...      // refuse at once
//   limiter.failure(host);                     // true when this one locked the host
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/clock.hpp"
#include "common/error.hpp"

namespace velm::dashboard {

// The session cookie's name and life.
inline constexpr std::string_view kSessionCookie = "norix_session";
inline constexpr std::chrono::seconds kSessionLife{604800};
// The most sessions kept at once.
inline constexpr size_t kMaxSessions = 100;

// A new session id: 32 bytes of the system's secure random source as 64
// lower-case hexadecimal characters.
[[nodiscard]] std::string newSessionID();

// Whether the host of a "host:port" remote address is a loopback address
// (IPv4 127.0.0.0/8, also IPv4-mapped in IPv6, or ::1). False when the text
// has no port part or its host is not an IP address.
[[nodiscard]] bool isLoopback(std::string_view remote_addr);

// The host of a remote address, without port and brackets; the whole text
// when it cannot be split.
[[nodiscard]] std::string hostOf(std::string_view remote_addr);

// The live sessions: id to expiry. Any thread.
class sessionStore {
 public:
  explicit sessionStore(common::WallClock& clock) : clock_(clock) {}

  // Makes a session that expires kSessionLife from now and returns its id;
  // with kMaxSessions held, first removes the one that expires first.
  [[nodiscard]] std::string Create();
  // Whether the id names a live session; an expired one is removed.
  [[nodiscard]] bool Valid(const std::string& id);
  // Removes the session, if it exists.
  void Remove(const std::string& id);
  [[nodiscard]] size_t Size() const;

 private:
  common::WallClock& clock_;
  mutable std::mutex mutex_;
  std::map<std::string, common::WallTime> sessions_;
};

// The lock-out of wrong passwords. Any thread; its lock is never held with
// another.
class loginLimiter {
 public:
  static constexpr int kHostLimit = 5;
  static constexpr std::chrono::minutes kHostWindow{10};
  static constexpr std::chrono::minutes kHostLock{5};
  static constexpr int kGlobalLimit = 30;
  static constexpr std::chrono::seconds kGlobalWindow{60};
  static constexpr std::chrono::seconds kGlobalLock{60};

  explicit loginLimiter(common::WallClock& clock) : now_(clock) {}

  // How long the host (or everybody) is still locked out; zero when not.
  [[nodiscard]] std::chrono::nanoseconds lockedFor(const std::string& host);
  // Counts a wrong password; true when it has just locked the host.
  bool failure(const std::string& host);
  // A right password: the host's count starts again.
  void success(const std::string& host);

 private:
  struct attempts {
    int count = 0;
    common::WallTime first{};
    common::WallTime lockedUntil{};
  };
  common::WallClock& now_;
  std::mutex mutex_;
  std::map<std::string, attempts> byHost_;
  common::WallTime globalStart_{};
  int globalCount_ = 0;
  common::WallTime globalUntil_{};
};

// The value of the cookie `name` in a "Cookie" header value ("a=1; b=2"),
// without the double quotes of a quoted value; none when absent.
[[nodiscard]] std::optional<std::string> cookieValue(std::string_view header, std::string_view name);

// The password of a login body {"pass": text}; other keys are ignored,
// null is an empty password. Fails with the JSON reader's message.
[[nodiscard]] common::Result<std::string> decodeLoginBody(std::string_view body);

// The number and answer of a close-dialog body {"seq": integer, "action":
// text}; other keys are ignored. Fails with the JSON reader's message.
[[nodiscard]] common::Result<std::pair<int64_t, std::string>> decodeCloseBody(std::string_view body);

// The text of "too many wrong passwords" for a remaining lock: its whole
// seconds plus one.
[[nodiscard]] std::string lockedMessage(std::chrono::nanoseconds wait);

}  // namespace velm::dashboard
