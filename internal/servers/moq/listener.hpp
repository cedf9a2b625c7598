// Runs a session for every native QUIC connection of Media over QUIC on one
// port, on a path manager: the sessions' parent until the server that
// configures, lists and kicks them is built on it.
//
//   moq::Listener l;
//   l.Address = "127.0.0.1:0";
//   l.Certificate = cert;                  // the TLS certificate of every handshake
//   l.PathManager = &path_manager; l.Parent = &log; l.Runtime = &runtime;
//   if (auto st = l.Initialize(); !st) ...;   // the socket's error; nothing left open
//   ... l.Port(), l.Sessions(), l.Kick(id) ...
//   l.Close();                              // every session has ended
//
// The version is the application protocol that the handshake picked
// ("moqt-16" to "moqt-19").
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/random.hpp"
#include "common/runtime.hpp"
#include "common/sync.hpp"
#include "internal/defs/api_servers.hpp"
#include "internal/defs/path.hpp"
#include "internal/protocols/tls/tls.hpp"
#include "internal/servers/moq/session.hpp"

namespace velm::protocols::quic {
class Endpoint;
}

namespace velm::servers::moq {

class Listener final : public sessionParent {
 public:
  // "host:port" to bind, numeric.
  std::string Address = ":4443";
  std::shared_ptr<const protocols::tls::Certificate> Certificate;
  defs::ServerPathManager* PathManager = nullptr;
  logger::Writer* Parent = nullptr;
  common::Runtime* Runtime = nullptr;

  Listener();
  ~Listener() override;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Opens the socket and starts accepting.
  [[nodiscard]] common::Status Initialize();
  // Stops accepting, ends every session and waits for them. The blocking
  // form is for threads outside the runtime's pool. Idempotent.
  common::Task<void> AsyncClose();
  void Close();

  [[nodiscard]] int Port() const;
  // The sessions now, oldest first.
  [[nodiscard]] std::vector<defs::APIMoQSession> Sessions() const;
  // Closes the session; false when none has the id.
  bool Kick(const common::UUID& id);

  // logger::Writer: "[MoQ] " in front.
  [[nodiscard]] bool Enabled(logger::Level level) const override { return Parent->Enabled(level); }
  void LogText(logger::Level level, std::string_view text) override;

  // sessionParent
  void closeSession(const std::shared_ptr<session>& s) override;

 private:
  common::Task<void> acceptLoop();

  std::unique_ptr<protocols::quic::Endpoint> endpoint_;
  common::WaitGroup wg_;  // the sessions' tasks
  common::Signal loop_ended_;
  bool closed_ = false;

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<session>> sessions_;
};

}  // namespace velm::servers::moq
