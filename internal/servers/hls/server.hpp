// The HLS server: every path watched over HLS gets one muxer, shared by all
// its viewers.
//
//   hls::Server s;
//   s.Variant = sundrel::MuxerVariant::LowLatency;  // and the other settings
//   s.AlwaysRemux = true;
//   s.PathManager = &pm_adapter;     // PathManagerOf<core::PathManager>
//   s.Parent = &core_log;
//   s.Runtime = &runtime;
//   co_await s.Initialize();         // registers with the path manager
//   auto m = s.getOrCreateMuxer("cam1", &session, false);
//   auto inst = co_await (*m)->getInstance();
//   co_await inst->handleRequest(req, res, false);
//   co_await s.AsyncClose();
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
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/asio.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/runtime.hpp"
#include "common/sync.hpp"
#include "hlslib/muxer.hpp"
#include "internal/core/path_seams.hpp"
#include "internal/defs/api_servers.hpp"
#include "internal/defs/path.hpp"
#include "internal/logger/writer.hpp"

namespace velm::servers::hls {

inline constexpr common::ErrorKind ErrMuxerWaiting{"muxer is waiting to be created"};

// What the server needs of the path manager.
class ServerPathManager {
 public:
  virtual ~ServerPathManager() = default;
  virtual common::Task<common::Result<defs::PathAddReaderRes>> AddReader(defs::PathAddReaderReq req) = 0;
  virtual common::Task<common::Result<defs::PathFindPathConfRes>> FindPathConf(defs::PathFindPathConfReq req) = 0;
  // Registers the server (nullptr: unregisters it); the paths that have a
  // stream now.
  virtual common::Task<std::vector<std::shared_ptr<defs::Path>>> SetHLSServer(core::PathReadyListener* s) = 0;
};

// The adapter over the path manager (or any type with these operations).
template <typename PM>
class PathManagerOf final : public ServerPathManager {
 public:
  explicit PathManagerOf(PM& pm) : pm_(pm) {}
  common::Task<common::Result<defs::PathAddReaderRes>> AddReader(defs::PathAddReaderReq req) override {
    return pm_.AddReader(std::move(req));
  }
  common::Task<common::Result<defs::PathFindPathConfRes>> FindPathConf(defs::PathFindPathConfReq req) override {
    return pm_.FindPathConf(std::move(req));
  }
  common::Task<std::vector<std::shared_ptr<defs::Path>>> SetHLSServer(core::PathReadyListener* s) override {
    return pm_.SetHLSServer(s);
  }

 private:
  PM& pm_;
};

// The session that asked for a muxer, as the muxer sees it: its client's
// address ("" for a CDN) and the query it read the path with.
class MuxerAuthor {
 public:
  virtual ~MuxerAuthor() = default;
  [[nodiscard]] virtual std::string RemoteAddr() const = 0;
  [[nodiscard]] virtual std::string Query() const = 0;
};

class Muxer;

class Server final : public core::PathReadyListener, public logger::Writer {
 public:
  // Settings, before Initialize.
  bool AlwaysRemux = false;
  sundrel::MuxerVariant Variant = sundrel::MuxerVariant::LowLatency;
  int SegmentCount = 7;
  std::chrono::nanoseconds SegmentDuration = std::chrono::seconds(1);
  std::chrono::nanoseconds PartDuration = std::chrono::milliseconds(200);
  uint64_t SegmentMaxSize = 50 * 1024 * 1024;
  // Base folder of the per-path folders of segments; empty: in memory.
  std::string Directory;
  std::chrono::nanoseconds MuxerCloseAfter = std::chrono::seconds(60);
  ServerPathManager* PathManager = nullptr;  // not owned
  logger::Writer* Parent = nullptr;          // not owned
  common::Runtime* Runtime = nullptr;        // not owned
  common::Clock* Clock = nullptr;            // the muxers' timers; the steady clock when unset

  Server();
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers with the path manager and makes the automatic muxers of the
  // paths that have a stream.
  [[nodiscard]] common::Task<common::Status> Initialize();
  // Ends every muxer and waits for their tasks. The blocking form is for
  // threads outside the runtime's pool.
  common::Task<void> AsyncClose();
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

  defs::APIResult<defs::APIHLSMuxer> APIMuxersGet(std::string path);
  defs::APIResult<defs::APIHLSMuxerList> APIMuxersList();

  // logger::Writer: "[HLS] " and the text, to the parent.
  [[nodiscard]] bool Enabled(logger::Level level) const override { return Parent->Enabled(level); }
  void LogText(logger::Level level, std::string_view text) override;

 private:
  friend class Muxer;
  friend class MuxerInstance;

  void createAutomaticMuxerLocked(const defs::Path& path);
  std::shared_ptr<Muxer> createMuxerLocked(const std::string& path_name, const MuxerAuthor* author);

  std::atomic<bool> closed_{false};
  common::WaitGroup wg_;
  std::shared_mutex muxersMutex_;
  std::map<std::string, std::shared_ptr<Muxer>> muxers_;
};

}  // namespace velm::servers::hls
