// The cookies of an HTTP client (RFC 6265): what servers set with
// "Set-Cookie" is sent back, in "Cookie", with the later requests it applies
// to.
//
//   auto jar = std::make_shared<httpclient::CookieJar>();
//   client.Jar = jar;            // every request and redirect of the client uses it
//
// Cookies are kept in memory only. Domain cookies ("Domain=") are accepted
// for a domain that the request's host lies in, never for a bare top-level
// name or an IP address; "Path", "Secure", "Max-Age" and "Expires" are
// honoured; other attributes are ignored. The jar is bounded: a cookie whose
// name and value exceed 4096 bytes is refused, each domain keeps at most 50
// cookies and the jar 3000 (the oldest go first). Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/url.hpp"

namespace velm::httpclient {

class CookieJar {
 public:
  static constexpr size_t MaxCookieSize = 4096;
  static constexpr size_t MaxCookiesPerDomain = 50;
  static constexpr size_t MaxCookies = 3000;

  // Stores the cookies of the "Set-Cookie" values of a response to u.
  // Values that do not parse, or that the URL may not set, are skipped.
  void SetCookies(const common::URL& u, const std::vector<std::string>& set_cookie_values,
                  std::chrono::system_clock::time_point now = common::SystemClock().WallNow());

  // The "Cookie" value for a request to u: "name=value" pairs joined by
  // "; ", longer paths first; empty when no cookie applies.
  [[nodiscard]] std::string Cookies(const common::URL& u,
                                    std::chrono::system_clock::time_point now = common::SystemClock().WallNow());

 private:
  struct Entry {
    std::string Name;
    std::string Value;
    std::string Domain;  // lower case, without a leading dot
    bool HostOnly = true;
    std::string Path;
    bool Secure = false;
    bool Persistent = false;
    std::chrono::system_clock::time_point Expires;
    uint64_t Creation = 0;  // order of creation, for the order of sending and eviction
  };

  void Set(Entry e, std::chrono::system_clock::time_point now);

  std::mutex mutex_;
  std::vector<Entry> entries_;
  uint64_t next_creation_ = 0;
};

}  // namespace velm::httpclient
