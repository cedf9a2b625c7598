// Helpers of the library server's tests (included by *_test.cpp files only).
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "common/asio.hpp"
#include "common/io.hpp"
#include "common/runtime.hpp"
#include "common/sync.hpp"
#include "rtsplib/base/parser.hpp"
#include "rtsplib/conn/conn.hpp"
#include "rtsplib/format/g711.hpp"
#include "rtsplib/server/conn.hpp"
#include "rtsplib/server/engine_test_util.hpp"
#include "rtsplib/server/server.hpp"

namespace rivelka::detail {

// What the tests change inside a server.
struct ServerTestAccess {
  static void SetTimeNow(Server& s, std::function<std::chrono::system_clock::time_point()> f) {
    s.time_now_ = std::move(f);
  }
  static void SetClock(Server& s, common::Clock& c) { s.clock_ = &c; }
  static void SetTunnel(ServerConn& c, Tunnel t) { c.tunnel_ = t; }
  static void SetLog(Server& s, std::function<void(std::string_view)> f) { s.log_ = std::move(f); }
  static void SetCheckStreamPeriod(Server& s, std::chrono::nanoseconds d) { s.check_stream_period_ = d; }
  static void SetReportPeriods(Server& s, std::chrono::nanoseconds d) {
    s.sender_report_period_ = d;
    s.receiver_report_period_ = d;
  }
};

}  // namespace rivelka::detail

namespace rivelka::testing {

namespace asio = common::asio;

// Runs a task on `ex` and waits for its result (from the test thread).
template <typename T>
T RunTask(const common::Strand& ex, std::function<common::Task<T>()> make) {
  std::promise<T> p;
  auto f = p.get_future();
  asio::co_spawn(ex, std::move(make), [&p](std::exception_ptr e, T v) {
    if (e) {
      p.set_exception(e);
      return;
    }
    p.set_value(std::move(v));
  });
  return f.get();
}

// G.711 mu-law, 8 kHz, mono (payload type 0).
inline std::shared_ptr<format::G711> PCMU() {
  auto f = std::make_shared<format::G711>();
  f->MULaw = true;
  f->SampleRate = 8000;
  f->ChannelCount = 1;
  return f;
}

// A request read from its text.
inline base::Request ParseRequest(std::string_view text) {
  base::RequestParser p;
  size_t used = 0;
  auto done = p.Parse(common::AsBytes(text), used);
  if (!done || !*done) throw std::runtime_error("bad request text in test");
  return p.Take();
}

// A blocking RTSP client over a loopback TCP connection, for the tests.
class TestClient : public common::Reader, public common::Writer {
 public:
  // Connects at once unless `defer`: then the socket is only opened, and
  // Connect connects it (without needing a new file descriptor).
  explicit TestClient(int port, bool defer = false) : socket_(context_), port_(port) {
    socket_.open(asio::ip::tcp::v4());
    conn_ = std::make_unique<conn::Conn>(*this, *this);
    if (!defer) Connect();
  }

  void Connect() { socket_.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port_)}); }

  void Send(std::string_view text) { asio::write(socket_, asio::buffer(text.data(), text.size())); }

  // The next message; an error when the server closed the connection.
  common::Result<conn::Message> Read() { return conn_->Read(); }
  common::Result<base::Response> ReadResponse() { return conn_->ReadResponse(); }

  // Sends a request and reads its response.
  common::Result<base::Response> Do(std::string_view text) {
    Send(text);
    return ReadResponse();
  }

  // Whether the server closed the connection (reads until the end).
  bool Closed() {
    uint8_t b[256];
    boost::system::error_code ec;
    while (true) {
      socket_.read_some(asio::buffer(b), ec);
      if (ec) return true;
    }
  }

  [[nodiscard]] common::Result<size_t> Read(std::span<uint8_t> buf) override {
    boost::system::error_code ec;
    const size_t n = socket_.read_some(asio::buffer(buf.data(), buf.size()), ec);
    if (ec == asio::error::eof) return common::Fail(common::ErrEOF);
    if (ec) return common::Fail(ec.message());
    return n;
  }
  [[nodiscard]] common::Status Write(common::ByteView data) override {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(data.data(), data.size()), ec);
    if (ec) return common::Fail(ec.message());
    return common::Ok();
  }

  asio::ip::tcp::socket& Socket() { return socket_; }

 private:
  asio::io_context context_;
  asio::ip::tcp::socket socket_;
  int port_;
  std::unique_ptr<conn::Conn> conn_;
};

