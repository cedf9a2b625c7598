// The authentication manager: decides whether a client may publish, read,
// play back, or reach the control API, the metrics or the profiler.
//
// The core builds one `Manager` from the authentication settings and hands
// it to the path manager and the HTTP services, which call `Authenticate`
// from their own tasks (see request.hpp for a usage sketch). Three methods
// exist (`Method`): a list of internal users, an outside HTTP endpoint that
// answers yes or no, and JSON Web Tokens verified against a key set fetched
// over HTTP(S). A refusal tells the caller either to ask the client for
// credentials or to log it and slow the client down with `LogAndDelayError`.
//
// Every outgoing request takes at most `ReadTimeout`, reads at most
// 128 KiB of answer, and pins the server by the configured fingerprint when
// there is one (internal/tls).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/asio.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/sync.hpp"
#include "internal/auth/request.hpp"
#include "internal/conf/auth_internal_user.hpp"
#include "internal/conf/duration.hpp"
#include "internal/conf/words.hpp"
#include "internal/logger/writer.hpp"

namespace velm::auth {

namespace jwt {
class KeySet;
}

// The cap on every answer body that the manager reads, in bytes; a body of
// this size or more fails with ErrSizeExceeded.
inline constexpr size_t MaxAnswerSize = 128 * 1024;
inline constexpr common::ErrorKind ErrSizeExceeded{"size exceeds maximum allowed"};

// How long a fetched key set is used before it is fetched again.
inline constexpr std::chrono::seconds KeySetLifetime{3600};

// The authenticated user name, or the refusal.
using Result = tl::expected<std::string, Error>;

// Whether any permission of the list grants the request's action on its
// path (an empty list grants nothing). A path beginning with "~" is a
// regular expression searched in the request's path; one that does not
// compile grants nothing.
[[nodiscard]] bool MatchesPermission(const std::vector<conf::AuthInternalUserPermission>& perms,
                                     const Request& req);

class Manager {
 public:
  // Set before first use, from the global settings.
  conf::AuthMethod Method;
  std::vector<conf::AuthInternalUser> InternalUsers;
  std::string HTTPAddress;
  std::string HTTPFingerprint;
  std::vector<conf::AuthInternalUserPermission> HTTPExclude;
  std::string JWTJWKS;
  std::string JWTJWKSFingerprint;
  std::string JWTClaimKey;
  std::vector<conf::AuthInternalUserPermission> JWTExclude;
  std::optional<bool> JWTInHTTPQuery;
  std::string JWTIssuer;
  std::string JWTAudience;
  conf::Duration ReadTimeout;

  // The clocks (the age of the key set; the expiry of tokens); not owned.
  common::Clock* Clock = &common::SteadyClock();
  common::WallClock* WallClock = &common::SystemClock();

  Manager();
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Checks the request by the configured method. Any task; the HTTP and JWT
  // methods wait for their requests in the calling task.
  [[nodiscard]] common::Task<Result> Authenticate(Request req);

  // Replaces the internal users (the only setting that may change without
  // building a new manager).
  void ReloadInternalUsers(std::vector<conf::AuthInternalUser> users);

  // Makes the next JWT check fetch the key set again.
  void RefreshJWTJWKS();

 private:
  [[nodiscard]] common::Status CheckInternal(const Request& req) const;
  [[nodiscard]] common::Task<common::Result<std::string>> CheckHTTP(const Request& req, const std::string& token);
  [[nodiscard]] common::Task<common::Result<std::string>> CheckJWT(const Request& req, const std::string& token);
  [[nodiscard]] common::Task<common::Result<std::shared_ptr<const jwt::KeySet>>> PullJWKS();

  // Guards the user list, the key set and its refresh time.
  mutable std::shared_mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> jwks_last_refresh_;
  std::shared_ptr<const jwt::KeySet> jwt_keys_;
  // Bumped by RefreshJWTJWKS, so that a fetch running meanwhile does not
  // count as fresh.
  uint64_t refresh_generation_ = 0;

  // One key-set fetch at a time: the others wait for it and use its result.
  common::WaiterList fetch_waiters_;
  bool fetching_ = false;  // guarded by fetch_waiters_
};

// The token that the HTTP and JWT methods examine: the offered token, else
// the offered password, else the query's "token" or "jwt" value where the
// protocol (or `query_flag`) allows it; empty when there is none.
[[nodiscard]] std::string GetToken(const Request& req, bool query_flag);

// Logs the refusal at warning level and waits a random time below 4 s in
// the calling task, so that a client guessing passwords is slowed down.
common::Task<void> LogAndDelayError(logger::Writer& log, Error err);
// The same with a given wait.
common::Task<void> LogAndDelayError(logger::Writer& log, Error err, std::chrono::nanoseconds delay);
// The random wait of LogAndDelayError, uniform in [0, 4 s).
[[nodiscard]] std::chrono::nanoseconds ErrorDelay();

// Checks the stream key of a publish request: the offered password or
// token, or a "key" value of the query, compared in constant time. The
// refusal's cause is "wrong or missing stream key".
[[nodiscard]] std::optional<Error> CheckPublishKey(std::string_view expected, const Request& req);

}  // namespace velm::auth
