#include "internal/protocols/rtmp/conn_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>

#include "common/sync.hpp"
#include "common/test_util.hpp"
#include "rtmplib/netconn/tcp_stream.hpp"

namespace velm::protocols::rtmp {
namespace {

namespace asio = boost::asio;
using common::testing::ErrorOf;
using tcp = asio::ip::tcp;

struct Pair {
  std::unique_ptr<ConnStream> ours;
  tcp::socket peer;
};

Pair Connect(asio::io_context& io) {
  tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(io);
  client.connect(acc.local_endpoint());
  tcp::socket accepted = acc.accept();
  auto strand = asio::make_strand(io);
  return {std::make_unique<ConnStream>(netconn::FromTCP(std::move(client)), strand), std::move(accepted)};
}

// Writes under a deadline that the peer keeps up with all succeed, the
// deadline moving on with each; a write that the peer never takes fails
// with "i/o timeout" once its deadline has passed, and the connection is
// ended (the peer reads its end).
TEST(ConnStream, WriteDeadline) {
  asio::io_context io;
  Pair pair = Connect(io);
  auto& ours = pair.ours;
  auto& peer = pair.peer;
  const common::Bytes chunk(64 * 1024, 0x42);
  size_t peer_read = 0;
  std::vector<std::string> results;
  common::Signal writes_done;

  auto writer = [&]() -> common::Task<void> {
    for (int i = 0; i < 50; ++i) {
      ours->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
      const common::ByteView v(chunk);
      auto st = co_await ours->WriteAll(std::span<const common::ByteView>(&v, 1));
      if (!st) results.push_back(ErrorOf(st));
    }
    writes_done.Set();
    // The peer reads no more: the socket buffers fill, a write stays
    // pending until its deadline.
    ours->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    for (int i = 0; i < 10000; ++i) {
      const common::ByteView v(chunk);
      auto st = co_await ours->WriteAll(std::span<const common::ByteView>(&v, 1));
      if (!st) {
        results.push_back(ErrorOf(st));
        break;
      }
    }
  };
  auto reader = [&]() -> common::Task<void> {
    std::vector<uint8_t> buf(64 * 1024);
    while (peer_read < 50 * chunk.size()) {
      auto [ec, n] = co_await peer.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      peer_read += n;
    }
  };
  asio::co_spawn(ours->GetExecutor(), writer(), asio::detached);
  asio::co_spawn(io, reader(), asio::detached);
  io.run();

  EXPECT_TRUE(writes_done.IsSet());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], "i/o timeout");
  // The connection was ended: the peer reads what was sent, then its end.
  std::vector<uint8_t> buf(1 << 20);
  boost::system::error_code ec;
  while (!ec) peer.read_some(asio::buffer(buf), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

}  // namespace
}  // namespace velm::protocols::rtmp