// An even port P such that UDP ports P and P+1 are free on loopback now.
inline int FreeUDPPair() {
  asio::io_context ctx;
  for (int i = 0; i < 100; ++i) {
    asio::ip::udp::socket a(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    const int port = a.local_endpoint().port();
    if (port % 2 != 0 || port > 65000) continue;
    boost::system::error_code ec;
    asio::ip::udp::socket b(ctx);
    b.open(asio::ip::udp::v4());
    b.bind({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port + 1)}, ec);
    if (!ec) return port;
  }
  throw std::runtime_error("no free pair of UDP ports");
}

// The port of a started server's TCP listener.
inline int PortOf(const Server& s) { return s.NetListener()->Addr().port(); }

// A connection without socket between a test, its peer, and the server:
// every piece the test sends is what one read of the server returns (so a
// message cut into pieces arrives cut so, however busy the machine), and
// what the server writes waits for the test to read it. The test side is
// blocking; the server's side is the connection a PipeListener accepts.
class Pipe : public common::Reader {
  struct State {
    common::WaiterList waiters;
    // Guarded by the waiter list's lock.
    std::deque<std::string> in;
    bool reading = false;
    bool peer_closed = false;
    bool closed = false;
    std::string out;
  };

 public:
  Pipe() : state_(std::make_shared<State>()) {}

  // ---- The peer's side ----

  void Send(std::string piece) {
    state_->waiters.Update([&] { state_->in.push_back(std::move(piece)); });
  }
  // The peer closes its side: the server reads the end of the stream.
  void Hangup() {
    state_->waiters.Update([&] { state_->peer_closed = true; });
  }
  // Waits until the server reads with nothing left to read.
  void WaitReading() {
    state_->waiters.WaitBlockingUntil([s = state_.get()] { return s->reading && s->in.empty(); });
  }
  // What the server wrote, as messages; an error once the server closed
  // the connection and everything was read.
  common::Result<conn::Message> Read() { return conn_.Read(); }
  common::Result<base::Response> ReadResponse() { return conn_.ReadResponse(); }
  common::Result<base::Response> Do(std::string text) {
    Send(std::move(text));
    return ReadResponse();
  }
  // Waits until the server closed the connection.
  void WaitClosed() {
    state_->waiters.WaitBlockingUntil([s = state_.get()] { return s->closed; });
  }

