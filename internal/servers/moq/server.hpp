// The Media over QUIC server: browsers, encoders and other relays publish to
// and read from paths with Media over QUIC Transport, drafts 16 to 19.
//
//   moq::Server s;
//   s.HTTP2Address = ":8892"; s.HTTP3Address = ":8892"; s.QUICAddress = ":8893";
//   s.ServerCert = "auto.crt"; s.ServerKey = "auto.key";   // made when missing
//   s.PathManager = &path_manager; s.Metrics = metrics; s.Parent = &core_log; s.Runtime = &runtime;
//   if (auto st = s.Initialize(); !st) ...;   // a listener's or the certificate's error; nothing left open
//   ...
//   s.Close();                                 // every session has ended
//
// Three listeners, one session set:
//   page server   TCP, TLS (HTTP/1.1 and HTTP/2), the certificate of the
//                 loader: the read and publish pages with their scripts,
//                 "/fingerprint" (the SHA-256 of the WebTransport server's
//                 certificate, which browsers are told to trust) and
//                 "/authmirror" (the Basic credentials of the request, back
//                 as JSON, for pages that take them from the address bar);
//   WebTransport  UDP, HTTP/3 with its own short-lived certificate: an
//                 extended CONNECT to "/<path>" or "/<path>/moq" offering
//                 "WT-Available-Protocols" becomes a session of that path;
//   native        UDP, QUIC with the loader's certificate and ALPN "moqt-19"
//                 to "moqt-16"; the path comes with the session's setup.
//
// The set of sessions belongs to the server's actor: the listeners add to
// it, sessions remove themselves when they end, and the control API lists,
// gets and kicks through it; every request answers "terminated" once the
// server closes.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/actor.hpp"
#include "common/error.hpp"
#include "common/runtime.hpp"
#include "common/sync.hpp"
#include "internal/conf/ip_network.hpp"
#include "internal/defs/api_servers.hpp"
#include "internal/defs/path.hpp"
#include "internal/logger/writer.hpp"
#include "internal/servers/moq/session.hpp"

namespace velm::tls {
class CertLoader;
}

namespace velm::protocols::httpp {
class Context;
class Router;
class Server;
}  // namespace velm::protocols::httpp

namespace velm::protocols::httpp3 {
class Server;
}

namespace velm::servers::moq {

// The versions of the server, in order of preference; also the ALPN
// protocols of the native listener.
[[nodiscard]] const std::vector<std::string>& supportedMoqtVersions();

// The version to speak given a "WT-Available-Protocols" value: the first of
// supportedMoqtVersions that the list names (items split at ",", parameters
// after ";" dropped, blanks and double quotes trimmed); "" when none.
[[nodiscard]] std::string selectMoqtVersion(std::string_view header);

// A get or kick of an id that no session has: "session not found".
inline constexpr const common::ErrorKind& ErrSessionNotFound = defs::ErrSessionNotFound;

// The metrics' registration of the server.
class serverMetrics {
 public:
  virtual ~serverMetrics() = default;
  virtual void SetMoQServer(defs::APIMoQServer* s) = 0;
};

class nativeListener;

class Server final : public defs::APIMoQServer, public sessionParent {
 public:
  std::string HTTP2Address = ":8892";
  std::string HTTP3Address = ":8892";
  std::string QUICAddress = ":8893";
  // The key pair of the page server and the native listener; with the
  // names "auto.crt" and "auto.key" a self-signed pair is made when missing.
  std::string ServerKey = "auto.key";
  std::string ServerCert = "auto.crt";
  std::vector<std::string> AllowOrigins{"*"};
  // Bytes; 0 leaves the system's size.
  uint64_t UDPReadBufferSize = 0;
  conf::IPNetworks TrustedProxies;
  std::chrono::nanoseconds ReadTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds WriteTimeout = std::chrono::seconds(10);
  defs::ServerPathManager* PathManager = nullptr;  // not owned
  serverMetrics* Metrics = nullptr;                // not owned; may be null
  logger::Writer* Parent = nullptr;                // not owned
  common::Runtime* Runtime = nullptr;

  Server();
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads the certificate, opens the three listeners and starts the actor.
  // On error nothing is left open.
  [[nodiscard]] common::Status Initialize();
  // Ends every session, closes the listeners and waits for every session.
  // Blocks; not from a pool thread. Idempotent.
  void Close();

  // The ports listened on (the system's choice for port 0).
  [[nodiscard]] int HTTP2Port() const;
  [[nodiscard]] int HTTP3Port() const;
  [[nodiscard]] int QUICPort() const;
  // The SHA-256 of the WebTransport server's certificate, in lower-case
  // hexadecimal; "" when it has none.
  [[nodiscard]] std::string Fingerprint() const;

  // defs::APIMoQServer
  defs::APIResult<defs::APIMoQSession> APISessionsGet(common::UUID id) override;
  common::Task<common::Status> APISessionsKick(common::UUID id) override;
  defs::APIResult<defs::APIMoQSessionList> APISessionsList() override;

  // logger::Writer: "[MoQ] " before every line.
  [[nodiscard]] bool Enabled(logger::Level level) const override { return Parent->Enabled(level); }
  void LogText(logger::Level level, std::string_view text) override;

  // sessionParent
  void closeSession(const std::shared_ptr<session>& s) override;

 private:
  friend class nativeListener;

  // Creates a session in the actor; fails with "terminated" once closing.
  common::Task<common::Result<std::shared_ptr<session>>> newSession(session::Config c);

  [[nodiscard]] common::Status initializeHTTP();
  void closeHTTP();
  common::Task<void> onPageRequest(protocols::httpp::Context& ctx);
  common::Task<void> onConnect(protocols::httpp::Context& ctx);
  common::Task<void> serveAuthMirror(protocols::httpp::Context& ctx);
  common::Task<void> serveFingerprint(protocols::httpp::Context& ctx);
  common::Task<void> servePage(protocols::httpp::Context& ctx, std::string path_name, bool publish);

  std::unique_ptr<common::Actor> actor_;
  std::unique_ptr<tls::CertLoader> loader_;
  std::unique_ptr<protocols::httpp::Router> router_;
  std::unique_ptr<protocols::httpp::Server> http2_;
  std::unique_ptr<protocols::httpp::Router> router3_;
  std::unique_ptr<protocols::httpp3::Server> http3_;
  std::unique_ptr<nativeListener> native_;
  std::atomic<bool> closing_{false};
  bool closed_ = false;
  // The sessions' tasks, and the removals they posted to the actor.
  common::WaitGroup wg_;

  // The actor's state.
  std::vector<std::shared_ptr<session>> sessions_;
};

}  // namespace velm::servers::moq
