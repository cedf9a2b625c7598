// What the server, its wrappers and its HTTP/1 and HTTP/2 sessions share
// (internal to httpp).
#pragma once

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "common/clock.hpp"
#include "common/sync.hpp"
#include "internal/netconn/conn.hpp"
#include "internal/protocols/httpp/chain.hpp"
#include "internal/protocols/httpp/httpp.hpp"

namespace velm::protocols::httpp::detail {

namespace asio = common::asio;
using netconn::error_code;

// One connection, as the server's shutdown sees it. Touched on the
// session's strand only.
struct ConnEntry {
  explicit ConnEntry(common::Strand s) : strand(std::move(s)) {}
  common::Strand strand;
  netconn::Conn* conn = nullptr;  // null once hijacked or ended
  bool idle = false;              // waiting for the next request
  bool closing = false;           // no further request on it
  // Set when the server closes the connection as it shuts down: requests
  // still running learn that their client is gone (Request::Gone).
  std::shared_ptr<common::Signal> closed = std::make_shared<common::Signal>();
};

// What the sessions need of the server.
struct Shared {
  Handler handler;
  std::chrono::nanoseconds read_timeout{0};
  std::chrono::nanoseconds idle_timeout{0};
  std::chrono::nanoseconds write_timeout{0};
  std::atomic<bool> shutting_down{false};
};

// Serves HTTP/1.x on a connection until it ends, is hijacked or the server
// closes it. `deadline`: when the first request must have been read.
common::Task<void> ServeHTTP1(std::shared_ptr<Shared> shared, std::shared_ptr<ConnEntry> entry,
                              std::unique_ptr<netconn::Conn> conn, bool tls,
                              std::chrono::steady_clock::time_point deadline);

// Serves HTTP/2 (after ALPN chose "h2") on a TLS connection.
common::Task<void> ServeHTTP2(std::shared_ptr<Shared> shared, std::shared_ptr<ConnEntry> entry,
                              std::unique_ptr<netconn::Conn> conn);

// "ip:port" of a connection's peer ("" for a Unix socket).
[[nodiscard]] std::string PeerAddress(const netconn::Conn& conn);

// Runs an operation that returns a tuple of (error_code, ...) under a time
// limit (none when the limit is zero or less); on expiry the operation is
// cancelled and the result is timed_out. The timer reports its end as a
// value: the usual loser, cancelled once the operation ended, costs no
// exception.
template <typename Op>
auto WithDeadline(Op op, std::chrono::steady_clock::time_point deadline)
    -> common::Task<typename Op::value_type> {
  if (deadline == std::chrono::steady_clock::time_point::max()) co_return co_await std::move(op);
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto which = co_await (std::move(op) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (which.index() == 1) {
    // The timer ended first: it expired, or the whole wait was cancelled.
    typename Op::value_type ended{};
    std::get<0>(ended) = std::get<0>(std::get<1>(which)) ? asio::error::operation_aborted : asio::error::timed_out;
    co_return ended;
  }
  co_return std::get<0>(std::move(which));
}

inline std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return std::chrono::steady_clock::time_point::max();
  return common::SteadyClock().Now() + d;
}

}  // namespace velm::protocols::httpp::detail