  [[nodiscard]] common::Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = 0;
    bool end = false;
    state_->waiters.WaitBlockingUntil([s = state_.get()] { return s->closed || !s->out.empty(); });
    state_->waiters.Update([&] {
      n = std::min(buf.size(), state_->out.size());
      std::copy_n(state_->out.begin(), n, buf.begin());
      state_->out.erase(0, n);
      end = n == 0 && state_->closed;
    });
    if (end) return common::Fail(common::ErrEOF);
    return n;
  }

  // ---- The server's side ----

  class ServerEnd final : public conn::NetConn {
   public:
    ServerEnd(std::shared_ptr<State> st, conn::TCPEndpoint remote) : state_(std::move(st)), remote_(remote) {}
    ~ServerEnd() override { Close(); }

    common::Task<common::Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
      auto* s = state_.get();
      s->waiters.Update([s] { s->reading = true; });
      auto ready = [s] { return s->closed || s->peer_closed || !s->in.empty(); };
      co_await s->waiters.WaitUntil(ready);
      common::Result<size_t> got = common::Fail(common::ErrEOF);
      s->waiters.Update([&] {
        s->reading = false;
        if (s->closed) {
          got = common::Fail(conn::ErrClosed);
        } else if (!s->in.empty()) {
          auto& piece = s->in.front();
          const size_t n = std::min(buf.size(), piece.size());
          std::copy_n(piece.begin(), n, buf.begin());
          piece.erase(0, n);
          if (piece.empty()) s->in.pop_front();
          got = n;
        }
      });
      co_return got;
    }
    common::Task<common::Status> Write(std::span<const common::ByteView> bufs) override {
      bool closed = false;
      state_->waiters.Update([&] {
        closed = state_->closed;
        if (!closed) {
          for (const auto& b : bufs) state_->out.append(reinterpret_cast<const char*>(b.data()), b.size());
        }
      });
      if (closed) co_return common::Fail(conn::ErrClosed);
      co_return common::Ok();
    }
    void Close() override {
      state_->waiters.Update([s = state_.get()] { s->closed = true; });
    }
    conn::TCPEndpoint RemoteAddr() const override { return remote_; }
    conn::TCPEndpoint LocalAddr() const override { return {asio::ip::make_address("127.0.0.1"), 8554}; }

   private:
    std::shared_ptr<State> state_;
    conn::TCPEndpoint remote_;
  };

  // The server's side of the connection, from this peer address.
  std::unique_ptr<conn::NetConn> ServerSide(conn::TCPEndpoint remote = {asio::ip::make_address("127.0.0.1"), 40000}) {
    return std::make_unique<ServerEnd>(state_, remote);
  }

 private:
  std::shared_ptr<State> state_;
  conn::Conn conn_{*this, null_writer_};
  struct NullWriter : common::Writer {
    [[nodiscard]] common::Status Write(common::ByteView) override { return common::Ok(); }
  } null_writer_;
};

// A listener without socket: accepts the server's sides of the pipes handed
// to it. Its Listen function goes into Server::Listen.
class PipeListener {
 public:
  PipeListener() : state_(std::make_shared<State>()) {}

  void Accept(std::unique_ptr<conn::NetConn> nc) {
    state_->waiters.Update([&] { state_->queue.push_back(std::move(nc)); });
  }

  conn::ListenFunc Listen() {
    return [st = state_](std::string_view, std::string_view) -> common::Result<std::unique_ptr<conn::Listener>> {
      return std::unique_ptr<conn::Listener>(std::make_unique<Impl>(st));
    };
  }

 private:
  struct State {
    common::WaiterList waiters;
    std::deque<std::unique_ptr<conn::NetConn>> queue;  // guarded by the list's lock
    bool closed = false;
  };
  class Impl final : public conn::Listener {
   public:
    explicit Impl(std::shared_ptr<State> st) : st_(std::move(st)) {}
    common::Task<common::Result<std::unique_ptr<conn::NetConn>>> Accept() override {
      auto* s = st_.get();
      auto ready = [s] { return s->closed || !s->queue.empty(); };
      co_await s->waiters.WaitUntil(ready);
      std::unique_ptr<conn::NetConn> nc;
      s->waiters.Update([&] {
        if (!s->closed && !s->queue.empty()) {
          nc = std::move(s->queue.front());
          s->queue.pop_front();
        }
      });
      if (!nc) co_return common::Fail(conn::ErrClosed);
      co_return nc;
    }
    void Close() override {
      st_->waiters.Update([s = st_.get()] { s->closed = true; });
    }
    conn::TCPEndpoint Addr() const override { return {asio::ip::make_address("127.0.0.1"), 8554}; }

   private:
    std::shared_ptr<State> st_;
  };
  std::shared_ptr<State> state_;
};

}  // namespace rivelka::testing
