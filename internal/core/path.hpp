// One named place where at most one source feeds a stream and any number of
// readers take it.
//
// The path manager (path_manager.hpp) creates a `Path` for a name, hands
// requesters over to it and closes it. Everything else happens in the
// path's own task, which serves one request at a time: publishers arrive
// and leave (or are overridden), readers register up to `maxReaders`,
// describes are answered, on-demand sources (a static source or the
// `runOnDemand` command) are started when someone asks and stopped some time
// after the last reader left, and while the path has a stream it runs its
// availability and online hooks, records and tells the manager it is ready.
// An always-available path has a stream from its start: its offline
// content plays while no source feeds it.
//
// Requesters call the operations from their own tasks; each waits for the
// path's answer, or fails with "terminated" once the path has ended.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "common/actor.hpp"
#include "common/clock.hpp"
#include "common/runtime.hpp"
#include "common/sync.hpp"
#include "internal/conf/path.hpp"
#include "internal/core/event_queue.hpp"
#include "internal/core/path_seams.hpp"
#include "internal/defs/path.hpp"
#include "internal/forward/manager.hpp"
#include "internal/logger/writer.hpp"
#include "internal/staticsources/handler.hpp"

namespace velm::stream {
class Stream;
class SubStream;
}  // namespace velm::stream

namespace velm::core {

class Path;

// The path manager as its paths see it: AddReader (for static sources that
// read another path), the log, and four operations that queue the request
// and return at once; the manager serves them in order.
class PathParent : public logger::Writer, public staticsources::PathManager {
 public:
  virtual void ClosePathIfIdle(std::shared_ptr<Path> p) = 0;
  virtual void RemovePath(std::shared_ptr<Path> p) = 0;
  virtual void SetPathNotReady(std::shared_ptr<Path> p) = 0;
  virtual void SetPathReady(std::shared_ptr<Path> p) = 0;
};

// State of an on-demand source.
enum class PathOnDemandState {
  Initial,       // not started
  WaitingReady,  // started, the ready timer runs
  Ready,         // ready, with readers
  Closing,       // ready, no readers, the close timer runs
};

class Path final : public defs::Path, public staticsources::Parent, public std::enable_shared_from_this<Path> {
 public:
  // Set by the path manager before Initialize.
  conf::LogLevel LogLevel = conf::LogLevel::Info;
  bool DumpPackets = false;
  std::string RTSPAddress;
  conf::Duration ReadTimeout;
  conf::Duration WriteTimeout;
  int WriteQueueSize = 512;
  uint64_t UDPReadBufferSize = 0;
  int UDPMaxPayloadSize = 1472;
  int RTPMaxPayloadSize = 1460;
  bool SupportsIPv6 = false;
  std::shared_ptr<const conf::Path> Conf;
  std::string PathName;
  // The expression's whole match and its groups; empty for an exact entry.
  std::vector<std::string> Matches;
  PathParent* Parent = nullptr;  // the manager; outlives the path
  common::Runtime* Runtime = nullptr;
  common::Clock* Clock = nullptr;  // the timers' clock; the steady clock when unset
  // Optional services (none: done without).
  PathHooks* Hooks = nullptr;
  RecorderFactory NewRecorder;
  // The clients of static sources by scheme, and of forward destinations by
  // type (none: every run fails with "no ... client is available").
  const staticsources::SourceFactories* StaticSourceFactories = nullptr;
  const forward::DestFactories* ForwardDestFactories = nullptr;

  // Written only by the manager's task.
  bool Ready = false;
  std::string ConfName;
  // Requesters handed to the path by the manager and not yet served.
  std::atomic<int64_t> PendingRequests{0};

  Path();
  ~Path() override;
  Path(const Path&) = delete;
  Path& operator=(const Path&) = delete;

  // Starts the path's task. The path must be held by a shared_ptr.
  void Initialize();
  // Asks the task to end; any thread, idempotent.
  void Close();
  // Waits until the task has ended and every child is gone.
  common::Task<void> Wait();

