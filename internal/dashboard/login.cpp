/*
 * Keeps the login sessions and the counts of wrong passwords in memory, and judges the host part
 * of remote addresses. Sessions and counts have a mutex each and read the time from a wall clock
 * passed in. A caller asks lockedFor before it checks a password and then reports the outcome with
 * failure or success; failure itself does not look whether a lock already holds. Nothing runs in
 * the background: expired sessions and old records go when a later call comes across them.
 */
#include "internal/dashboard/login.hpp"

#include <algorithm>

#include "common/format.hpp"
#include "common/random.hpp"
#include "internal/restrictnetwork/restrictnetwork.hpp"
#include "platform/ip_address.hpp"

namespace velm::dashboard {

std::string newSessionID() { return common::RandomHex(32); }

bool isLoopback(std::string_view remote_addr) {
  const auto split = restrictnetwork::SplitHostPort(remote_addr);
  if (!split) return false;
  const common::Bytes ip = platform::ParseIPAddress(split->first);
  if (ip.size() == 4) return ip[0] == 127;
  if (ip.size() != 16) return false;
  // ::1, or 127.0.0.0/8 mapped into IPv6 (::ffff:127.x.y.z).
  const bool zero10 = std::all_of(ip.begin(), ip.begin() + 10, [](uint8_t b) { return b == 0; });
  // In a mapped address the last four bytes are the IPv4 address, so byte 12 is its first number.
  if (zero10 && ip[10] == 0xff && ip[11] == 0xff) return ip[12] == 127;
  return zero10 && ip[10] == 0 && ip[11] == 0 && ip[12] == 0 && ip[13] == 0 && ip[14] == 0 && ip[15] == 1;
}

std::string hostOf(std::string_view remote_addr) {
  const auto split = restrictnetwork::SplitHostPort(remote_addr);
  return split ? split->first : std::string(remote_addr);
}

std::string sessionStore::Create() {
  std::string id = newSessionID();
  std::lock_guard lock(mutex_);
  // Expired sessions that nobody asked about still count here. As all live equally long, the one
  // expiring first is normally the oldest.
  if (sessions_.size() >= kMaxSessions) {
    const auto first = std::min_element(sessions_.begin(), sessions_.end(),
                                        [](const auto& a, const auto& b) { return a.second < b.second; });
    sessions_.erase(first);
  }
  sessions_[id] = clock_.WallNow() + kSessionLife;
  return id;
}

bool sessionStore::Valid(const std::string& id) {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return false;
  // Use does not extend a session, and at exactly its expiry it still holds.
  if (clock_.WallNow() > it->second) {
    sessions_.erase(it);
    return false;
  }
  return true;
}

void sessionStore::Remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  sessions_.erase(id);
}

size_t sessionStore::Size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

std::chrono::nanoseconds loginLimiter::lockedFor(const std::string& host) {
  std::lock_guard lock(mutex_);
  const auto now = now_.WallNow();
  // Both differences are negative once a lock has run out, or was never set; the longer one counts
  // and the last line lifts it to zero.
  auto d = globalUntil_ - now;
  if (const auto it = byHost_.find(host); it != byHost_.end()) d = std::max(d, it->second.lockedUntil - now);
  return std::max(std::chrono::duration_cast<std::chrono::nanoseconds>(d), std::chrono::nanoseconds::zero());
}

bool loginLimiter::failure(const std::string& host) {
  std::lock_guard lock(mutex_);
  const auto now = now_.WallNow();
  // Everybody: a window of 60 s that opens with the first failure after the
  // previous one ran out.
  if (now - globalStart_ > kGlobalWindow) {
    globalStart_ = now;
    globalCount_ = 0;
  }
  ++globalCount_;
  // Each further failure in the same window, from the 30th on, moves the end of the lock again.
  if (globalCount_ >= kGlobalLimit) globalUntil_ = now + kGlobalLock;
  // Records of old, unlocked failures go first, so that this host's own
  // old record starts anew.
  std::erase_if(byHost_,
                [&](const auto& kv) { return now - kv.second.first > kHostWindow && !(kv.second.lockedUntil > now); });
  auto [it, added] = byHost_.try_emplace(host);
  // Set only for a new record, so the window does not slide: after failures at minutes 0, 4 and 8,
  // one at minute 11 starts again at 1.
  if (added) it->second.first = now;
  attempts& a = it->second;
  ++a.count;
  if (a.count < kHostLimit) return false;
  a.lockedUntil = now + kHostLock;
  // The count restarts with the lock, so the host has five new attempts once it ends.
  a.count = 0;
  a.first = now;
  return true;
}

void loginLimiter::success(const std::string& host) {
  std::lock_guard lock(mutex_);
  // Only the host's record goes; the count for everybody stays.
  byHost_.erase(host);
}

std::string lockedMessage(std::chrono::nanoseconds wait) {
  // The cast cuts fractions off, so 0.4 s reads as 1 second and never as 0; a full 300 s reads as
  // 301.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait).count() + 1;
  return common::Sprintf("too many wrong passwords, try again in %d seconds", secs);
}

}  // namespace velm::dashboard
