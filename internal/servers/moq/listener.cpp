/*
 * Accepts native QUIC connections and hands each one that negotiated a known ALPN to the server as
 * a session. One detached task runs the accept loop; closing_ tells it that an error means
 * shutdown, and done_ tells AsyncClose that it has left.
 */
#include "internal/servers/moq/listener.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "internal/protocols/moq/conn.hpp"
#include "internal/protocols/quic/conn.hpp"
#include "internal/protocols/quic/endpoint.hpp"
#include "internal/servers/moq/server.hpp"

namespace velm::servers::moq {

// Defined here, where Endpoint is a complete type, as the unique_ptr to it requires.
nativeListener::nativeListener() = default;

nativeListener::~nativeListener() = default;

common::Status nativeListener::Initialize() {
  protocols::quic::EndpointConfig c;
  c.Runtime = Runtime;
  c.Address = Address;
  c.UDPReadBufferSize = static_cast<int>(UDPReadBufferSize);
  c.GetCertificate = GetCertificate;
  c.ALPN = supportedMoqtVersions();
  // Datagrams on, everything else at the stack's defaults.
  c.Transport.Datagrams = true;
  auto ep = protocols::quic::Endpoint::Listen(std::move(c));
  // endpoint_ stays null on failure, so AsyncClose returns at once instead of waiting for a loop
  // that was not started.
  if (!ep) return common::Fail(std::move(ep.error()));
  endpoint_ = std::move(*ep);
  // The task uses this object until done_ is set, so the listener must outlive it.
  boost::asio::co_spawn(
      Runtime->MakeStrand(), [this]() -> common::Task<void> { co_await acceptLoop(); }, boost::asio::detached);
  return common::Ok();
}

int nativeListener::Port() const {
  if (!endpoint_) return 0;
  const std::string a = endpoint_->LocalAddr().String();
  // The last colon, since an IPv6 address has colons of its own: "[::]:8893" gives 8893.
  return std::stoi(a.substr(a.rfind(':') + 1));
}

common::Task<void> nativeListener::acceptLoop() {
  const auto& versions = supportedMoqtVersions();
  while (true) {
    auto c = co_await endpoint_->Accept();
    if (!c) {
      if (closing_.load(std::memory_order_acquire) || c.error().Message().find("closed") != std::string::npos) break;
      Parent->Log(logger::Level::Warn, "native QUIC accept error: %v", c.error().Message());
      continue;
    }
    std::shared_ptr<protocols::quic::Conn> qc = std::move(*c);
    // Read before qc is moved into the session's connection; the name, such as "moqt-18", becomes
    // the session's version.
    std::string alpn = qc->ALPN();
    if (std::find(versions.begin(), versions.end(), alpn) == versions.end()) {
      qc->CloseWithError(0, "unsupported ALPN");
      continue;
    }
    session::Config sc;
    sc.Conn = std::make_shared<protocols::moq::ConnQUIC>(std::move(qc));
    sc.Version = std::move(alpn);
    // A second reference, because sc is moved away and a refused session still needs its
    // connection closed.
    auto conn = sc.Conn;
    auto s = co_await Parent->newSession(std::move(sc));
    if (!s) conn->CloseWithError(0, s.error().Message());
  }
  done_.Set();
}

common::Task<void> nativeListener::AsyncClose() {
  if (!endpoint_) co_return;
  // Set before the endpoint closes, so that the failing Accept ends the loop rather than being
  // logged as a warning.
  closing_.store(true, std::memory_order_release);
  co_await endpoint_->AsyncClose();
  co_await done_.Wait();
}

}  // namespace velm::servers::moq
