// The HLS server: every path watched over HLS gets one muxer, shared by all
// its viewers.
//
//   hls::Server s;
//   s.Variant = sundrel::MuxerVariant::LowLatency;  // and the other settings
//   s.AlwaysRemux = true;
//   s.PathManager = &path_manager;   // core::PathManager
//   s.Parent = &core_log;
//   s.Runtime = &runtime;
//   co_await s.Initialize();         // registers with the path manager
//   auto m = s.getOrCreateMuxer("cam1", &session, false);
//   auto inst = co_await (*m)->getInstance();
//   co_await inst->handleRequest(req, res, false);
//   s.Close();                       // from a thread outside the pool
//
// A muxer is made on request (`getOrCreateMuxer`, its author a session) or,
// with `AlwaysRemux`, as soon as a path that is not on demand has a stream
// (`PathReady`; those ready at Initialize too). Requested muxers close after
// `MuxerCloseAfter` without use and end with their instance; automatic ones
// are removed when their path loses its stream and replace a failed
// instance 10 s later. A muxer that ends leaves the registry, so the next
// request makes a new one.
//
// Locks: `muxersMutex` before a muxer's own lock; nothing is awaited while
// either is held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/asio.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/random.hpp"
#include "common/runtime.hpp"
#include "common/sync.hpp"
#include "hlslib/muxer/muxer.hpp"
#include "internal/conf/ip_network.hpp"
#include "internal/core/path_seams.hpp"
#include "internal/defs/api_servers.hpp"
#include "internal/defs/path.hpp"
#include "internal/externalcmd/cmd.hpp"
#include "internal/logger/writer.hpp"

namespace velm::protocols::httpp {
class Server;
class Router;
class Context;
}  // namespace velm::protocols::httpp

namespace velm::servers::hls {

inline constexpr common::ErrorKind ErrMuxerWaiting{"muxer is waiting to be created"};

// The session that asked for a muxer, as the muxer sees it: its client's
// address ("" for a CDN) and the query it read the path with.
class MuxerAuthor {
 public:
  virtual ~MuxerAuthor() = default;
  [[nodiscard]] virtual std::string RemoteAddr() const = 0;
  [[nodiscard]] virtual std::string Query() const = 0;
};

// The metrics registry, as the server uses it: registers the server for
// later "/metrics" answers, or unregisters it (nullptr).
class ServerMetrics {
 public:
  virtual ~ServerMetrics() = default;
  virtual void SetHLSServer(defs::APIHLSServer* s) = 0;
};

// Starts a task on a new strand of the runtime, after the caller has
// returned (the caller may hold a lock that the task's end takes).
void SpawnTask(common::Runtime& rt, std::function<common::Task<void>()> make_task);

class Muxer;
class Session;
struct SessionParams;

class Server final : public core::PathReadyListener, public defs::APIHLSServer, public logger::Writer {
 public:
  // Settings, before Initialize.
  // The HTTP front: none without an address.
  std::string Address;
  bool Encryption = false;
  std::string ServerKey;
  std::string ServerCert;
  std::vector<std::string> AllowOrigins;
  // Proxies whose forwarding headers give the client's address.
  conf::IPNetworks TrustedProxies;
  bool DumpPackets = false;
  std::chrono::nanoseconds ReadTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds WriteTimeout = std::chrono::seconds(10);
  // Requests with "Authorization: Bearer <CDNSecret>" come from the CDN;
  // empty: none does.
  std::string CDNSecret;
  bool AlwaysRemux = false;
  sundrel::MuxerVariant Variant = sundrel::MuxerVariant::LowLatency;
  int SegmentCount = 7;
  std::chrono::nanoseconds SegmentDuration = std::chrono::seconds(1);
  std::chrono::nanoseconds PartDuration = std::chrono::milliseconds(200);
  uint64_t SegmentMaxSize = 50 * 1024 * 1024;
  // Base folder of the per-path folders of segments; empty: in memory.
  std::string Directory;
  std::chrono::nanoseconds MuxerCloseAfter = std::chrono::seconds(60);
  defs::ServerPathManager* PathManager = nullptr;  // not owned
  logger::Writer* Parent = nullptr;          // not owned
  common::Runtime* Runtime = nullptr;        // not owned
  common::Clock* Clock = nullptr;            // timers of muxers and sessions; the steady clock when unset
  externalcmd::Pool* ExternalCmdPool = nullptr;  // runs the read hooks of sessions; none: no hooks
  ServerMetrics* Metrics = nullptr;              // not owned; may be absent

