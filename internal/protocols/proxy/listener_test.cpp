/*
 * Runs the listener over real loopback sockets and checks what the owner of a connection sees: the
 * remote address, the data left after the header, and the error of a malformed one. The server
 * side runs as a coroutine on the runtime, while the test thread plays the client with blocking
 * calls and collects the result through a future. One test goes through the rule for trusted and
 * other peers, the second lets the wait for a header run out.
 */
#include "internal/protocols/proxy/listener.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "common/runtime.hpp"

namespace velm::protocols::proxy {
namespace {

namespace asio = common::asio;
using tcp = asio::ip::tcp;

// What the server side observed; the same type holds the expected values, in which `written` is
// left at 0 and not compared.
struct Seen {
  std::string start_error;
  std::string remote;
  std::string data;
  size_t written = 0;  // bytes of the answer that the connection took at once
};

const std::string answer = "bye";

// Accepts one connection, starts it and reads until the peer closes.
common::Task<Seen> ServeOne(Listener& ln) {
  Seen seen;
  auto conn = co_await ln.Accept();
  // A failed accept is reported in `start_error`, so it shows up as a mismatch in the test.
  if (!conn) co_return Seen{std::string(conn.error().Message()), "", ""};
  auto& c = **conn;
  if (auto st = co_await c.Start(); !st) {
    seen.start_error = st.error().Message();
    co_return seen;
  }
  // Read after `Start`, which is where an address from the header takes effect.
  seen.remote = netconn::EndpointString(*c.RemoteAddr());
  char buf[64];
  while (true) {
    auto [ec, n] = co_await c.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Appended before the error check, since a read may deliver its last bytes along with the
    // error. The loop ends with the end of stream that the client causes by shutting down its
    // sending side.
    seen.data.append(buf, n);
    if (ec) break;
  }
  // Written through the layer without a write operation, as to the socket.
  const common::ByteView bufs[] = {common::AsBytes(answer)};
  // The client has closed only its sending direction, so the answer can still reach it.
  seen.written = c.TryWrite(bufs);
  co_return seen;
}

TEST(Listener, PerConnectionRule) {
  struct Case {
    std::string name;
    std::string trusted;  // network of the trusted proxies
    std::string sent;
    Seen want;  // remote "self" stands for the client's own address
  };
  // The last two bytes of the first part are the length, 0x000C = 12, which is the size of the
  // second part. Both parts contain zero bytes and so need explicit lengths.
  const std::string v2 = std::string("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c", 16) +
                         std::string("\xC6\x33\x64\x04\xCB\x00\x71\x07\x13\x88\x21\x6A", 12);
  const std::vector<Case> cases = {
      {"trusted, version 1", "127.0.0.0/8", "PROXY TCP4 198.51.100.4 203.0.113.7 5000 8554\r\nhello",
       {"", "198.51.100.4:5000", "hello"}},
      {"trusted, version 2", "127.0.0.1", v2 + "hello", {"", "198.51.100.4:5000", "hello"}},
      {"trusted, IPv6 client", "127.0.0.1", "PROXY TCP6 2001:db8::7 ::1 6000 80\r\nhi", {"", "[2001:db8::7]:6000", "hi"}},
      {"trusted, no header", "127.0.0.1", "GET / HTTP/1.1\r\n\r\n", {"", "self", "GET / HTTP/1.1\r\n\r\n"}},
      {"untrusted, header removed", "10.0.0.0/8", "PROXY TCP4 198.51.100.4 203.0.113.7 5000 8554\r\nhello",
       {"", "self", "hello"}},
      {"trusted, malformed", "127.0.0.1", "PROXY TCP4 1.2.3.4\r\nhello",
       {"invalid PROXY protocol header: version 1 fields", "", ""}},
  };
  common::Runtime rt(2);
  for (const auto& c : cases) {
    // Port 0 lets the system choose a free port, which is read back below for the client.
    auto tcp_ln = netconn::ListenTCP(rt.Context().get_executor(), "tcp", "127.0.0.1:0");
    ASSERT_TRUE(tcp_ln) << tcp_ln.error().Message();
    const auto port = (*tcp_ln)->Addr()->port();
    Listener ln(std::move(*tcp_ln), conf::IPNetworks{*conf::IPNetwork::Parse(c.trusted)});
    // `ServeOne` holds `ln` by reference, so `ln` must live until `served.get()` has returned.
    auto served = asio::co_spawn(rt.MakeStrand(), ServeOne(ln), asio::use_future);

    // This context is never run: the client uses only blocking calls, which do not need it.
    asio::io_context client_ctx;
    tcp::socket client(client_ctx);
    client.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(client, asio::buffer(c.sent));
    // Without this the server's read loop would wait for more data and `served.get()` would not
    // return.
    client.shutdown(tcp::socket::shutdown_send);
    // The client's port is also chosen by the system, so the expected "self" address can be built
    // only once it is connected.
    const std::string self = "127.0.0.1:" + std::to_string(client.local_endpoint().port());

    const Seen got = served.get();
    EXPECT_EQ(got.start_error, c.want.start_error) << c.name;
    EXPECT_EQ(got.remote, c.want.remote == "self" ? self : c.want.remote) << c.name;
    EXPECT_EQ(got.data, c.want.data) << c.name;
    // After a malformed header `ServeOne` returns without answering, so there is nothing for the
    // client to read.
    if (c.want.start_error.empty()) {
      EXPECT_EQ(got.written, answer.size()) << c.name;
      std::string received(answer.size(), '\0');
      // Waits for all 3 bytes and throws if the stream ends earlier.
      asio::read(client, asio::buffer(received));
      EXPECT_EQ(received, answer) << c.name;
    }
    ln.Close();
  }
}

TEST(Listener, NothingInTimeMeansNoHeader) {
  common::Runtime rt(2);
  auto tcp_ln = netconn::ListenTCP(rt.Context().get_executor(), "tcp4", "127.0.0.1:0");
  ASSERT_TRUE(tcp_ln);
  const auto port = (*tcp_ln)->Addr()->port();
  Listener ln(std::move(*tcp_ln), conf::IPNetworks{*conf::IPNetwork::Parse("127.0.0.1")});
  // Must be set before `Accept`, which passes the value on to the connection.
  ln.HeaderTimeout = std::chrono::milliseconds(1);

  asio::io_context client_ctx;
  tcp::socket client(client_ctx);
  client.connect({asio::ip::make_address("127.0.0.1"), port});
  // The client speaks only after the server has given up waiting for a
  // header: the start ends without one, then the data arrives whole.
  auto started = asio::co_spawn(
      rt.MakeStrand(),
      [&]() -> common::Task<std::unique_ptr<netconn::Conn>> {
        auto conn = co_await ln.Accept();
        auto st = co_await (*conn)->Start();
        EXPECT_TRUE(st);
        // Handed out of the coroutine so that the same connection can be read after the client has
        // written.
        co_return std::move(*conn);
      },
      asio::use_future);
  // Returns only when `Start` has ended. Writing earlier could let the header arrive in time and
  // be removed.
  auto conn = started.get();
  // A valid header on purpose: once `Start` is over nothing is parsed any more, so even this must
  // come through as plain data.
  asio::write(client, asio::buffer(std::string("PROXY TCP4 1.2.3.4 1.2.3.5 1 2\r\n")));
  auto data = asio::co_spawn(
      rt.MakeStrand(),
      [&]() -> common::Task<std::string> {
        char buf[64];
        // A single read is expected to bring all 32 bytes. It also shows that the cancelled wait
        // left no error behind, which would have been returned here in place of the data.
        auto [ec, n] = co_await conn->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        co_return std::string(buf, n);
      },
      asio::use_future);
  EXPECT_EQ(data.get(), "PROXY TCP4 1.2.3.4 1.2.3.5 1 2\r\n");
  EXPECT_EQ(netconn::EndpointString(*conn->RemoteAddr()),
            "127.0.0.1:" + std::to_string(client.local_endpoint().port()));
  ln.Close();
}

}  // namespace
}  // namespace velm::protocols::proxy
