// What the TCP listener sets on the connections it accepts.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "internal/netconn/conn.hpp"

namespace velm::netconn {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

common::Task<void> AcceptInto(Listener* l, std::optional<common::Result<std::unique_ptr<Conn>>>* out) {
  out->emplace(co_await l->Accept());
}

// The descriptor of this process's TCP socket from `local` to `peer`; -1
// when there is none.
int SocketBetween(const tcp::endpoint& local, const tcp::endpoint& peer) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_in a{};
    sockaddr_in b{};
    socklen_t la = sizeof(a);
    socklen_t lb = sizeof(b);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &la) != 0 || a.sin_family != AF_INET) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&b), &lb) != 0 || b.sin_family != AF_INET) continue;
    if (ntohs(a.sin_port) == local.port() && ntohs(b.sin_port) == peer.port()) return fd;
  }
  return -1;
}

TEST(ListenTCP, AcceptedConnectionsWriteWithoutNagleDelay) {
  asio::io_context ctx;
  auto l = ListenTCP(ctx.get_executor(), "tcp4", "127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().Message();
  const auto addr = (*l)->Addr();
  ASSERT_TRUE(addr.has_value());

  tcp::socket client(ctx);
  client.connect(*addr);
  std::optional<common::Result<std::unique_ptr<Conn>>> accepted;
  asio::co_spawn(ctx, AcceptInto(l->get(), &accepted), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ctx.run();
  ASSERT_TRUE(accepted.has_value());
  ASSERT_TRUE(*accepted) << accepted->error().Message();

  const int fd = SocketBetween(*addr, client.local_endpoint());
  ASSERT_GE(fd, 0) << "the accepted socket is not found";
  int on = 0;
  socklen_t len = sizeof(on);
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
  EXPECT_NE(on, 0);
  (**accepted)->Close();
}

}  // namespace
}  // namespace velm::netconn
