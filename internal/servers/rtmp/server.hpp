// The RTMP and RTMPS server: encoders publish into paths, players read
// them.
//
//   servers::rtmp::Server s(runtime);
//   s.Address = ":1935";
//   s.ReadTimeout = 10s; s.WriteTimeout = 10s;
//   s.PathManager = &path_manager;
//   s.Parent = &core_log;
//   if (auto st = s.Initialize(); !st) ...      // listening
//   ... s.APIConnsList() / APIConnsGet(id) / APIConnsKick(id) ...
//   s.Close();                                  // every connection ended
//
// Every accepted connection runs the handshake and "connect", then
// publishes (its tracks become a new stream of the path) or plays (the
// path's stream is sent to it). The first read and write deadlines cover
// everything up to the publish or play; then a publisher's every read and
// a player's every frame have their own. An accept error that can pass
// (too many open files, an aborted connection) is logged and accepting goes
// on after a short pause.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "common/runtime.hpp"
#include "internal/conf/ip_network.hpp"
#include "internal/core/components.hpp"
#include "internal/defs/api_servers.hpp"
#include "internal/logger/writer.hpp"

namespace boost::asio::ssl {
class context;
}
namespace velm::externalcmd {
class Pool;
}
namespace velm::defs {
class ServerPathManager;
}

namespace velm::servers::rtmp {

class Conn;

// Registration with the metrics endpoint (none to unregister).
class ServerMetrics {
 public:
  virtual ~ServerMetrics() = default;
  virtual void SetRTMPServer(defs::APIRTMPServer* s) = 0;
  virtual void SetRTMPSServer(defs::APIRTMPServer* s) = 0;
};

// Pause after an accept error that can pass.
inline constexpr std::chrono::milliseconds acceptRetryPause{100};

class Server final : public core::Component, public defs::APIRTMPServer, public logger::Writer {
 public:
  std::string Address;
  bool DumpPackets = false;
  std::chrono::nanoseconds ReadTimeout{};
  std::chrono::nanoseconds WriteTimeout{};
  bool Encryption = false;
  std::string ServerCert;
  std::string ServerKey;
  std::string RTSPAddress;
  conf::IPNetworks TrustedProxies;
  std::string RunOnConnect;
  bool RunOnConnectRestart = false;
  std::string RunOnDisconnect;
  externalcmd::Pool* ExternalCmdPool = nullptr;
  defs::ServerPathManager* PathManager = nullptr;
  // Registers the server once it has started and unregisters it first
  // thing on close; may be null.
  ServerMetrics* Metrics = nullptr;
  logger::Writer* Parent = nullptr;

  explicit Server(common::Runtime& runtime);
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads the certificate (RTMPS), listens and starts accepting. Errors:
  // the certificate loader's, the listener's.
  [[nodiscard]] common::Status Initialize();
  // Ends every connection and waits for them. Not from a pool thread.
  void Close() override;

  // The listening port (after Initialize).
  [[nodiscard]] int Port() const;

  defs::APIResult<defs::APIRTMPConnList> APIConnsList() override;
  defs::APIResult<defs::APIRTMPConn> APIConnsGet(common::UUID id) override;
  common::Task<common::Status> APIConnsKick(common::UUID id) override;
  // The same, for threads outside the pool.
  [[nodiscard]] common::Status Kick(common::UUID id);

  [[nodiscard]] bool Enabled(logger::Level level) const override { return Parent->Enabled(level); }
  void LogText(logger::Level level, std::string_view text) override;

 private:
  friend class Conn;
  struct Impl;
  void Remove(const Conn* c);
  void TaskEnded();
  // The TLS context of RTMPS (null for plain RTMP).
  [[nodiscard]] boost::asio::ssl::context* TLSContext() const;
  static common::Task<void> AcceptLoop(Server* self);

  common::Runtime& runtime_;
  std::shared_ptr<Impl> impl_;
};

// The core's factory of the RTMP (false) or RTMPS (true) instance, from the
// "rtmp*" keys and the shared time-outs, hooks and packet dumping.
[[nodiscard]] core::Factory NewServerFactory(bool encrypted);

}  // namespace velm::servers::rtmp
