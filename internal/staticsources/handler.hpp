// The static-source handler: the supervisor of the client that pulls a
// path's stream from a URL (a path whose `source` is a URL, or
// "rpiCamera").
//
// The path creates one handler, fills its fields, calls `Initialize`, then
// `Start` each time the source is wanted and `Stop` when it is not (an
// on-demand path does so many times). While started, the handler runs the
// client; a run that fails is logged at error level, shown as "error" with
// its message, and followed by a new run after `RestartPause` (5 s), for
// ever, until `Stop`.
//
//   staticsources::Handler h;
//   h.Conf = path_conf; h.Matches = matches; h.Parent = this; h.PathManager = pm;
//   h.Runtime = &runtime; h.Factories = &clients;       // and the global settings
//   h.Initialize();
//   h.Start(/*on_demand=*/true, query);   // logs "[RTSP source] started on demand"
//   ... h.ReloadConf(new_conf); ... h.APIItem() ...
//   co_await h.Stop("not needed by anyone");
//
// Clients: the scheme table (`FindScheme`) picks the kind of client from
// the start of `source`; the client is made by `Factories` (filled by the
// protocol libraries). A kind without a factory gets a client whose every
// run fails with "no <kind> client is available in this server"; the
// camera kind always has the stub of rpicamera.hpp.
//
// A client reaches the path only through the handler: `SetReady` (the
// stream's description; answered with the sub-stream to write to),
// `SetNotReady`, and `AddReader` (a client that reads another path of this
// server). Its log lines carry its prefix ("[RTSP source] ") and then the
// path's.
//
// Placeholders of the URL, filled at each run (`ResolveSource`): "$G1",
// "$G2"... by the groups of the path name's regular expression (the highest
// number first, so "$G12" is never read as "$G1" followed by "2");
// "$RLX_QUERY" by the query given to `Start`. The query goes into the URL's
// query component only, escaped so that it cannot end it: a URL with
// "$RLX_QUERY" anywhere else fails its runs with an error that says so.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/local_time.hpp"
#include "common/runtime.hpp"
#include "common/sync.hpp"
#include "internal/conf/path.hpp"
#include "internal/conf/words.hpp"
#include "internal/defs/api_sources.hpp"
#include "internal/defs/path.hpp"
#include "internal/logger/writer.hpp"

