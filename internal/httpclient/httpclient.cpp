/*
 * Runs one request to its end and reduces the result of the shared exchange to status code, header
 * and body. Do picks a timed or an untimed path, and both go through DoExchange, which sets the
 * options and awaits RoundTrip. Failures come back as error values, including the system errors
 * that Asio throws.
 */
#include "internal/httpclient/httpclient.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/format.hpp"
#include "internal/httpclient/exchange.hpp"

namespace velm::httpclient {

namespace asio = common::asio;

namespace {

common::Task<common::Result<Response>> DoExchange(Request req, size_t max_body) {
  detail::RoundTripOptions opts;
  opts.tls_config = req.TLSConfig;
  // Response has no truncation flag, so a body cut at max_body looks like a complete one to the
  // caller.
  opts.lenient_body = true;
  if (!req.DumpPacketsPrefix.empty()) opts.dial = DialCaptured(req.DumpPacketsPrefix);
  auto res = co_await detail::RoundTrip(nullptr, req.URL, req, "", max_body, opts);
  if (!res) co_return common::Fail(res.error());
  Response resp;
  resp.StatusCode = res->StatusCode;
  resp.Header = std::move(res->Header);
  resp.Body.assign(res->Body.begin(), res->Body.end());
  co_return resp;
}

common::Task<common::Result<Response>> DoWithTimeout(Request req, size_t max_body) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, req.Timeout);
  // Both sides run at once and the one that finishes first cancels the other. Index 0 holds the
  // exchange's result, index 1 means the timer expired.
  auto which = co_await (DoExchange(std::move(req), max_body) || timer.async_wait(asio::use_awaitable));
  if (which.index() == 1) co_return common::Fail("request timed out");
  co_return std::get<0>(std::move(which));
}

}  // namespace

common::Result<Request> NewRequest(std::string method, std::string_view url, std::string body) {
  auto u = common::ParseURL(url);
  if (!u) return common::Fail(u.error());
  Request req;
  req.Method = std::move(method);
  req.URL = std::move(*u);
  req.Body = std::move(body);
  return req;
}

common::Task<common::Result<Response>> Do(Request req, size_t max_body) {
  try {
    // A zero or negative Timeout starts no timer.
    if (req.Timeout > std::chrono::nanoseconds::zero()) co_return co_await DoWithTimeout(std::move(req), max_body);
    co_return co_await DoExchange(std::move(req), max_body);
  } catch (const boost::system::system_error& e) {
    // The task was cancelled between two operations, or an operation
    // reported its failure by throwing.
    co_return common::Fail(common::Sprintf("request: %s", e.code().message()));
  }
}

}  // namespace velm::httpclient
