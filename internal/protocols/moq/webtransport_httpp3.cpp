/*
 * Carries WebTransport over HTTP/3 behind the interfaces of the client. A dial opens a UDP
 * endpoint, connects through it and returns a response and a session that share one httpp3
 * session, so closing the response's body ends the session too. The dialer keeps the endpoint and
 * the connection under a mutex, and Stop ends them in order: the connection first, then the socket
 * it needs.
 */
#include "internal/protocols/moq/webtransport_httpp3.hpp"

#include <mutex>
#include <utility>

#include "common/runtime.hpp"
#include "common/url.hpp"
#include "internal/protocols/httpp3/conn.hpp"
#include "internal/protocols/moq/client.hpp"
#include "internal/protocols/quic/endpoint.hpp"

namespace velm::protocols::moq {

namespace {

// Awaits the opening or accepting of a QUIC stream and wraps the result; an error passes through
// unchanged. The task is taken by value, so the coroutine's frame owns it while it is suspended.
common::Task<common::Result<std::shared_ptr<Stream>>> WrapOpened(
    common::Task<common::Result<std::shared_ptr<quic::Stream>>> op) {
  auto s = co_await std::move(op);
  if (!s) co_return common::Fail(std::move(s.error()));
  co_return WrapQUICStream(std::move(*s));
}

class HTTP3Session final : public WebTransportSession {
 public:
  explicit HTTP3Session(std::shared_ptr<httpp3::Session> s) : s_(std::move(s)) {}

  common::Task<common::Result<std::shared_ptr<Stream>>> AcceptStream() override {
    return WrapOpened(s_->AcceptStream());
  }
  common::Task<common::Result<std::shared_ptr<Stream>>> AcceptUniStream() override {
    return WrapOpened(s_->AcceptUniStream());
  }
  common::Task<common::Result<std::shared_ptr<Stream>>> OpenStreamSync() override {
    return WrapOpened(s_->OpenStream());
  }
  common::Task<common::Result<std::shared_ptr<Stream>>> OpenUniStreamSync() override {
    return WrapOpened(s_->OpenUniStream());
  }
  common::Status WriteUniStream(std::span<const common::SharedBytes> parts) override {
    return s_->WriteUniStream(parts);
  }
  void CloseWithError(uint64_t code, std::string_view reason) override {
    // The cast keeps the low 32 bits: a code of 0x100000001 is sent as 1.
    s_->CloseWithError(static_cast<uint32_t>(code), reason);
  }
  [[nodiscard]] platform::SocketAddress RemoteAddr() const override { return s_->RemoteAddr(); }

 private:
  std::shared_ptr<httpp3::Session> s_;
};

// The CONNECT stream is the session's: closing the body ends the session
// (the close is idempotent).
class HTTP3Body final : public WebTransportBody {
 public:
  explicit HTTP3Body(std::shared_ptr<httpp3::Session> s) : s_(std::move(s)) {}
  void Close() override { s_->CloseWithError(0, ""); }

 private:
  std::shared_ptr<httpp3::Session> s_;
};

class HTTP3Dialer final : public WebTransportDialer {
 public:
  explicit HTTP3Dialer(WebTransportDialerConfig config) : config_(std::move(config)) {}

  common::Task<common::Result<std::pair<WebTransportResponse, std::shared_ptr<WebTransportSession>>>> Dial(
      std::string url) override {
    auto u = common::ParseURL(url);
    if (!u) co_return common::Fail(std::move(u.error()));
    const std::string address = QUICAddress(*u);

    quic::EndpointConfig ec;
    ec.Runtime = config_.Runtime;
    // The local wildcard follows the family of the remote address: "[::1]:4443" binds to "[::]:0",
    // while "relay:4443" binds to IPv4. Port 0 lets the system choose.
    ec.Address = address.starts_with('[') ? "[::]:0" : "0.0.0.0:0";
    auto listened = quic::Endpoint::Listen(ec);
    if (!listened) co_return common::Fail(std::move(listened.error()));
    std::shared_ptr<quic::Endpoint> endpoint = std::move(*listened);
    {
      // Stored before connecting, so that a Stop during the handshake or after a failed dial finds
      // the endpoint to close. The local pointer keeps the object alive if Stop empties the member
      // meanwhile.
      std::lock_guard lock(mu_);
      endpoint_ = endpoint;
    }

    // The call is made in a statement of its own, away from the co_await:
    // g++ 12 may release the temporaries of a co_await expression twice.
    auto dial = httpp3::DialWebTransport(*endpoint, address, u->RequestURI(), config_.TLSConfig,
                                         config_.ApplicationProtocols, config_.Runtime->MakeStrand());
    auto dialed = co_await std::move(dial);
    if (!dialed) co_return common::Fail(std::move(dialed.error()));
    {
      // The lock covers the assignment alone and is not held over a co_await: the coroutine may
      // resume on another thread, and a std::mutex must be unlocked by the thread that locked it.
      std::lock_guard lock(mu_);
      conn_ = dialed->Conn;
    }

    WebTransportResponse response;
    response.StatusCode = dialed->Response.Status;
    // Without the field, Protocol keeps its default; if it is repeated, the last value wins.
    for (const auto& f : dialed->Response.Fields) {
      if (f.Name == "wt-protocol") response.Protocol = f.Value;
    }
    // The body copies the session pointer before the next statement moves it away; in the other
    // order the body would hold null.
    response.Body = std::make_shared<HTTP3Body>(dialed->Session);
    std::shared_ptr<WebTransportSession> session = WrapHTTP3Session(std::move(dialed->Session));
    co_return std::make_pair(std::move(response), std::move(session));
  }

  common::Task<void> Stop() override {
    std::shared_ptr<httpp3::Conn> conn;
    std::shared_ptr<quic::Endpoint> endpoint;
    {
      // Both pointers are taken out under the lock and awaited outside it. A second Stop finds
      // them null and has nothing to do.
      std::lock_guard lock(mu_);
      conn = std::exchange(conn_, nullptr);
      endpoint = std::exchange(endpoint_, nullptr);
    }
    if (conn) {
      conn->Close(httpp3::h3error::kNoError, "");
      // The endpoint stays open until the QUIC connection has ended, since the close still has to
      // leave through its socket.
      co_await conn->QUIC()->Wait();
    }
    if (endpoint) co_await endpoint->AsyncClose();
  }

 private:
  const WebTransportDialerConfig config_;
  std::mutex mu_;
  std::shared_ptr<quic::Endpoint> endpoint_;  // guarded by mu_
  std::shared_ptr<httpp3::Conn> conn_;        // guarded by mu_
};

}  // namespace

common::Result<std::shared_ptr<WebTransportDialer>> NewHTTP3WebTransportDialer(WebTransportDialerConfig config) {
  // Dial dereferences the runtime to make a strand, so a missing one is refused here.
  if (config.Runtime == nullptr) return common::Fail("WebTransport dialer without a runtime");
  return std::shared_ptr<WebTransportDialer>(std::make_shared<HTTP3Dialer>(std::move(config)));
}

std::shared_ptr<WebTransportSession> WrapHTTP3Session(std::shared_ptr<httpp3::Session> session) {
  return std::make_shared<HTTP3Session>(std::move(session));
}

}  // namespace velm::protocols::moq
