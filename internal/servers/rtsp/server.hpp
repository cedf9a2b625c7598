// The RTSP and RTSPS servers of the media server.
//
// A `Server` runs one library server (rtsplib/server/server.hpp) and answers its
// callbacks with operations of the path manager: DESCRIBE describes a path,
// ANNOUNCE checks access with the path's settings, the first SETUP of a
// reading session attaches it to the path as a reader and plays it from the
// path's server stream (one per path stream and server, which the stream
// feeds), PLAY starts the read hooks, RECORD attaches the session to the
// path as its publisher and feeds what it receives into the path's stream.
// It keeps one record per connection and per session for logs, hooks and
// the control API.
//
//   rtsp::Server s;
//   s.Address = ":8554"; s.RTPAddress = ":8000"; s.RTCPAddress = ":8001";
//   s.ReadTimeout = 10s; s.WriteTimeout = 10s; s.WriteQueueSize = 512;
//   s.Transports = {rivelka::ProtocolUDP, rivelka::ProtocolTCP};
//   s.PathManager = &path_manager;           // core::PathManager
//   s.Runtime = &runtime; s.Parent = &core_log;
//   if (auto st = s.Initialize(); !st) ...
//   ...
//   s.Close();                               // every connection and session ends
//
// The core makes one with `Encryption` false (RTSP) and one with it true
// (RTSPS); they differ in TLS, log prefix, type words and server stream.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "common/runtime.hpp"
#include "common/sync.hpp"
#include "internal/conf/ip_network.hpp"
#include "internal/defs/api_servers.hpp"
#include "internal/defs/path.hpp"
#include "internal/externalcmd/cmd.hpp"
#include "internal/logger/writer.hpp"
#include "internal/stream/packet_consumer.hpp"
#include "rtsplib/auth/verify_method.hpp"
#include "rtsplib/protocol.hpp"
#include "rtsplib/server/handler.hpp"

namespace rivelka {
class Server;
}

namespace velm::tls {
class CertLoader;
}

namespace velm::servers::rtsp {

// Registration with the metrics endpoint (none to unregister).
class ServerMetrics {
 public:
  virtual ~ServerMetrics() = default;
  virtual void SetRTSPSServer(defs::APIRTSPServer* s) = 0;
  virtual void SetRTSPServer(defs::APIRTSPServer* s) = 0;
};

class Conn;
class Session;

class Server final : public stream::PacketConsumerMaker, public defs::APIRTSPServer, public logger::Writer {
 public:
  // Listening address of the TCP (RTSP) or TLS (RTSPS) listener.
  std::string Address;
  std::vector<rivelka::auth::VerifyMethod> AuthMethods;
  bool DumpPackets = false;
  int UDPReadBufferSize = 0;
  std::chrono::nanoseconds ReadTimeout{0};
  std::chrono::nanoseconds WriteTimeout{0};
  int WriteQueueSize = 0;
  // Which UDP listeners are opened (unicast, multicast).
  std::set<rivelka::Protocol> RTSPTransports;
  std::string RTPAddress;
  std::string RTCPAddress;
  std::string MulticastIPRange;
  int MulticastRTPPort = 0;
  int MulticastRTCPPort = 0;
  bool Encryption = false;
  std::string ServerCert;
  std::string ServerKey;
  // The plain RTSP address, whose port the connect hooks get.
  std::string RTSPAddress;
  conf::IPNetworks TrustedProxies;
  // Whether SETUP over TCP is accepted.
  std::set<rivelka::Protocol> Transports;
  std::string RunOnConnect;
  bool RunOnConnectRestart = false;
  std::string RunOnDisconnect;
  externalcmd::Pool* ExternalCmdPool = nullptr;
  ServerMetrics* Metrics = nullptr;
  defs::ServerPathManager* PathManager = nullptr;
  logger::Writer* Parent = nullptr;
  common::Runtime* Runtime = nullptr;

  Server();
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts the library server; on error nothing is served.
  [[nodiscard]] common::Status Initialize();
  // Ends every connection and session and the library server. Not from a
  // pool thread.
  void Close();

  // The listener's address (tests on port 0).
  [[nodiscard]] std::string ListenAddr() const;

  // logger::Writer: "[RTSP] " or "[RTSPS] " before each line.
  [[nodiscard]] bool Enabled(logger::Level level) const override { return Parent->Enabled(level); }
  void LogText(logger::Level level, std::string_view text) override;

  // stream::PacketConsumerMaker: the library's server stream of a path's
  // stream, which marshals each packet once for all its sessions.
  common::Result<std::unique_ptr<stream::PacketConsumer>> NewPacketConsumer(
      std::shared_ptr<const rivelka::description::Session> desc) override;

  // defs::APIRTSPServer
  defs::APIResult<defs::APIRTSPConn> APIConnsGet(common::UUID id) override;
  defs::APIResult<defs::APIRTSPConnsList> APIConnsList() override;
  defs::APIResult<defs::APIRTSPSession> APISessionsGet(common::UUID id) override;
  common::Task<common::Status> APISessionsKick(common::UUID id) override;
  defs::APIResult<defs::APIRTSPSessionList> APISessionsList() override;

  // ---- For the connection and session records ----

  // The record of a library connection; under mutex_ (read).
  [[nodiscard]] std::shared_ptr<Conn> ConnByRConnUnsafe(const rivelka::ServerConn* rc) const;

 private:
  friend class Conn;
  friend class Session;

  void InstallHandler(rivelka::ServerHandler& h);
  common::Task<void> Run();
  [[nodiscard]] std::string PrintAddresses() const;
  [[nodiscard]] defs::APIRTSPConn ConnItem(const Conn& c) const;

  std::shared_ptr<rivelka::Server> srv_;
  std::unique_ptr<tls::CertLoader> loader_;
  std::atomic<bool> terminated_{false};
  common::Signal run_done_;
  bool initialized_ = false;

  mutable std::shared_mutex mutex_;
  std::map<const rivelka::ServerConn*, std::shared_ptr<Conn>> conns_;
  std::map<const rivelka::ServerSession*, std::shared_ptr<Session>> sessions_;
};

// "UDP", "UDP-multicast", "TCP"; "unknown" otherwise.
[[nodiscard]] std::string TransportLabel(rivelka::Protocol p);

}  // namespace velm::servers::rtsp
