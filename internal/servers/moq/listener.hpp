// The native listener of the Media over QUIC server: QUIC on one UDP port,
// with the server's certificate and the ALPN protocols of the drafts it
// speaks. Every connection whose handshake picked one becomes a session of
// the server, whose path comes later with the session's setup.
#pragma once

#include <memory>
#include <string>

#include "common/error.hpp"
#include "common/runtime.hpp"
#include "common/sync.hpp"
#include "internal/tls/tls.hpp"

namespace velm::protocols::quic {
class Endpoint;
}

namespace velm::servers::moq {

class Server;

class nativeListener {
 public:
  // "host:port" to bind, numeric.
  std::string Address;
  std::function<std::shared_ptr<const tls::Certificate>()> GetCertificate;
  uint64_t UDPReadBufferSize = 0;
  Server* Parent = nullptr;  // not owned: the server that owns the listener
  common::Runtime* Runtime = nullptr;

  nativeListener();
  ~nativeListener();
  nativeListener(const nativeListener&) = delete;
  nativeListener& operator=(const nativeListener&) = delete;

  // Opens the socket and starts accepting; the socket's error otherwise.
  [[nodiscard]] common::Status Initialize();
  // Closes every connection still in its handshake, then the socket, and
  // waits for the accept task. Sessions already made are the server's.
  common::Task<void> AsyncClose();

  [[nodiscard]] int Port() const;

 private:
  common::Task<void> acceptLoop();

  std::unique_ptr<protocols::quic::Endpoint> endpoint_;
  std::atomic<bool> closing_{false};
  common::Signal done_;
};

}  // namespace velm::servers::moq