namespace velm::staticsources {

// The answer to an API request for the static source of a path that has
// none.
inline constexpr common::ErrorKind ErrNoStaticSource{"path has no static source"};

// The kinds of client, one per row of the scheme table.
enum class Kind { RTSP, RTMP, HLS, MPEGTS, SRT, MoQ, WebRTC, RTP, RPICamera };

struct Scheme {
  Kind kind;
  std::string_view type;    // the API type word: "rtspSource"
  std::string_view prefix;  // the log prefix without its blank: "[RTSP source]"
};

// The first row whose beginning fits `source` ("rtsp://", "rtsps://",
// "rtsp+http://" ... "udp+rtp://", "unix+rtp://", or the whole value
// "rpiCamera"); nothing when none does.
[[nodiscard]] std::optional<Scheme> FindScheme(std::string_view source);

// The source URL with its placeholders filled in (see above).
[[nodiscard]] common::Result<std::string> ResolveSource(std::string_view source,
                                                        const std::vector<std::string>& matches,
                                                        std::string_view query);

// The path, as its handler sees it. Both requests come from the client's
// task and must be answered while the path itself awaits `Stop` (requests
// served through the path's actor `Call` are), since a run being stopped
// may be waiting for one of them.
class Parent : public logger::Writer {
 public:
  // The source has a stream: answered with the sub-stream to write into,
  // or the path's error.
  virtual common::Task<common::Result<defs::PathSourceStaticSetReadyRes>> StaticSourceHandlerSetReady(
      defs::PathSourceStaticSetReadyReq req) = 0;
  // The source lost its stream; returns once the path has closed it.
  virtual common::Task<void> StaticSourceHandlerSetNotReady() = 0;
};

// The path manager, for clients that read another path of this server.
class PathManager {
 public:
  virtual ~PathManager() = default;
  virtual common::Task<common::Result<defs::PathAddReaderRes>> AddReader(defs::PathAddReaderReq req) = 0;
};

// A client that pulls the stream. Its `Log` adds its prefix and passes the
// line to the handler.
class Source : public logger::Writer {
 public:
  // Its type word and an empty id.
  [[nodiscard]] virtual defs::APIPathSource APISourceDescribe() const = 0;
  [[nodiscard]] virtual defs::StaticSourceInfo Info() const = 0;
  // One run: pulls the stream until it fails (returning the error) or its
  // task is cancelled (the handler stops it; what it returns then is not
  // read; cleanup that awaits first resets the cancellation state with
  // `co_await asio::this_coro::reset_cancellation_state()`). Runs one at a
  // time.
  virtual common::Task<common::Error> Run(defs::StaticSourceRunParams params) = 0;
};

class Handler;

// What a client is built with; each kind takes the settings it needs.
struct SourceParams {
  Handler* Parent = nullptr;
  bool DumpPackets = false;
  std::chrono::nanoseconds ReadTimeout{};
  std::chrono::nanoseconds WriteTimeout{};
  int WriteQueueSize = 0;
  uint64_t UDPReadBufferSize = 0;
  int RTPMaxPayloadSize = 0;
  bool SupportsIPv6 = false;
  conf::LogLevel LogLevel = conf::LogLevel::Info;
};

using SourceFactory = std::function<std::unique_ptr<Source>(const SourceParams&)>;
using SourceFactories = std::map<Kind, SourceFactory>;

class Handler final : public defs::Source {
 public:
  // Set before Initialize.
  std::shared_ptr<const conf::Path> Conf;  // replaced by ReloadConf
  conf::LogLevel LogLevel = conf::LogLevel::Info;
  bool DumpPackets = false;
  std::chrono::nanoseconds ReadTimeout{};
  std::chrono::nanoseconds WriteTimeout{};
  int WriteQueueSize = 0;
  uint64_t UDPReadBufferSize = 0;
  int RTPMaxPayloadSize = 0;
  bool SupportsIPv6 = false;
  // The path name's match: [0] the whole name, then the groups.
  std::vector<std::string> Matches;
  staticsources::PathManager* PathManager = nullptr;  // not owned; may be null
  staticsources::Parent* Parent = nullptr;            // not owned; outlives the handler
  common::Runtime* Runtime = nullptr;                 // not owned
  const SourceFactories* Factories = nullptr;         // not owned; may be null
  // The pause between a failed run and the next, and its clock (the steady
  // clock when null).
  std::chrono::nanoseconds RestartPause = std::chrono::seconds(5);
  common::Clock* Clock = nullptr;

  Handler();
  // After Stop (when it was started).
  ~Handler() override;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Picks and builds the client; the state is "idle".
  void Initialize();

  // Starts the client (not while started); logs "started" or "started on
  // demand". The query fills "$RLX_QUERY".
  void Start(bool on_demand, std::string query);
  // Stops the client (only while started): logs "stopped: <reason>", ends
  // the run or the pause and returns once the client's task has ended; the
  // state is then "idle" again.
  common::Task<void> Stop(std::string reason);
  // The same, when the path closes.
  common::Task<void> Close(std::string reason) { return Stop(std::move(reason)); }
  [[nodiscard]] bool Running() const;

  // New path settings: kept for the next run, and handed to the running
  // client through its reload channel without blocking the caller.
  void ReloadConf(std::shared_ptr<const conf::Path> conf);

  [[nodiscard]] defs::APIPathSource APISourceDescribe() const override;
  [[nodiscard]] defs::APIStaticSource APIItem() const;

  // logger::Writer: to the path.
  [[nodiscard]] bool Enabled(logger::Level level) const override { return Parent->Enabled(level); }
  void LogText(logger::Level level, std::string_view text) override { Parent->LogText(level, text); }

  // For the clients. SetReady fails with "terminated" once the handler was
  // stopped; SetNotReady then does nothing.
  common::Task<common::Result<stream::SubStream*>> SetReady(defs::PathSourceStaticSetReadyReq req);
  common::Task<void> SetNotReady();
  common::Task<common::Result<defs::PathAddReaderRes>> AddReader(defs::PathAddReaderReq req);

  struct StartState;
  struct RunState;

 private:
  common::Task<void> run(std::shared_ptr<StartState> st);
  [[nodiscard]] std::shared_ptr<StartState> current() const;

  Scheme scheme_{};
  std::unique_ptr<staticsources::Source> instance_;
  common::LocalTime created_;
  mutable std::shared_mutex mutex_;
  std::shared_ptr<StartState> started_;     // guarded by mutex_
  std::string state_;
  std::string last_error_;
  std::shared_ptr<const conf::Path> conf_;  // guarded by mutex_
  std::shared_ptr<RunState> run_;           // guarded by mutex_: the active run
};

}  // namespace velm::staticsources
