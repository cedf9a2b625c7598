/*
 * Routes an RTSP client's sockets through the packet dumper. DialCaptured installs two stream
 * diallers and a UDP opener; both diallers start with DialTCP, which connects and wraps the
 * socket, and the TLS one then runs its handshake on top, so the capture lies beneath the
 * encryption. The finished connection goes to the library as a NetConnOf. Host and TLSConfig are
 * read once, when DialCaptured runs.
 */
#include "internal/protocols/rtsp/capture.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/format.hpp"
#include "internal/packetdumper/packetdumper.hpp"
#include "internal/protocols/udp/capture.hpp"
#include "internal/tls/conn.hpp"
#include "rtsplib/conn/tcp_stream_driver.hpp"

namespace velm::protocols::rtsp {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Owns the connection and adds closed_, which ReadSome, Write and TryWrite test first, so that
// after Close they fail without touching c_. The flag is a plain bool, so calls must not overlap
// on different threads.
class NetConnOf final : public rivelka::conn::NetConn {
 public:
  explicit NetConnOf(std::unique_ptr<netconn::Conn> c) : c_(std::move(c)) {
    // Both addresses are kept from the start, so they can be reported after Close; one that cannot
    // be read becomes a default endpoint.
    remote_ = c_->RemoteAddr().value_or(rivelka::conn::TCPEndpoint{});
    local_ = c_->LocalAddr().value_or(rivelka::conn::TCPEndpoint{});
  }
  ~NetConnOf() override { c_->Close(); }

  common::Task<common::Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    if (closed_) co_return common::Fail(rivelka::conn::ErrClosed);
    auto [ec, n] =
        co_await c_->async_read_some(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return common::Fail(Map(ec));
    co_return n;
  }

  common::Task<common::Status> Write(std::span<const common::ByteView> bufs) override {
    if (closed_) co_return common::Fail(rivelka::conn::ErrClosed);
    // The list lives in the coroutine frame and lasts through the write; the bytes remain the
    // caller's and must stay valid until the task ends.
    std::vector<asio::const_buffer> all;
    for (const auto& b : bufs) {
      if (!b.empty()) all.emplace_back(b.data(), b.size());
    }
    auto [ec, n] = co_await asio::async_write(*c_, all, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return common::Fail(Map(ec));
    co_return common::Ok();
  }

  // One gathered write without a task; `done` runs on `ex`, never inside
  // the call.
  void StartWrite(const common::Strand& ex, std::span<const common::ByteView> bufs,
                  std::function<void(common::Status)> done) override {
    rivelka::conn::StartGatheredWrite(*c_, closed_, out_, ex, bufs, std::move(done));
  }

  size_t TryWrite(std::span<const common::ByteView> bufs) override {
    if (closed_) return 0;
    return c_->TryWrite(bufs);
  }

  void Close() override {
    if (closed_) return;
    // Set before the close, so that an operation ended by it is mapped with closed_ already true.
    closed_ = true;
    c_->Close();
  }
  [[nodiscard]] rivelka::conn::TCPEndpoint RemoteAddr() const override { return remote_; }
  [[nodiscard]] rivelka::conn::TCPEndpoint LocalAddr() const override { return local_; }

 private:
  [[nodiscard]] common::Error Map(const error_code& ec) const { return rivelka::conn::MapStreamError(ec, closed_); }

  std::unique_ptr<netconn::Conn> c_;
  rivelka::conn::TCPEndpoint remote_, local_;
  bool closed_ = false;
  std::vector<asio::const_buffer> out_;  // the buffers of StartWrite's write
};

// A TCP connection to `address` ("host:port"), captured.
common::Task<common::Result<std::unique_ptr<netconn::Conn>>> DialTCP(asio::any_io_executor ex, std::string address,
                                                                     std::string prefix) {
  auto s = co_await rivelka::conn::DialTCPSocket(std::move(ex), std::move(address));
  if (!s) co_return common::Fail(s.error());
  co_return packetdumper::Dialled(netconn::FromTCP(std::move(*s)), prefix);
}

// The system's trusted certificates, checked against the host name.
std::shared_ptr<asio::ssl::context> VerifyingContext(const std::string& host) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_default_verify_paths();
  ctx->set_verify_mode(asio::ssl::verify_peer);
  ctx->set_verify_callback(asio::ssl::host_name_verification(host));
  return ctx;
}

}  // namespace

std::unique_ptr<rivelka::conn::NetConn> AsNetConn(std::unique_ptr<netconn::Conn> c) {
  return std::make_unique<NetConnOf>(std::move(c));
}

void DialCaptured(rivelka::Client& client, asio::any_io_executor ex, const std::string& conn_prefix,
                  const std::string& packet_prefix) {
  // The captures live in the closure, not in the coroutine frame, so this function must not be
  // replaced or destroyed while a dial runs.
  client.DialContext = [ex, conn_prefix](std::string_view, std::string_view address)
      -> common::Task<common::Result<std::unique_ptr<rivelka::conn::NetConn>>> {
    auto c = co_await DialTCP(ex, std::string(address), conn_prefix);
    if (!c) co_return common::Fail(c.error());
    co_return AsNetConn(std::move(*c));
  };

  std::string host;
  std::string port;
  // A Host without a port is taken whole; the next line then turns "[::1]" into "::1".
  if (!rivelka::conn::SplitHostPort(client.Host, host, port)) host = client.Host;
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto tls = client.TLSConfig ? client.TLSConfig : VerifyingContext(host);
  // Acts on the context itself, so a TLSConfig given by the caller is changed too.
  packetdumper::InstallKeyLog(tls->native_handle());
  client.DialTLSContext = [ex, conn_prefix, tls](std::string_view, std::string_view address)
      -> common::Task<common::Result<std::unique_ptr<rivelka::conn::NetConn>>> {
    auto c = co_await DialTCP(ex, std::string(address), conn_prefix);
    if (!c) co_return common::Fail(c.error());
    // Looked up before the move below, which leaves *c null.
    auto* capture = packetdumper::FindCapture(c->get());
    auto t = std::make_unique<tls::Conn>(std::move(*c), *tls, tls::Conn::Client);
    SSL* ssl = t->NativeHandle();
    std::string name;
    std::string unused;
    // `address` is a view read after the dial has suspended, so its text must outlive the task.
    if (!rivelka::conn::SplitHostPort(address, name, unused)) name = std::string(address);
    error_code ec;
    asio::ip::make_address(name, ec);
    // Server Name Indication carries host names only (RFC 6066 section 3).
    if (ec) SSL_set_tlsext_host_name(ssl, name.c_str());
    if (capture != nullptr) packetdumper::AttachKeyLog(ssl, capture);
    auto [hec] = co_await t->async_handshake(asio::as_tuple(asio::use_awaitable));
    // Comes before the test of hec, so that a failed handshake releases what is held as well.
    if (capture != nullptr) capture->ReleaseHeld();
    if (hec) {
      t->Close();
      co_return common::Fail(common::Error(hec.message()));
    }
    co_return AsNetConn(std::move(t));
  };

  client.ListenPacket = udp::CaptureListenPacket(rivelka::multicast::ListenUDP(ex), packet_prefix);
}

}  // namespace velm::protocols::rtsp
