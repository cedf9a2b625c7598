// Helpers of the library server's tests (included by *_test.cpp files only).
#pragma once

#include <chrono>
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
#include "rtsplib/base/parser.hpp"
#include "rtsplib/conn/conn.hpp"
#include "rtsplib/format/g711.hpp"
#include "rtsplib/server.hpp"
#include "rtsplib/server_conn.hpp"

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

// The error text of a request's outcome ("" when it succeeded).
inline std::string ErrorText(const ServerConn::Outcome& o) { return o.Error ? std::string(o.Error->Message()) : ""; }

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

}  // namespace rivelka::testing