  Server();
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts the HTTP front (when there is an address), registers with the
  // path manager and makes the automatic muxers of the paths that have a
  // stream. Fails with the listener's error, having started nothing.
  [[nodiscard]] common::Task<common::Status> Initialize();
  // The HTTP front's listening address, once initialised.
  [[nodiscard]] std::string ListenAddress() const;
  // Ends every session and muxer, stops the HTTP front and waits for every
  // task. Blocks: not from a pool thread.
  void Close();

  // core::PathReadyListener, from the path manager's task.
  void PathReady(const std::shared_ptr<defs::Path>& path) override;
  void PathNotReady(const std::shared_ptr<defs::Path>& path) override;

  // The muxer of a path: the existing one, else (without AlwaysRemux, or
  // for a path on demand) a new one with `author` (copied, may be nullptr).
  // Errors: "terminated", ErrMuxerWaiting.
  [[nodiscard]] common::Result<std::shared_ptr<Muxer>> getOrCreateMuxer(const std::string& path_name,
                                                                        const MuxerAuthor* author, bool on_demand);
  // Removes the muxer when it is still the one stored under its name.
  void closeMuxer(const std::shared_ptr<Muxer>& m);

  // The CDN session of a path, created when missing; nullptr once closed.
  std::shared_ptr<Session> findOrCreateCDNSession(const std::string& path_name);
  // A new viewer session; nullptr once closed.
  std::shared_ptr<Session> createNonCDNSession(SessionParams params);
  // The viewer session of a secret, when it reads `path_name` for the same
  // client IP; nullptr otherwise. Error "server is closing".
  [[nodiscard]] common::Result<std::shared_ptr<Session>> findNonCDNSession(const std::string& path_name,
                                                                           const std::optional<common::UUID>& secret,
                                                                           const std::string& client_ip);
  // Removes the session when it is still the one stored for it.
  void closeSession(const std::shared_ptr<Session>& s);

  // defs::APIHLSServer
  defs::APIResult<defs::APIHLSMuxer> APIMuxersGet(std::string path) override;
  defs::APIResult<defs::APIHLSMuxerList> APIMuxersList() override;
  defs::APIResult<defs::APIHLSSession> APISessionsGet(common::UUID id) override;
  common::Task<common::Status> APISessionsKick(common::UUID id) override;
  defs::APIResult<defs::APIHLSSessionList> APISessionsList() override;

  // logger::Writer: "[HLS] " and the text, to the parent.
  [[nodiscard]] bool Enabled(logger::Level level) const override { return Parent->Enabled(level); }
  void LogText(logger::Level level, std::string_view text) override;

 private:
  friend class Muxer;
  friend class MuxerInstance;
  friend class Session;

  // Under sessionsMutex_: the session with the public id, CDN ones first.
  std::shared_ptr<Session> findByIDLocked(const common::UUID& id) const;

  common::Task<void> beginClose();
  common::Task<void> onHTTPRequest(protocols::httpp::Context& ctx);
  common::Task<void> servePlayerPage(protocols::httpp::Context& ctx, const std::string& dir);
  void createAutomaticMuxerLocked(const defs::Path& path);
  std::shared_ptr<Muxer> createMuxerLocked(const std::string& path_name, const MuxerAuthor* author);

  std::unique_ptr<protocols::httpp::Router> router_;
  std::unique_ptr<protocols::httpp::Server> httpServer_;
  std::atomic<bool> closed_{false};
  common::WaitGroup wg_;
  std::shared_mutex muxersMutex_;
  std::map<std::string, std::shared_ptr<Muxer>> muxers_;
  mutable std::shared_mutex sessionsMutex_;
  std::map<common::UUID, std::shared_ptr<Session>> sessionsBySecret_;
  std::map<std::string, std::shared_ptr<Session>> cdnSessionsByPath_;
};

}  // namespace velm::servers::hls
