// The SRT server: SRT callers publish MPEG-TS into a path or read a path as
// MPEG-TS, the path and the mode being named by the stream id.
//
//   srt::Server s;
//   s.Address = ":8890";
//   s.ReadTimeout = 10s; s.WriteTimeout = 10s; s.UDPMaxPayloadSize = 1452;
//   s.PathConfs = conf_paths;                // passphrases are read from here
//   s.PathManager = &path_manager;           // core::PathManager
//   s.ExternalCmdPool = &pool; s.Parent = &core_log; s.Runtime = &runtime;
//   if (auto st = s.Initialize(); !st) ...;  // "listen: ..." and nothing left open
//   ...
//   s.ReloadPathConfs(new_paths);           // with every reload of the path settings
//   s.Close();                               // every connection has ended
//
// Accepting: libsrt asks about each connection request on its own thread,
// where nothing may wait (every other caller on the port stalls meanwhile).
// There the server decides what needs no waiting: a stream id that does not
// parse is refused with 1002, a request while closing with 1007, and the
// passphrase of the named path and mode, read from a snapshot of the path
// settings, is set on the new socket so that libsrt itself refuses a caller
// without it or with a wrong one. Everything that waits (connect hooks,
// authentication, the path lookup, attaching to the path) runs once the
// connection is accepted, in the connection's task; a refusal there closes
// the connection before any media flows.
//
// The set of connections belongs to the server's actor: the accept loop
// adds to it, connections remove themselves when they end, and the control
// API lists, gets and kicks through it.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/actor.hpp"
#include "common/error.hpp"
#include "common/runtime.hpp"
#include "common/sync.hpp"
#include "internal/conf/path.hpp"
#include "internal/defs/api_servers.hpp"
#include "internal/defs/path.hpp"
#include "internal/logger/writer.hpp"

namespace velm::externalcmd {
class Pool;
}

namespace velm::protocols::srt {
class Listener;
class ConnRequest;
class Conn;
}  // namespace velm::protocols::srt

namespace velm::servers::srt {

// A get or kick of an id that no connection has.
inline constexpr const common::ErrorKind& ErrConnNotFound = defs::ErrConnectionNotFound;

// The metrics' registration of the server.
class serverMetrics {
 public:
  virtual ~serverMetrics() = default;
  virtual void SetSRTServer(defs::APISRTServer* s) = 0;
};

class conn;

class Server final : public defs::APISRTServer, public logger::Writer {
 public:
  std::string Address = ":8890";
  std::string RTSPAddress;
  std::chrono::nanoseconds ReadTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds WriteTimeout = std::chrono::seconds(10);
  int UDPMaxPayloadSize = 1452;
  uint64_t UDPReadBufferSize = 0;
  std::string RunOnConnect;
  bool RunOnConnectRestart = false;
  std::string RunOnDisconnect;
  // The path settings, from which the passphrases of connection requests
  // are read; kept current with ReloadPathConfs.
  std::shared_ptr<const conf::PathMap> PathConfs;
  externalcmd::Pool* ExternalCmdPool = nullptr;
  serverMetrics* Metrics = nullptr;
  defs::ServerPathManager* PathManager = nullptr;
  logger::Writer* Parent = nullptr;
  common::Runtime* Runtime = nullptr;

  Server();
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener and starts accepting. On error nothing is left open.
  [[nodiscard]] common::Status Initialize();
  // Refuses new requests, ends every connection and waits for them. The
  // blocking form is for threads outside the runtime's pool.
  common::Task<void> AsyncClose();
  void Close();

  // New path settings, for the passphrases of the requests that follow.
  // Any thread.
  void ReloadPathConfs(std::shared_ptr<const conf::PathMap> confs);

  // The UDP port the listener is bound to (the system's choice for port 0).
  [[nodiscard]] int Port() const;

  // defs::APISRTServer
  defs::APIResult<defs::APISRTConn> APIConnsGet(common::UUID id) override;
  common::Task<common::Status> APIConnsKick(common::UUID id) override;
  defs::APIResult<defs::APISRTConnList> APIConnsList() override;

  // logger::Writer: "[SRT] " before every line.
  [[nodiscard]] bool Enabled(logger::Level level) const override { return Parent->Enabled(level); }
  void LogText(logger::Level level, std::string_view text) override;

 private:
  friend class conn;

  // Decides on one connection request, on libsrt's thread.
  int onConnRequest(protocols::srt::ConnRequest& req);
  common::Task<void> acceptLoop();
  // Called by a connection's task once it has ended.
  common::Task<void> closeConn(std::shared_ptr<conn> c);
  // The passphrase that the request was accepted with (none when none was
  // set), taken out of the table.
  std::string takeAcceptedPassphrase(int socket);

  std::unique_ptr<common::Actor> actor_;
  std::unique_ptr<protocols::srt::Listener> listener_;
  std::atomic<bool> closing_{false};
  bool closed_ = false;
  // Counts the connections' tasks.
  common::WaitGroup wg_;

  // The actor's state.
  std::vector<std::shared_ptr<conn>> conns_;

  // Path settings snapshot, read by libsrt's thread.
  mutable std::mutex confs_mutex_;
  std::shared_ptr<const conf::PathMap> confs_;

  // Passphrases set on requests, by socket, until their connection is
  // accepted; requests that libsrt refused after the decision are dropped
  // once they are older than any handshake can be.
  struct Decided {
    std::string passphrase;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex decided_mutex_;
  std::map<int, Decided> decided_;
};

}  // namespace velm::servers::srt