  common::Task<common::Result<defs::PathDescribeRes>> Describe(defs::PathDescribeReq req);
  common::Task<common::Result<defs::PathAddPublisherRes>> AddPublisher(defs::PathAddPublisherReq req);
  common::Task<common::Result<defs::PathAddReaderRes>> AddReader(defs::PathAddReaderReq req);
  // Returns once the path took the settings, or at once when it has ended.
  common::Task<void> ReloadConf(std::shared_ptr<const conf::Path> conf);
  common::Task<common::Result<defs::APIPath>> APIPathsGet();
  // The same in two steps, so that one caller asks many paths at once: the
  // request is queued now and its answer awaited later (on its `done`);
  // null when the path has ended.
  [[nodiscard]] std::shared_ptr<Reply<defs::APIPath>> APIPathsGetAsk();
  // The record as the task left it after its last request, read without a
  // trip to the task (a list of every path asks this of each, every few
  // seconds per open dashboard); nothing while a request is queued or being
  // served, so that an answer never runs ahead of a request made before it:
  // the caller then asks with APIPathsGetAsk. Any thread.
  [[nodiscard]] std::optional<defs::APIPath> APIPathsListed() const;
  // The static source's record, or "path has no static source".
  common::Task<common::Result<defs::APIStaticSource>> APIStaticSourcesGet();
  // Answered by the forward manager in the caller's task.
  [[nodiscard]] defs::APIForwardDestList APIForwardDestsList() const;
  [[nodiscard]] common::Result<defs::APIForwardDest> APIForwardDestsGet(const common::UUID& id) const;

  // defs::Path
  [[nodiscard]] defs::Environment ExternalCmdEnv() const override;
  [[nodiscard]] std::string Name() const override { return PathName; }
  common::Task<void> RemovePublisher(defs::PathRemovePublisherReq req) override;
  common::Task<void> RemoveReader(defs::PathRemoveReaderReq req) override;
  [[nodiscard]] std::shared_ptr<const conf::Path> SafeConf() const override;

  // logger::Writer: "[path <name>] " in front.
  [[nodiscard]] bool Enabled(logger::Level level) const override { return Parent->Enabled(level); }
  void LogText(logger::Level level, std::string_view text) override;

  // staticsources::Parent. Both give up ("terminated", or at once) when the
  // path has ended or has begun to stop the handler: the path awaits the
  // handler's end in its own task, while a client may be waiting here.
  common::Task<common::Result<defs::PathSourceStaticSetReadyRes>> StaticSourceHandlerSetReady(
      defs::PathSourceStaticSetReadyReq req) override;
  common::Task<void> StaticSourceHandlerSetNotReady() override;

 private:
  struct DescribeEv {
    defs::PathDescribeReq req;
    std::shared_ptr<Reply<defs::PathDescribeRes>> reply;
  };
  struct AddPublisherEv {
    defs::PathAddPublisherReq req;
    std::shared_ptr<Reply<defs::PathAddPublisherRes>> reply;
  };
  struct RemovePublisherEv {
    defs::Publisher* author;
    std::shared_ptr<Reply<bool>> reply;
  };
  struct AddReaderEv {
    defs::PathAddReaderReq req;
    std::shared_ptr<Reply<defs::PathAddReaderRes>> reply;
  };
  struct RemoveReaderEv {
    defs::Reader* author;
    std::shared_ptr<Reply<bool>> reply;
  };
  // `ctx` is the handler's start the request belongs to (set once the path
  // stops the handler).
  struct StaticSetReadyEv {
    defs::PathSourceStaticSetReadyReq req;
    std::shared_ptr<common::Signal> ctx;
    std::shared_ptr<Reply<defs::PathSourceStaticSetReadyRes>> reply;
  };
  struct StaticSetNotReadyEv {
    std::shared_ptr<common::Signal> ctx;
    std::shared_ptr<Reply<bool>> reply;
  };
  struct ReloadConfEv {
    std::shared_ptr<const conf::Path> conf;
    std::shared_ptr<Reply<bool>> reply;
  };
  struct APIPathsGetEv {
    std::shared_ptr<Reply<defs::APIPath>> reply;
  };
  struct APIStaticSourcesGetEv {
    std::shared_ptr<Reply<defs::APIStaticSource>> reply;
  };
  enum TimerKind { StaticReadyTimer, StaticCloseTimer, PublisherReadyTimer, PublisherCloseTimer, TimerCount };
  struct TimerEv {
    int kind;
    uint64_t generation;
  };
  struct StopEv {};
  using Event = std::variant<DescribeEv, AddPublisherEv, RemovePublisherEv, AddReaderEv, RemoveReaderEv,
                             StaticSetReadyEv, StaticSetNotReadyEv, ReloadConfEv, APIPathsGetEv, APIStaticSourcesGetEv,
                             TimerEv, StopEv>;

