/*
 * Maps stream errors to the connection's own errors and opens outgoing TCP sockets. The dial
 * splits the address, then either builds one endpoint from a literal IP, parsing the port here, or
 * passes host and port to the resolver. Both branches fill the same list, whose endpoints
 * async_connect tries in order until one connects.
 */
#include "rtsplib/conn/tcp_stream_driver.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/format.hpp"

namespace rivelka::conn {
namespace {
namespace asio = boost::asio;
using boost::system::error_code;
}  // namespace

common::Error MapStreamError(const error_code& ec, bool closed) {
  if (closed) return ErrClosed;
  if (ec == asio::error::eof) return common::ErrEOF;
  return common::Error(ec.message());
}

common::Task<common::Result<asio::ip::tcp::socket>> DialTCPSocket(asio::any_io_executor ex, std::string address) {
  auto fail = [&](std::string_view why) { return common::Fail(common::Sprintf("dial tcp %s: %s", address, why)); };
  std::string host;
  std::string port;
  if (auto ok = SplitHostPort(address, host, port); !ok) co_return common::Fail(ok.error());
  std::vector<asio::ip::tcp::endpoint> endpoints;
  error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  if (!ec) {
    uint16_t p = 0;
    for (char ch : port) {
      // Tested before the multiplication so that p cannot wrap: 6553 followed by '5' gives 65535,
      // while 6553 followed by '6' is refused.
      if (ch < '0' || ch > '9' || p > 6553 || (p == 6553 && ch > '5')) co_return fail("invalid port");
      p = static_cast<uint16_t>(p * 10 + (ch - '0'));
    }
    endpoints.emplace_back(ip, p);
  } else {
    asio::ip::tcp::resolver resolver(ex);
    // as_tuple hands the error back as a value, so a failed lookup becomes a Result instead of an
    // exception.
    auto [rec, results] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return fail(rec.message());
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  asio::ip::tcp::socket s(ex);
  auto [cec, ep] = co_await asio::async_connect(s, endpoints, asio::as_tuple(asio::use_awaitable));
  (void)ep;
  if (cec) co_return fail(cec.message());
  s.set_option(asio::ip::tcp::no_delay(true), ec);
  co_return std::move(s);
}

}  // namespace rivelka::conn
