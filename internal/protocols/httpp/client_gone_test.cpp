/*
 * Checks that ClientGone ends a handler's long wait when the client closes or the server shuts
 * down, and that a wait which ends by itself leaves the connection usable. The fixture's handler
 * runs on the server's runtime and reports to the test thread through two promises: one when it
 * has been entered, one with the side that won. The tests speak raw HTTP over blocking sockets, so
 * they decide when bytes are sent and when the connection ends.
 */
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <future>

#include "common/runtime.hpp"
#include "common/sync.hpp"
#include "internal/protocols/httpp/httpp.hpp"

namespace velm::protocols::httpp {
namespace {

using namespace std::chrono_literals;
namespace asio = common::asio;

// A handler that waits for its client to go away, or for a minute, and
// says which came first.
class ClientGoneTest : public ::testing::Test {
 protected:
  common::Runtime rt_{2};
  Server s_;
  // A promise can be set only once, so a test may send one request at most to a path other than
  // "/quick".
  std::promise<void> entered_;
  std::promise<std::string> ended_;

  void Start() {
    s_.Runtime = &rt_;
    s_.Address = "127.0.0.1:0";
    s_.ReadTimeout = 10s;
    s_.WriteTimeout = 10s;
    // Short, because the waiting handler ends only when Close gives up its grace and closes the
    // connection.
    s_.ShutdownTimeout = 50ms;
    s_.Handler = [this](ResponseWriter& w, Request& r) -> common::Task<void> {
      using namespace boost::asio::experimental::awaitable_operators;
      if (r.URL.Path == "/quick") {
        co_await w.Respond(200, "text/plain", "quick");
        co_return;
      }
      entered_.set_value();
      asio::steady_timer minute(co_await asio::this_coro::executor, 60s);
      // Index 0 is the left operand, ClientGone. The operator cancels the side that lost and
      // resumes only after that side has ended.
      auto which = co_await (ClientGone(r) || minute.async_wait(asio::use_awaitable));
      ended_.set_value(which.index() == 0 ? "gone" : "timer");
      co_await w.Respond(200, "text/plain", "late");
    };
    ASSERT_TRUE(s_.Initialize());
  }

  asio::ip::tcp::endpoint Endpoint() const {
    const auto addr = s_.ListenAddress();
    return {asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)))};
  }
};

TEST_F(ClientGoneTest, AClientThatClosesEndsTheWait) {
  Start();
  asio::io_context ioc;
  asio::ip::tcp::socket sock(ioc);
  sock.connect(Endpoint());
  asio::write(sock, asio::buffer(std::string("GET /poll HTTP/1.1\r\nHost: x\r\n\r\n")));
  // The handler must be running before the socket closes, or the test would not show that a wait
  // was ended.
  entered_.get_future().wait();
  sock.close();
  EXPECT_EQ(ended_.get_future().get(), "gone");
  s_.Close();
}

TEST_F(ClientGoneTest, TheServersCloseEndsTheWaitAfterItsGrace) {
  Start();
  asio::io_context ioc;
  asio::ip::tcp::socket sock(ioc);
  sock.connect(Endpoint());
  // A pipelined request after the waiting one: the watch takes its bytes
  // and then waits for the server's close.
  asio::write(sock, asio::buffer(std::string("GET /poll HTTP/1.1\r\nHost: x\r\n\r\n")));
  entered_.get_future().wait();
  asio::write(sock, asio::buffer(std::string("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n")));
  auto ended = ended_.get_future();
  // The bytes of the second request must not count as the client leaving, so the wait is still on
  // after 100 ms.
  EXPECT_EQ(ended.wait_for(100ms), std::future_status::timeout);
  s_.Close();  // would wait a minute for the handler otherwise
  EXPECT_EQ(ended.get(), "gone");
}

TEST_F(ClientGoneTest, KeepAliveGoesOnAfterAWaitThatEndedByItself) {
  // The watch's read is cancelled when the handler's own wait wins; the
  // connection then serves the next request.
  s_.Runtime = &rt_;
  s_.Address = "127.0.0.1:0";
  s_.ReadTimeout = 10s;
  s_.WriteTimeout = 10s;
  // This handler runs once per request, so it leaves the fixture's one-shot promises alone and
  // puts the outcome in the body.
  s_.Handler = [](ResponseWriter& w, Request& r) -> common::Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    asio::steady_timer soon(co_await asio::this_coro::executor, 20ms);
    auto which = co_await (ClientGone(r) || soon.async_wait(asio::use_awaitable));
    co_await w.Respond(200, "text/plain", which.index() == 0 ? "gone" : "timer");
  };
  ASSERT_TRUE(s_.Initialize());
  asio::io_context ioc;
  asio::ip::tcp::socket sock(ioc);
  sock.connect(Endpoint());
  // The rounds share one socket: the second and third fail if the cancelled read of the round
  // before harmed the connection.
  for (int i = 0; i < 3; ++i) {
    asio::write(sock, asio::buffer(std::string("GET /a HTTP/1.1\r\nHost: x\r\n\r\n")));
    std::string got;
    // The connection stays open, so the end of the answer is known by its body and not by the end
    // of the stream.
    while (!got.ends_with("timer")) {
      char buf[512];
      const size_t n = sock.read_some(asio::buffer(buf));
      got.append(buf, n);
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  }
  s_.Close();
}

}  // namespace
}  // namespace velm::protocols::httpp
