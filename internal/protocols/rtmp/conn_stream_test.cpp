#include "internal/protocols/rtmp/conn_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>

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
#include "common/url.hpp"
#include "rtmplib/client.hpp"
#include "rtmplib/message/read_writer.hpp"
#include "rtmplib/netconn/tcp_stream.hpp"
#include "rtmplib/server_conn.hpp"
#include "rtmplib/writer.hpp"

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

// A player waits for its peer's messages with no task of its own
// (Writer::StartReadPeer over a server connection on a ConnStream).
// Control messages, pings and commands, cut at every byte or all in one
// write, are taken as they come: pings answered in order, an
// acknowledgement sent once due, the wait going on after each. The wait
// ends once, OnDone having run before, when the peer leaves, when the
// connection is closed, or when a read deadline set meanwhile passes.
TEST(ConnStream, PlayerWaitsForItsPeerWithoutATask) {
  enum class End { PeerLeaves, Closed, Deadline };
  struct Case {
    const char* name;
    bool cut;  // one byte per write
    End end;
    // What ended the wait; for a close, whether it found the wait pending
    // or about to begin.
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"cut at every byte, the peer leaves", true, End::PeerLeaves, {"EOF"}},
      {"in one write, the peer leaves", false, End::PeerLeaves, {"EOF"}},
      {"cut at every byte, closed while waiting", true, End::Closed, {"Operation canceled", "EOF"}},
      {"in one write, a read deadline passes", false, End::Deadline, {"i/o timeout"}},
  };
  using namespace marvoth::message;
  // What the peer sends: a window (an acknowledgement falls due), pings,
  // the peer's acknowledgement, a command the player does not answer.
  const std::vector<Message> sent = {
      SetWindowAckSize{100},
      UserControlPingRequest{1234},
      Acknowledge{777},
      CommandAMF0{3, 0, "deleteStream", 5, marvoth::amf0::Data{marvoth::amf0::Null{}, 1.0}},
      UserControlPingRequest{5678},
      UserControlPingRequest{9012},
  };
  const std::vector<uint32_t> pongs_wanted = {1234, 5678, 9012};
  common::Bytes bytes;
  {
    Writer chunks;
    chunks.Initialize();
    for (const auto& m : sent) ASSERT_TRUE(chunks.Write(m));
    bytes = chunks.TakeOutput().Join();
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    const auto strand = asio::make_strand(io);
    tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acc.local_endpoint().port();
    std::unique_ptr<ConnStream> stream;
    std::unique_ptr<marvoth::ServerConn> server;
    marvoth::Writer w;
    std::vector<std::string> ends;
    int on_done = 0;
    bool done_before_end = false;
    std::vector<uint32_t> pongs;
    int acks = 0;
    marvoth::Client client;

    // Waits (polling) until `ready`, at most five seconds.
    const auto until = [](std::function<bool()> ready) -> common::Task<bool> {
      asio::steady_timer t(co_await asio::this_coro::executor);
      for (int i = 0; i < 1000 && !ready(); ++i) {
        t.expires_after(std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
      }
      co_return ready();
    };

    auto serve = [&]() -> common::Task<void> {
      auto sock = co_await acc.async_accept(asio::use_awaitable);
      sock.set_option(tcp::no_delay(true));
      stream = std::make_unique<ConnStream>(netconn::FromTCP(std::move(sock)), strand);
      server = std::make_unique<marvoth::ServerConn>(*stream);
      EXPECT_EQ(ErrorOf(co_await server->Initialize()), "");
      EXPECT_EQ(ErrorOf(co_await server->AcceptConn()), "");
      w.Conn = server.get();
      w.Tracks = {std::make_shared<marvoth::Track>(marvoth::Track{marvoth::codecs::H264{}})};
      w.OwnerReads = true;
      w.OnDone = [&] {
        ++on_done;
        done_before_end = ends.empty();
      };
      EXPECT_EQ(ErrorOf(co_await w.Initialize()), "");
      w.Deferred = true;
      w.StartReadPeer(strand, [&](common::Status st) { ends.push_back(ErrorOf(st)); });
    };

    auto peer = [&]() -> common::Task<void> {
      client.URL = *common::ParseURL("rtmp://127.0.0.1:" + std::to_string(port) + "/live/cam");
      // Without Nagle's wait, each byte leaves alone.
      client.DialContext =
          [&](std::string,
              std::string address) -> common::Task<common::Result<std::unique_ptr<marvoth::netconn::Stream>>> {
        auto sock = co_await marvoth::netconn::DialSocket(co_await asio::this_coro::executor, address);
        if (!sock) co_return common::Fail(sock.error());
        sock->set_option(tcp::no_delay(true));
        co_return std::make_unique<marvoth::netconn::TCPStream>(std::move(*sock));
      };
      common::Signal ctx;
      if (auto st = co_await client.Initialize(ctx); !st) {
        ADD_FAILURE() << st.error().String();
        co_return;
      }
      asio::co_spawn(
          io,
          [&]() -> common::Task<void> {
            while (true) {
              auto m = co_await client.Read();
              if (!m) co_return;
              if (const auto* p = std::get_if<UserControlPingResponse>(&*m)) pongs.push_back(p->ServerTime);
              if (std::holds_alternative<Acknowledge>(*m)) ++acks;
            }
          },
          asio::detached);

      auto* out = client.NetConn();
      if (c.cut) {
        asio::steady_timer t(co_await asio::this_coro::executor);
        for (const uint8_t b : bytes) {
          EXPECT_EQ(ErrorOf(co_await marvoth::netconn::WriteOne(*out, common::ByteView(&b, 1))), "");
          t.expires_after(std::chrono::microseconds(300));
          co_await t.async_wait(asio::use_awaitable);
        }
      } else {
        EXPECT_EQ(ErrorOf(co_await marvoth::netconn::WriteOne(*out, bytes)), "");
      }
      EXPECT_TRUE(co_await until([&] { return pongs.size() >= pongs_wanted.size() && acks >= 1; }));
      EXPECT_TRUE(ends.empty()) << ends.front();

      switch (c.end) {
        case End::PeerLeaves: client.Close(); break;
        case End::Closed: stream->Close(); break;
        case End::Deadline:
          asio::post(strand, [&] {
            stream->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
          });
          break;
      }
      EXPECT_TRUE(co_await until([&] { return !ends.empty(); }));
      client.Close();
      stream->Close();
      acc.close();
    };

    asio::co_spawn(strand, serve(), asio::detached);
    asio::co_spawn(io, peer(), asio::detached);
    io.run();

    EXPECT_EQ(pongs, pongs_wanted);
    EXPECT_GE(acks, 1);
    ASSERT_EQ(ends.size(), 1U);
    EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), ends[0]), c.errors.end()) << ends[0];
    EXPECT_EQ(on_done, 1);
    EXPECT_TRUE(done_before_end);
    EXPECT_TRUE(w.Done());
  }
}

}  // namespace
}  // namespace velm::protocols::rtmp
