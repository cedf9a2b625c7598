// The owner of every live path.
//
// One task serves all requests that concern paths: it finds the settings of
// a requested name (an exact entry, else the first matching expression),
// authenticates the requester, creates the path on first use, hands the
// requester over to it, tracks which paths are ready for the HLS server,
// applies new path settings on reload and answers the control API's lists.
// It never touches media: once it has named the path, the requester talks
// to the path in its own task.
//
//   core::PathManager pm;
//   pm.PathConfs = conf->Paths;
//   pm.Authenticate = [&](auth::Request r) { return auth_manager.Authenticate(std::move(r)); };
//   pm.Parent = &core_log;
//   pm.Runtime = &runtime;
//   pm.StaticSourceFactories = &sources;   // path_clients.hpp
//   pm.ForwardDestFactories = &dests;
//   pm.Initialize();
//   auto res = co_await pm.AddReader({.Author = this, .AccessRequest = {...}});
//   ...
//   co_await pm.AsyncClose();   // every path, stream, reader registration and hook is gone
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/actor.hpp"
#include "common/clock.hpp"
#include "common/runtime.hpp"
#include "internal/auth/manager.hpp"
#include "internal/conf/path.hpp"
#include "internal/core/event_queue.hpp"
#include "internal/core/path.hpp"
#include "internal/core/path_seams.hpp"
#include "internal/defs/api_path.hpp"
#include "internal/defs/path.hpp"

namespace velm::core {

// A refused authentication: the message is "failed to authenticate: " and
// the cause. It has been logged on the requester's log and delayed.
inline constexpr common::ErrorKind ErrAuthenticationFailed{"failed to authenticate"};
// The protocol should ask its client for credentials (not logged, not
// delayed).
inline constexpr common::ErrorKind ErrAskCredentials{"credentials needed"};

class PathManager final : public PathParent, public defs::APIPathManager, public defs::ServerPathManager {
 public:
  // Settings, set before Initialize.
  conf::LogLevel LogLevel = conf::LogLevel::Info;
  std::string RTSPAddress;
  bool DumpPackets = false;
  conf::Duration ReadTimeout;
  conf::Duration WriteTimeout;
  int WriteQueueSize = 512;
  uint64_t UDPReadBufferSize = 0;
  int UDPMaxPayloadSize = 1472;
  int RTPMaxPayloadSize = 1460;
  bool SupportsIPv6 = false;
  conf::PathMap PathConfs;
  // Checks a requester; none lets everybody in (without a user name).
  std::function<common::Task<auth::Result>(auth::Request)> Authenticate;
  logger::Writer* Parent = nullptr;
  common::Runtime* Runtime = nullptr;
  common::Clock* Clock = nullptr;  // the paths' timers; the steady clock when unset
  PathHooks* Hooks = nullptr;
  RecorderFactory NewRecorder;
  // The protocol clients of static sources and forward destinations
  // (path_clients.hpp builds the tables); not owned, may be null.
  const staticsources::SourceFactories* StaticSourceFactories = nullptr;
  const forward::DestFactories* ForwardDestFactories = nullptr;

  PathManager();
  ~PathManager() override;
  PathManager(const PathManager&) = delete;
  PathManager& operator=(const PathManager&) = delete;

  // Creates a path for every exact entry and starts the manager's task.
  void Initialize();
  // Ends the manager and every path, and waits for them. The blocking form
  // is for threads outside the runtime's pool.
  common::Task<void> AsyncClose();
  void Close();

  // Applies new path settings (queued; served in order).
  void ReloadPathConfs(conf::PathMap confs);

  // Requests of publishers, readers and lookups, in the requester's task.
  // A refused authentication fails with ErrAuthenticationFailed after the
  // warning "failed to authenticate: ..." on the author's log and a random
  // wait, or with ErrAskCredentials.
  common::Task<common::Result<defs::PathFindPathConfRes>> FindPathConf(defs::PathFindPathConfReq req) override;
  common::Task<common::Result<defs::PathDescribeRes>> Describe(defs::PathDescribeReq req) override;
  common::Task<common::Result<defs::PathAddPublisherRes>> AddPublisher(defs::PathAddPublisherReq req) override;
  common::Task<common::Result<defs::PathAddReaderRes>> AddReader(defs::PathAddReaderReq req) override;

  // Registers the HLS server (none to unregister); returns the paths that
  // are ready now (none once the manager has ended).
  common::Task<std::vector<std::shared_ptr<defs::Path>>> SetHLSServer(PathReadyListener* s) override;

  // The API's view: one live path by its exact name ("path not found"
  // otherwise), and every live path sorted by name (counts left 0); the
  // forward destinations and the static source of a live path.
  common::Task<common::Result<defs::APIPath>> APIPathsGet(std::string name) override;
  common::Task<common::Result<defs::APIPathList>> APIPathsList() override;
  common::Task<common::Result<defs::APIForwardDestList>> APIForwardDestsList(std::string name) override;
  common::Task<common::Result<defs::APIForwardDest>> APIForwardDestsGet(std::string name, common::UUID id) override;
  common::Task<common::Result<defs::APIStaticSource>> APIStaticSourcesGet(std::string name) override;