  common::Task<void> Run();
  // Queues an event for the task, counted first (see listing_).
  bool Post(Event e);
  // The record of the task's state; the stream's part is added by
  // AddStreamRecord.
  [[nodiscard]] defs::APIPath StateRecord() const;
  static void AddStreamRecord(defs::APIPath& p, const stream::Stream& s);
  // Its counters alone.
  static void AddStreamCounters(defs::APIPath& p, const stream::Stream& s);
  // From the task, with nothing queued: the listing shows the state now.
  void PublishListing();
  common::Task<void> RunTimer(int kind);
  void ResetTimer(int kind, std::chrono::nanoseconds after);
  void StopTimer(int kind);
  // Whether the idle check follows the event.
  common::Task<bool> Handle(DescribeEv& e);
  common::Task<bool> Handle(AddPublisherEv& e);
  common::Task<bool> Handle(RemovePublisherEv& e);
  common::Task<bool> Handle(AddReaderEv& e);
  common::Task<bool> Handle(RemoveReaderEv& e);
  common::Task<bool> Handle(StaticSetReadyEv& e);
  common::Task<bool> Handle(StaticSetNotReadyEv& e);
  common::Task<bool> Handle(ReloadConfEv& e);
  common::Task<bool> Handle(APIPathsGetEv& e);
  common::Task<bool> Handle(APIStaticSourcesGetEv& e);
  common::Task<bool> Handle(TimerEv& e);
  common::Task<bool> Handle(StopEv& e);
  static void Terminate(Event& e);
  void IdleCheck();

  [[nodiscard]] bool AlwaysAvailable() const { return conf_->AlwaysAvailable; }
  // Applies a change of the offline content settings to the running path.
  common::Task<void> ApplyOfflineConf(const conf::Path& prev);
  // A new stream of the offline content in place of the present one, whose
  // readers are closed.
  common::Task<void> ReplaceOfflineStream();
  [[nodiscard]] bool HasOnDemandStaticSource() const {
    return static_source_ != nullptr && conf_->HasOnDemandStaticSource();
  }
  [[nodiscard]] bool HasOnDemandPublisher() const {
    return !HasOnDemandStaticSource() && conf_->HasOnDemandPublisher();
  }
  [[nodiscard]] bool Online() const;
  [[nodiscard]] HookParams Params(std::string query, std::optional<defs::APIPathSource> desc = std::nullopt);

  void AddReaderPost(defs::Reader* author, const std::shared_ptr<Reply<defs::PathAddReaderRes>>& reply);
  void ConsumeOnHold();
  void FailOnHold(const common::Error& err);
  common::Task<void> ExecuteRemovePublisher();

  // A new stream (for a source's description, or the offline content).
  common::Task<common::Result<std::shared_ptr<stream::Stream>>> NewStream(
      std::shared_ptr<rivelka::description::Session> desc, bool replace_ntp);
  // A sub-stream of the path's stream, initialised; on a failure the stream
  // is left as it was.
  common::Task<common::Result<std::shared_ptr<stream::SubStream>>> NewSubStream(
      const std::shared_ptr<rivelka::description::Session>& desc, bool use_rtp_packets);
  // The stream of a new source and the source's sub-stream on it: a new
  // stream made available for `source` with `query`, or the path's own when
  // it is always available. On a failure nothing of it stays.
  common::Task<common::Result<std::shared_ptr<stream::SubStream>>> OpenSubStream(
      std::shared_ptr<rivelka::description::Session> desc, bool replace_ntp, bool use_rtp_packets, defs::Source* source,
      std::string query);
  common::Task<void> SetAvailable(std::shared_ptr<stream::Stream> s, defs::Source* source, std::string query);
  common::Task<void> SetNotAvailable();
  common::Task<void> SetOnline(std::optional<defs::APIPathSource> desc, std::string query);
  common::Task<void> SetOffline();
  common::Task<void> RestartOfflineContent();
  void StartRecording();
  common::Task<void> CloseRecorder();

