// Dialing a TCP socket by "host:port", and the error mapping of streams.
#include "rtsplib/conn/tcp_stream_driver.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace rivelka::conn {
namespace {

namespace asio = boost::asio;

// Stores the result through `out`, which must outlive the coroutine; Dial keeps it on its stack
// until run() returns.
common::Task<void> DialInto(asio::any_io_executor ex, std::string address,
                            std::optional<common::Result<asio::ip::tcp::socket>>* out) {
  out->emplace(co_await DialTCPSocket(std::move(ex), std::move(address)));
}

// Runs DialTCPSocket on a context of its own to the end.
common::Result<asio::ip::tcp::socket> Dial(asio::io_context& ctx, const std::string& address) {
  std::optional<common::Result<asio::ip::tcp::socket>> out;
  // An exception that escapes the coroutine is rethrown here and so leaves through ctx.run(),
  // instead of being dropped.
  asio::co_spawn(ctx, DialInto(ctx.get_executor(), address, &out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  // The cases share one context, and run() leaves it stopped once it is out of work; without the
  // restart the next run() would return at once and `out` would stay empty.
  ctx.restart();
  ctx.run();
  EXPECT_TRUE(out.has_value()) << address;
  // EXPECT_TRUE does not end the function, so this return keeps the empty optional from being
  // dereferenced.
  if (!out) return common::Fail(common::Error("not run"));
  return std::move(*out);
}

TEST(DialTCPSocket, ConnectsOrSaysWhyNot) {
  asio::io_context ctx;
  // Port 0 lets the system pick a free one. Nothing calls accept: the listening socket's backlog
  // is enough for a connect to complete.
  asio::ip::tcp::acceptor open(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string port = std::to_string(open.local_endpoint().port());
  struct Case {
    std::string address;
    std::string err;  // empty: connected
  };
  // The bad ports cover a letter, a sign, the first value past the range and a number far longer
  // than 16 bits. The last case fails earlier, in the address split, so its text has no "dial tcp"
  // prefix.
  const std::vector<Case> cases = {
      {"127.0.0.1:" + port, ""},
      {"127.0.0.1:x" + port, "dial tcp 127.0.0.1:x" + port + ": invalid port"},
      {"127.0.0.1:65536", "dial tcp 127.0.0.1:65536: invalid port"},
      {"127.0.0.1:99999999999", "dial tcp 127.0.0.1:99999999999: invalid port"},
      {"127.0.0.1:-1", "dial tcp 127.0.0.1:-1: invalid port"},
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
  };
  for (const auto& c : cases) {
    auto s = Dial(ctx, c.address);
    if (c.err.empty()) {
      ASSERT_TRUE(s) << c.address << ": " << s.error().Message();
      boost::system::error_code ec;
      EXPECT_EQ(s->remote_endpoint(ec).port(), open.local_endpoint().port());
      asio::ip::tcp::no_delay nd;
      s->get_option(nd, ec);
      EXPECT_TRUE(nd.value()) << "Nagle's algorithm is off";
    } else {
      ASSERT_FALSE(s) << c.address;
      EXPECT_EQ(s.error().Message(), c.err);
    }
  }
}

TEST(MapStreamError, ClosedWinsThenEndOfStream) {
  EXPECT_TRUE(MapStreamError(asio::error::connection_reset, true).Is(ErrClosed));
  EXPECT_TRUE(MapStreamError(asio::error::eof, true).Is(ErrClosed));
  EXPECT_TRUE(MapStreamError(asio::error::eof, false).Is(common::ErrEOF));
  // An error that is neither a close nor an end of stream keeps only its message text.
  const auto other = MapStreamError(asio::error::connection_reset, false);
  EXPECT_FALSE(other.Is(ErrClosed));
  EXPECT_FALSE(other.Is(common::ErrEOF));
  EXPECT_EQ(other.Message(), boost::system::error_code(asio::error::connection_reset).message());
}

}  // namespace
}  // namespace rivelka::conn
