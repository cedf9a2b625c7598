#include "rtmplib/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include "common/format.hpp"
#include "common/test_util.hpp"
#include "rtmplib/netconn/pipe.hpp"
#include "rtmplib/server_conn.hpp"
#include "rtmplib/test_support.hpp"

namespace marvoth {
namespace {

using common::testing::ErrorOf;
namespace asio = boost::asio;

struct Seen {
  int connections = 0;
  std::string app;
  std::string tcUrl;
  std::string url;
  bool publish = false;
};

// A server of ServerConn: every connection checks the credentials (when a
// user is given) and accepts or rejects the action.
common::Task<void> Serve(asio::ip::tcp::acceptor& acc, int count, std::string user, std::string pass, bool reject,
                         Seen& seen) {
  for (int i = 0; i < count; ++i) {
    auto sock = co_await acc.async_accept(asio::use_awaitable);
    ++seen.connections;
    netconn::TCPStream s(std::move(sock));
    ServerConn c(s);
    if (!co_await c.Initialize()) continue;
    seen.app = c.App();
    seen.tcUrl = c.TCURL();
    common::Status ok = common::Ok();
    if (user.empty()) {
      ok = co_await c.AcceptConn();
    } else {
      ok = co_await c.AcceptConnIfCredentialsMatch(user, pass);
    }
    if (!ok) continue;
    seen.url = c.URL.String();
    seen.publish = c.Publish;
    if (reject) {
      (void)co_await c.RejectAction();
    } else {
      (void)co_await c.AcceptAction();
    }
    while (co_await c.Read()) {
    }
    co_return;
  }
}

struct Result {
  std::string err;
  Seen seen;
};

Result Connect(const std::string& urlFormat, bool publish, int serverConnections, std::string user = "",
               std::string pass = "", bool reject = false) {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  const int port = acc.local_endpoint().port();
  Result res;
  common::Signal ctx;
  testing::RunTasks(io, {
                            [&]() -> common::Task<void> {
                              co_await Serve(acc, serverConnections, user, pass, reject, res.seen);
                            },
                            [&]() -> common::Task<void> {
                              Client c;
                              c.URL = *common::ParseURL(common::Sprintf(urlFormat.c_str(), port));
                              c.Publish = publish;
                              auto ok = co_await c.Initialize(ctx);
                              res.err = ok ? "" : ok.error().String();
                              c.Close();
                              acc.close();
                            },
                        });
  return res;
}

TEST(Client, URLSplit) {
  auto r = Connect("rtmp://127.0.0.1:%d/live2#abcd", true, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.seen.app, "live2");
  EXPECT_EQ(r.seen.tcUrl.substr(r.seen.tcUrl.size() - 6), "/live2");
  EXPECT_EQ(r.seen.url.substr(r.seen.url.size() - 11), "/live2/abcd");
  EXPECT_TRUE(r.seen.publish);

  r = Connect("rtmp://127.0.0.1:%d/live/cam", false, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.seen.app, "live/cam");
  EXPECT_FALSE(r.seen.publish);
}

TEST(Client, AdobeAuthentication) {
  // Three connections: plain, user announced, challenge answered.
  auto r = Connect("rtmp://u:p@127.0.0.1:%d/app#key", true, 3, "u", "p");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.seen.connections, 3);
  // A wrong password: the third connection is refused.
  r = Connect("rtmp://u:wrong@127.0.0.1:%d/app#key", true, 3, "u", "p");
  EXPECT_EQ(r.err.rfind("bad result: &{3 0 _error 1 [<nil> [{level error} {code NetConnection.Connect.Rejected} "
                        "{description authmod=adobe ?reason=authfailed}]]}",
                        0),
            0u)
      << r.err;
  EXPECT_EQ(r.seen.connections, 3);
  // No user information: one connection.
  r = Connect("rtmp://127.0.0.1:%d/app#key", true, 1, "u", "p");
  EXPECT_EQ(r.err, "credentials are required");
  EXPECT_EQ(r.seen.connections, 1);
}

TEST(Client, Refusals) {
  auto r = Connect("rtmp://127.0.0.1:%d/app#key", true, 1, "", "", true);
  EXPECT_EQ(r.err,
            "bad result: &{5 16777216 onStatus 5 [<nil> [{level error} {code NetStream.Publish.Unauthorized} "
            "{description authentication failed}]]}");
  // A scheme of web pages: nothing is dialled.
  Client c;
  c.URL = *common::ParseURL("http://127.0.0.1:1/app");
  common::Signal ctx;
  common::Status ok = common::Ok();
  asio::io_context io;
  testing::RunTasks(io, {[&]() -> common::Task<void> { ok = co_await c.Initialize(ctx); }});
  EXPECT_EQ(ErrorOf(ok), "unsupported scheme: http");
  EXPECT_EQ(c.NetConn(), nullptr);
}

// A server that accepts and never answers: the end of the context ends
// Initialize and closes the client's socket.
TEST(Client, ContextEndsTheSetup) {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  const int port = acc.local_endpoint().port();
  common::Signal ctx;
  common::Status result = common::Ok();
  boost::system::error_code serverRead;
  Client c;
  testing::RunTasks(io, {
                            [&]() -> common::Task<void> {
                              auto sock = co_await acc.async_accept(asio::use_awaitable);
                              // Take the client's C0 and C1, answer nothing,
                              // end the client's context.
                              std::vector<uint8_t> buf(1537);
                              auto [ec, n] = co_await asio::async_read(sock, asio::buffer(buf),
                                                                       asio::as_tuple(asio::use_awaitable));
                              EXPECT_FALSE(ec);
                              ctx.Set();
                              auto [ec2, n2] = co_await sock.async_read_some(asio::buffer(buf),
                                                                              asio::as_tuple(asio::use_awaitable));
                              serverRead = ec2;
                            },
                            [&]() -> common::Task<void> {
                              c.URL = *common::ParseURL(common::Sprintf("rtmp://127.0.0.1:%d/app#key", port));
                              result = co_await c.Initialize(ctx);
                            },
                        });
  EXPECT_FALSE(result);
  EXPECT_EQ(serverRead, asio::error::eof);  // the client's socket was closed
  EXPECT_EQ(c.NetConn(), nullptr);
}

// A caller's dialer gives the stream the client runs over (here one end of
// an in-memory pipe, a server connection on the other); for "rtmps" such a
// stream needs the caller's TLS dialer too; a dial that does not end is
// ended by the context.
TEST(Client, CallersDialer) {
  asio::io_context io;
  auto [client_end, server_end] = netconn::MakePipe(io.get_executor());
  Seen seen;
  common::Status result = common::Fail("not run");
  std::string dialled;
  testing::RunTasks(io, {
                            [&, &server_end = server_end]() -> common::Task<void> {
                              ServerConn sc(*server_end);
                              if (!co_await sc.Initialize()) co_return;
                              seen.app = sc.App();
                              if (!co_await sc.AcceptConn()) co_return;
                              seen.publish = sc.Publish;
                              (void)co_await sc.AcceptAction();
                            },
                            [&, &client_end = client_end]() -> common::Task<void> {
                              Client c;
                              c.URL = *common::ParseURL("rtmp://example.invalid/live#key");
                              c.Publish = true;
                              c.DialContext = [&](std::string, std::string address)
                                  -> common::Task<common::Result<std::unique_ptr<netconn::Stream>>> {
                                dialled = address;
                                co_return std::move(client_end);
                              };
                              common::Signal ctx;
                              result = co_await c.Initialize(ctx);
                              c.Close();
                            },
                        });
  EXPECT_TRUE(result) << ErrorOf(result);
  EXPECT_EQ(dialled, "example.invalid:1935");
  EXPECT_EQ(seen.app, "live");
  EXPECT_TRUE(seen.publish);

  // rtmps over a stream that is not a TCP socket, without a TLS dialer.
  auto [a, b] = netconn::MakePipe(io.get_executor());
  Client c;
  c.URL = *common::ParseURL("rtmps://example.invalid/live#key");
  c.DialContext = [&a = a](std::string, std::string) -> common::Task<common::Result<std::unique_ptr<netconn::Stream>>> {
    co_return std::move(a);
  };
  common::Signal ctx;
  io.restart();
  testing::RunTasks(io, {[&]() -> common::Task<void> { result = co_await c.Initialize(ctx); }});
  EXPECT_EQ(ErrorOf(result), "rtmps over a custom dialer needs DialTLSContext");

  // A dial that never ends: the context ends it.
  Client never;
  never.URL = *common::ParseURL("rtmp://example.invalid/live#key");
  common::Signal hang;
  never.DialContext = [&hang](std::string, std::string) -> common::Task<common::Result<std::unique_ptr<netconn::Stream>>> {
    co_await hang.Wait();
    co_return common::Fail("unreachable");
  };
  common::Signal ctx2;
  io.restart();
  testing::RunTasks(io, {[&]() -> common::Task<void> { result = co_await never.Initialize(ctx2); },
                         [&]() -> common::Task<void> {
                           ctx2.Set();
                           co_return;
                         }});
  EXPECT_EQ(ErrorOf(result), "terminated");
  EXPECT_EQ(never.NetConn(), nullptr);
}

}  // namespace
}  // namespace marvoth
