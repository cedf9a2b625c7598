#include "internal/protocols/rtmp/conn_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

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

// Reads under a deadline that the peer meets all succeed, the deadline moving
// on with each; a deadline taken away while a read is pending no longer
// bounds it (the read outlives the old deadline and gets the peer's bytes);
// a read begun past its deadline fails at once; a read that the peer never
// answers fails with "i/o timeout" once its deadline has passed, and the
// connection is ended (the peer reads its end).
TEST(ConnStream, ReadDeadline) {
  asio::io_context io;
  Pair pair = Connect(io);
  auto& ours = pair.ours;
  auto& peer = pair.peer;
  using Clock = std::chrono::steady_clock;
  std::vector<std::string> results;
  size_t got = 0;
  Clock::time_point old{};

  // Takes the read's deadline away, then writes once the old one has
  // passed.
  auto late_writer = [&]() -> common::Task<void> {
    ours->SetReadDeadline(std::nullopt);
    asio::steady_timer t(co_await asio::this_coro::executor, old + std::chrono::milliseconds(100));
    co_await t.async_wait(asio::use_awaitable);
    asio::write(peer, asio::buffer("late", 4));
  };
  auto reader = [&]() -> common::Task<void> {
    std::array<uint8_t, 16> buf{};
    while (got < 60) {
      ours->SetReadDeadline(Clock::now() + std::chrono::seconds(30));
      auto n = co_await ours->ReadSome(buf);
      if (!n) {
        results.push_back(ErrorOf(n));
        co_return;
      }
      got += *n;
    }
    // Deadline set, then taken away while the read is pending.
    old = Clock::now() + std::chrono::milliseconds(50);
    ours->SetReadDeadline(old);
    asio::co_spawn(ours->GetExecutor(), late_writer(), asio::detached);
    auto late = co_await ours->ReadSome(buf);
    results.push_back(late ? std::string(reinterpret_cast<const char*>(buf.data()), *late) : ErrorOf(late));
    // Begun past its deadline.
    ours->SetReadDeadline(Clock::now() - std::chrono::milliseconds(1));
    auto past = co_await ours->ReadSome(buf);
    results.push_back(past ? "read" : ErrorOf(past));
    // The peer stays silent.
    ours->SetReadDeadline(Clock::now() + std::chrono::milliseconds(100));
    auto silent = co_await ours->ReadSome(buf);
    results.push_back(silent ? "read" : ErrorOf(silent));
  };
  auto writer = [&]() -> common::Task<void> {
    for (int i = 0; i < 20; ++i) {
      co_await asio::async_write(peer, asio::buffer("abc", 3), asio::use_awaitable);
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  };
  asio::co_spawn(ours->GetExecutor(), reader(), asio::detached);
  asio::co_spawn(io, writer(), asio::detached);
  io.run();

  EXPECT_EQ(got, 60u);
  EXPECT_EQ(results, (std::vector<std::string>{"late", "i/o timeout", "i/o timeout"}));
  std::vector<uint8_t> buf(1024);
  boost::system::error_code ec;
  while (!ec) peer.read_some(asio::buffer(buf), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

}  // namespace
}  // namespace velm::protocols::rtmp