  // logger::Writer: to the parent, without a prefix.
  [[nodiscard]] bool Enabled(logger::Level level) const override { return Parent->Enabled(level); }
  void LogText(logger::Level level, std::string_view text) override { Parent->LogText(level, text); }

  // PathParent
  void ClosePathIfIdle(std::shared_ptr<Path> p) override;
  void RemovePath(std::shared_ptr<Path> p) override;
  void SetPathNotReady(std::shared_ptr<Path> p) override;
  void SetPathReady(std::shared_ptr<Path> p) override;

 private:
  // A path handed to a requester.
  struct Handed {
    std::shared_ptr<Path> path;
    std::string user;
  };
  // The manager's answer to a request; `auth` is set on a refused
  // authentication.
  template <typename T>
  struct AuthReply : Reply<T> {
    std::optional<auth::Error> auth;
  };
  enum class Kind { FindPathConf, Describe, AddReader, AddPublisher };
  struct RequestEv {
    Kind kind;
    defs::PathAccessRequest access;
    std::shared_ptr<const conf::Path> conf_to_compare;
    std::shared_ptr<AuthReply<Handed>> reply;
    // FindPathConf only.
    std::shared_ptr<AuthReply<defs::PathFindPathConfRes>> conf_reply;
  };
  struct ReloadEv {
    conf::PathMap confs;
  };
  struct SetHLSServerEv {
    PathReadyListener* s;
    std::shared_ptr<Reply<std::vector<std::shared_ptr<defs::Path>>>> reply;
  };
  enum class PathOp { ClosePathIfIdle, RemovePath, SetPathReady, SetPathNotReady };
  struct PathEv {
    PathOp op;
    std::shared_ptr<Path> path;
  };
  struct APIPathsListEv {
    std::shared_ptr<Reply<std::vector<std::shared_ptr<Path>>>> reply;
  };
  struct FindPathEv {
    std::string name;
    std::shared_ptr<Reply<std::shared_ptr<Path>>> reply;
  };
  struct StopEv {};
  using Event = std::variant<RequestEv, ReloadEv, SetHLSServerEv, PathEv, APIPathsListEv, FindPathEv, StopEv>;

  common::Task<void> Run();
  // Queues an event for the task, counted first (see listing_).
  bool Post(Event e);
  // The paths as the listing has them; nothing while it is stale.
  std::optional<std::vector<std::shared_ptr<Path>>> ListedPaths();
  common::Task<void> Handle(RequestEv& e);
  common::Task<void> Handle(ReloadEv& e);
  common::Task<void> Handle(SetHLSServerEv& e);
  common::Task<void> Handle(PathEv& e);
  common::Task<void> Handle(APIPathsListEv& e);
  common::Task<void> Handle(FindPathEv& e);
  common::Task<void> Handle(StopEv& e);

  // Sends a request and waits for the path handed over; a refused
  // authentication is logged and delayed here, in the requester's task.
  common::Task<common::Result<Handed>> Request(Kind kind, defs::PathAccessRequest access,
                                               std::shared_ptr<const conf::Path> conf_to_compare,
                                               logger::Writer* author);
  common::Task<common::Result<std::shared_ptr<Path>>> FindPath(std::string name);
  common::Task<auth::Result> DoAuthenticate(const conf::Path& pc, const defs::PathAccessRequest& access);
  std::shared_ptr<Path> CreatePath(std::shared_ptr<const conf::Path> pc, std::string name,
                                   std::vector<std::string> matches);
  common::Task<void> ClosePath(std::shared_ptr<Path> p);
  // The settings of an entry, sharing the current map.
  std::shared_ptr<const conf::Path> Entry(const conf::Path* pc) const { return {confs_, pc}; }

  std::unique_ptr<common::Actor> actor_;
  EventQueue<Event> events_;
  common::Signal done_;
  bool initialized_ = false;
  // The list of paths answers without a trip to the task while every event
  // posted so far has been served, as a path's listing does: `posted_`
  // counts events before they are queued, the task writes its paths into
  // the listing with the count it has served when the two meet.
  struct Listing {
    uint64_t served = 0;
    std::vector<std::shared_ptr<Path>> paths;
  };
  std::atomic<uint64_t> posted_{0};
  uint64_t served_ = 0;  // the task's
  std::mutex listing_mutex_;
  std::optional<Listing> listing_;  // guarded by listing_mutex_

  // The task's state.
  std::shared_ptr<const conf::PathMap> confs_;
  std::map<std::string, std::shared_ptr<Path>> paths_;
  PathReadyListener* hls_server_ = nullptr;
};

}  // namespace velm::core
