// The WebRTC server: browsers and other WHEP clients read paths over
// WebRTC, through an HTTP or HTTPS endpoint and one shared ICE UDP socket
// (and optionally one shared ICE TCP listener) for every peer connection.
//
//   webrtc::Server s;
//   s.Address = ":8889"; s.LocalUDPAddress = ":8189";     // and the other settings
//   s.PathManager = &path_manager; s.ExternalCmdPool = &pool;
//   s.Parent = &core_log; s.Runtime = &runtime;
//   if (auto st = s.Initialize(); !st) ...;              // nothing left open on error
//   ...
//   s.Close();                                           // every session has ended
//
// The set of sessions belongs to the server's actor, in two maps: by
// session (the control API's id) and by secret (the key of the session's
// URL, known only to its client). The HTTP endpoint creates and deletes
// sessions through it; sessions remove themselves when they end; the
// control API lists, gets and kicks through it. Once the server closes,
// every one of these answers "terminated".
//
// Shutdown order: the sessions first (the actor waits for all of them),
// then the HTTP endpoint, then the ICE sockets, so that no session outlives
// the sockets it uses.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/random.hpp"
#include "common/runtime.hpp"
#include "common/sync.hpp"
#include "internal/auth/request.hpp"
#include "internal/conf/ip_network.hpp"
#include "internal/conf/webrtc_ice_server.hpp"
#include "internal/defs/api_servers.hpp"
#include "internal/defs/path.hpp"
#include "internal/logger/writer.hpp"
#include "internal/protocols/whip/sdp_fragment.hpp"
#include "internal/servers/webrtc/server_metrics.hpp"
#include "webrtclib/transport/ice_server.hpp"

namespace common {
class Actor;
}
namespace velm::externalcmd {
class Pool;
}
namespace velm::protocols::webrtc {
class Net;
struct TCPMuxWrapper;
}  // namespace velm::protocols::webrtc
namespace webrtclib::transport {
class UDPMux;
class TCPMux;
}  // namespace webrtclib::transport

namespace velm::servers::webrtc {

// A get or kick of an unknown id, or a delete of an unknown secret.
inline constexpr const common::ErrorKind& ErrSessionNotFound = defs::ErrSessionNotFound;

class httpServer;
class session;

// What a POST hands to the server to create a session.
struct newSessionReq {
  std::string remoteAddr;  // the client's IP, ":" and port
  std::string pathName;
  std::string query;  // raw
  std::string userAgent;
  std::shared_ptr<const auth::Credentials> credentials;
  std::string offer;  // SDP
  bool publish = false;
};

class Server final : public defs::APIWebRTCServer, public logger::Writer {
 public:
  // Settings, before Initialize.
  std::string Address = ":8889";
  bool DumpPackets = false;
  bool Encryption = false;
  std::string ServerKey;
  std::string ServerCert;
  std::vector<std::string> AllowOrigins;
  conf::IPNetworks TrustedProxies;
  std::chrono::nanoseconds ReadTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds WriteTimeout = std::chrono::seconds(10);
  // The receive buffer of the ICE UDP socket; 0 keeps the system's.
  uint64_t UDPReadBufferSize = 0;
  // The shared ICE sockets; empty: none.
  std::string LocalUDPAddress = ":8189";
  std::string LocalTCPAddress;
  bool SupportsIPv6 = false;
  bool IPsFromInterfaces = true;
  std::vector<std::string> IPsFromInterfacesList;
  std::vector<std::string> IPsFromInterfacesExcludeList;
  std::vector<std::string> AdditionalHosts;
  std::vector<conf::WebRTCICEServer> ICEServers;
  std::chrono::nanoseconds STUNGatherTimeout = std::chrono::seconds(5);
  std::chrono::nanoseconds HandshakeTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds TrackGatherTimeout = std::chrono::seconds(2);
  externalcmd::Pool* ExternalCmdPool = nullptr;  // runs the read hooks; none: no hooks
  serverMetrics* Metrics = nullptr;              // may be absent
  defs::ServerPathManager* PathManager = nullptr;
  logger::Writer* Parent = nullptr;
  common::Runtime* Runtime = nullptr;
  // The wall clock of TURN credentials; the system's when unset.
  common::WallClock* WallClock = nullptr;

  Server();
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the HTTP endpoint and the ICE sockets, starts the actor and
  // registers with the metrics. Fails with the first listener's error (or
  // the receive buffer's), nothing then left open.
  [[nodiscard]] common::Status Initialize();
  // Ends every session, then the HTTP endpoint and the ICE sockets. Blocks:
  // not from a pool thread. Idempotent.
  void Close();

  // Where the listeners are bound (ports chosen by the system for port 0).
  [[nodiscard]] std::string HTTPListenAddress() const;
  [[nodiscard]] uint16_t UDPPort() const;
  [[nodiscard]] uint16_t TCPPort() const;

  // defs::APIWebRTCServer
  defs::APIResult<defs::APIWebRTCSession> APISessionsGet(common::UUID id) override;
  common::Task<common::Status> APISessionsKick(common::UUID id) override;
  defs::APIResult<defs::APIWebRTCSessionList> APISessionsList() override;

  // logger::Writer: "[WebRTC] " before every line.
  [[nodiscard]] bool Enabled(logger::Level level) const override { return Parent->Enabled(level); }
  void LogText(logger::Level level, std::string_view text) override;

  // A new session, its task started. Fails with "terminated" once closing.
  [[nodiscard]] common::Task<common::Result<std::shared_ptr<session>>> newSession(newSessionReq req);
  // Ends the session of a secret. Fails with ErrSessionNotFound or
  // "terminated".
  [[nodiscard]] common::Task<common::Status> deleteSession(common::UUID secret);
  // Hands a PATCH's fragment to the session of a secret: its candidates
  // are added, and a new ufrag restarts ICE, which gives the answer's
  // fragment. Fails with ErrSessionNotFound, the session's error or
  // "terminated".
  [[nodiscard]] common::Task<common::Result<std::optional<protocols::whip::SDPFragment>>> addSessionCandidates(
      common::UUID secret, protocols::whip::SDPFragment frag);
  // The ICE servers for clients (`clientConfig`) or for the sessions' own
  // peer connections. Any thread.
  [[nodiscard]] common::Result<std::vector<webrtclib::transport::ICEServer>> generateICEServers(
      bool clientConfig) const;

 private:
  friend class session;

  // Called by a session's task once it has ended; nothing once closing.
  common::Task<void> closeSession(std::shared_ptr<session> s);
  // Under the actor: removes the session from both maps.
  void forgetLocked(const std::shared_ptr<session>& s);
  // The session of an id, through the actor; nullptr when none.
  common::Task<common::Result<std::shared_ptr<session>>> findByID(common::UUID id);

  std::unique_ptr<common::Actor> actor_;
  std::unique_ptr<httpServer> http_;
  std::unique_ptr<protocols::webrtc::Net> net_;
  std::unique_ptr<webrtclib::transport::UDPMux> udpMux_;
  std::unique_ptr<webrtclib::transport::TCPMux> tcpMux_;
  std::unique_ptr<protocols::webrtc::TCPMuxWrapper> tcpMuxWrapper_;
  bool closed_ = false;
  // Counts the sessions' tasks.
  common::WaitGroup wg_;

  // The actor's state.
  bool closing_ = false;  // no session is created any more
  std::vector<std::shared_ptr<session>> sessions_;
  std::map<common::UUID, std::shared_ptr<session>> sessionsBySecret_;
};

}  // namespace velm::servers::webrtc
