// What the HTTP/1.x and HTTP/2 sessions share.
#pragma once

#include <boost/asio/as_tuple.hpp>  // kTuple, the completion token of both sessions' waits
#include <chrono>
#include <cstddef>
#include <ctime>
#include <string>

#include "common/asio.hpp"
#include "common/clock.hpp"

namespace velm::protocols::httpp::detail {

inline constexpr auto kTuple = common::asio::as_tuple(common::asio::use_awaitable);

// The largest request header accepted.
inline constexpr size_t kMaxHeaderBytes = 1 << 20;

// The current time as an HTTP date (the Date header). Its text changes once
// a second: each thread keeps the last one it wrote.
inline std::string HTTPDate() {
  const std::time_t now = std::chrono::system_clock::to_time_t(common::SystemClock().WallNow());
  thread_local std::time_t last = -1;
  thread_local std::string text;
  if (now != last) {
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
    last = now;
  }
  return text;
}

// Whether a response of this status has a body.
inline bool BodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

}  // namespace velm::protocols::httpp::detail