  // Starts the handler under a new context.
  void StartStaticSource(bool on_demand, const std::string& query);
  // Ends the context, then stops the handler and awaits its end.
  common::Task<void> StopStaticSource(std::string reason);
  [[nodiscard]] std::shared_ptr<common::Signal> StaticSourceContext() const;

  void StaticSourceStart(const std::string& query);
  void StaticSourceScheduleClose();
  common::Task<void> StaticSourceStop(const std::string& reason);
  void PublisherStart(const std::string& query);
  void PublisherScheduleClose();
  void PublisherStop(const std::string& reason);

  std::unique_ptr<common::Actor> actor_;
  EventQueue<Event> events_;
  // The listing answers for the task while every event posted so far has
  // been served: `posted_` counts events before they are queued, the task
  // counts those it has served in `served_` and, when the two meet, writes
  // its state into the listing with that count. A listing whose count is
  // below `posted_` is stale.
  struct Listing {
    uint64_t served = 0;
    uint64_t version = 0;  // its own, of NextListingVersion
    defs::APIPath record;  // without the stream's part
    std::weak_ptr<stream::Stream> stream;
  };
  // The stream's tracks as a listing last showed them, kept until the
  // listing, the stream or its outgoing description changes (a list of
  // every path every few seconds per open dashboard would copy and read
  // each description each time). Immutable once made.
  struct ListedTracks;
  std::atomic<uint64_t> posted_{0};
  uint64_t served_ = 0;  // the task's
  mutable std::mutex listing_mutex_;
  std::optional<Listing> listing_;  // guarded by listing_mutex_
  mutable std::shared_ptr<const ListedTracks> listed_tracks_;  // guarded by listing_mutex_
  common::Signal done_;
  std::atomic<bool> closing_{false};

  // The task's state.
  std::shared_ptr<const conf::Path> conf_;  // written only by the task, under conf_mutex_
  mutable std::shared_mutex conf_mutex_;
  defs::Source* source_ = nullptr;
  defs::Publisher* publisher_ = nullptr;  // source_ when a publisher feeds the path
  std::unique_ptr<staticsources::Handler> static_source_;
  // The context of the handler's current start; set when it is stopped.
  mutable std::mutex static_ctx_mutex_;
  std::shared_ptr<common::Signal> static_ctx_;  // guarded by static_ctx_mutex_
  std::unique_ptr<forward::Manager> forward_;
  // The sub-stream the static source writes into, while it is ready.
  std::shared_ptr<stream::SubStream> static_sub_stream_;
  bool redirect_ = false;
  std::shared_ptr<stream::Stream> stream_;
  std::unique_ptr<Recorder> recorder_;
  std::chrono::system_clock::time_point available_time_{};
  std::optional<std::chrono::system_clock::time_point> online_time_;
  OnDemandCloser on_undemand_hook_;
  HookCloser on_unavailable_hook_;
  HookCloser on_init_hook_;
  bool online_ = false;
  HookCloser on_offline_hook_;
  std::set<defs::Reader*> readers_;
  std::vector<DescribeEv> describes_on_hold_;
  std::vector<AddReaderEv> readers_on_hold_;
  PathOnDemandState static_source_state_ = PathOnDemandState::Initial;
  PathOnDemandState publisher_state_ = PathOnDemandState::Initial;
  std::vector<std::unique_ptr<common::Timer>> timers_;
  uint64_t timer_generation_[TimerCount] = {};
};

}  // namespace velm::core
