// The root object of the server process.
//
// `New` reads the command line (a one-shot flag such as "--version" ends
// there with its exit code), loads the configuration file, derives the
// effective configuration, builds every component in the fixed order and
// starts the run loop on a thread of its own. The run loop owns the
// components from then on: it reloads when the file changes and shuts
// everything down on SIGINT, SIGTERM or `Close`.
//
//   core::Options o;
//   o.Version = kVersion;
//   o.Factories = app::ComponentFactories();
//   auto started = core::Core::New(args, std::move(o));
//   if (!started.Instance) return started.ExitCode;
//   started.Instance->Wait();
//   started.Instance->Close();
//   return started.Instance->RestartForUpdate() ? 75 : 0;
//
// A reload that cannot load, validate or build its configuration is logged
// at Error and the server keeps serving: after a failed build it builds
// again from the previous configuration, and the next edit of the file is
// read again. The run loop ends only when asked to.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/sync.hpp"
#include "internal/core/components.hpp"
#include "internal/core/viewer.hpp"
#include "internal/defs/api_path.hpp"
#include "internal/defs/api_servers.hpp"
#include "internal/defs/api_sources.hpp"
#include "internal/logger/writer.hpp"

namespace common {
class Runtime;
}  // namespace common

namespace velm::logger {
class Logger;
}  // namespace velm::logger

namespace velm::conf {
struct OptionalGlobal;
struct OptionalPath;
}  // namespace velm::conf


namespace velm::confwatcher {
class ConfWatcher;
}  // namespace velm::confwatcher

namespace velm::core {

struct PathClients;

class ExternalHooks;

// Exit codes of the process.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitNewerVersion = 2;
inline constexpr int kExitRestartForUpdate = 75;
inline constexpr int kExitUsage = 80;

// The operating system and architecture named by the start banner.
inline constexpr const char* kBannerOS = "linux";
inline constexpr const char* kBannerArch = "amd64";

struct Options {
  // The build's version text ("v1.2.3"; "v0.0.0" marks a development build).
  std::string Version = "v0.0.0";
  // The program name that error lines of the command line start with.
  std::string ProgramName = "velmlive";
  core::Factories Factories;
  // The cluster view of the configuration, applied first when the
  // configuration's cluster mode is "standby" or "balance"; none keeps the
  // configuration as it is.
  std::function<std::shared_ptr<const conf::Conf>(const std::shared_ptr<const conf::Conf>&)> ClusterConf;
  // Threads of the runtime; 0: one per core.
  unsigned Threads = 0;
};

class Core final : public logger::Writer {
 public:
  // The outcome of New: a running core, or none and the exit code of the
  // process (a one-shot flag, or a failed start-up after its message).
  struct Started {
    std::unique_ptr<core::Core> Instance;
    int ExitCode = kExitOK;
  };

  // args: the command line without the program name.
  [[nodiscard]] static Started New(const std::vector<std::string>& args, Options options);

  ~Core() override;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Ends the run loop (if it still runs) and waits until every component is
  // closed. Any thread but a pool thread; any number of times.
  void Close();
  // Waits until the run loop has ended and closed everything.
  void Wait();
  // Whether the self-updater asked for a restart (exit code 75).
  [[nodiscard]] bool RestartForUpdate() const { return restart_update_.load(); }

  // logger::Writer: the root of every component's log chain. A line goes
  // to the program logger (by its level), to the dashboard log hub (at or
  // above the effective level) and to the journal (Info and above, when it
  // runs).
  [[nodiscard]] bool Enabled(logger::Level level) const override;
  void LogText(logger::Level level, std::string_view text) override;

  // The component of a slot, or none when it is off or being rebuilt. Any
  // thread.
  [[nodiscard]] std::shared_ptr<Component> Get(Slot s) const;
  // The path manager, or none while it is rebuilt. Any thread.
  [[nodiscard]] std::shared_ptr<PathManager> GetPathManager() const;

  // The configurations in force. Any thread.
  [[nodiscard]] std::shared_ptr<const conf::Conf> Conf() const;
  [[nodiscard]] std::shared_ptr<const conf::Conf> FileConf() const;
  [[nodiscard]] const std::string& ConfPath() const { return conf_path_; }

  loghub::Hub& LogHub() { return *log_hub_; }
  loghub::Hub& NDIEvents() { return *ndi_events_; }
  loghub::Hub& ClusterEvents() { return *cluster_events_; }

  // Services for the app shell, the dashboard and the Go Live hub. Each
  // reads the effective configuration or a component in force and gives a
  // neutral answer when there is none. Any task.

  // "http(s)://localhost:<port of dashboardAddress>/"; empty when the
  // dashboard is off or before start-up.
  [[nodiscard]] std::string DashboardURL() const;
  [[nodiscard]] bool TrayEnabled() const;
  [[nodiscard]] bool DashboardWindow() const;
  [[nodiscard]] bool DashboardOpenBrowser() const;
  [[nodiscard]] bool PreventSleep() const;
  // "appIcon", or "auto" when it is empty.
  [[nodiscard]] std::string AppIcon() const;
  // The paths that are online; 0 without a path manager.
  common::Task<int> OnlineStreams();
  // A path of the path manager; "not running" without one.
  common::Task<common::Result<defs::APIPath>> GoLivePath(std::string name);
  // The forward destinations of a path; "not running" without a path
  // manager.
  common::Task<common::Result<defs::APIForwardDestList>> GoLiveForwardDests(std::string name);
  // The port of srtAddress when SRT is on, else 0.
  [[nodiscard]] int64_t GoLiveSRTPort() const;
  // The connections of the SRT server; empty when it is off or its list
  // fails.
  common::Task<std::vector<defs::APISRTConn>> DashboardSRTConns();
  // Every reading client of the protocol servers that run, server by
  // server (RTSP, RTSPS, RTMP, RTMPS, SRT, WebRTC, HLS), each in its
  // server's list order; a server whose list fails adds nothing.
  common::Task<std::vector<Viewer>> DashboardViewers();
  // The dashboard reports the path that is the program now; a change is
  // derived into the effective configuration when Go Live is on.
  void GoLiveSource(std::string path);
  // The dashboard reports whether the captioned copy is healthy; a change
  // is derived into the effective configuration when the burnt-in copy
  // feeds Go Live.
  void CaptionsBurnIn(bool ok);

  // The self-updater's restart: ends the core half a second later; the
  // process then exits with 75.
  void RequestRestartForUpdate();

  // Derives the effective configuration again from the file configuration
  // in force and applies it (the cluster node, or a change of the Go Live
  // source or of the captions). Completes once applied, or when the core
  // ends. From any task.
  common::Task<void> ClusterApply();

  // Changes of the file configuration (control API, dashboard, Go Live
  // hub). The run loop takes them one at a time: it applies the change to a
  // copy of the file configuration, validates it, reloads with it and then
  // answers, with the reload's error when the new components could not be
  // built (the previous configuration then runs on). Before the run loop
  // has taken it, a request fails with "terminated" when the core ends, or
  // with "context canceled" when the calling task is cancelled (and is
  // never applied). Names are those of the file's "paths" entries.
  // `taken`, when given, is set as the run loop takes the change: a
  // component closed by the change's own reload (the control API) can tell
  // that its request went through. `save`, when given, is the edit of the
  // configuration file that makes the change last (the dashboard's): the
  // run loop runs it once the change is in force, before it takes anything
  // else, and answers with its error (the change stays in force). So the
  // reload for an earlier edit of the file, which reads the file when the
  // loop comes to it, can't come between the two and take the change back
  // until its own edit is read.
  using FileStep = std::function<common::Status()>;
  common::Task<common::Status> APIConfigGlobalPatch(conf::OptionalGlobal patch,
                                                    std::shared_ptr<common::Signal> taken = nullptr,
                                                    FileStep save = {});
  common::Task<common::Status> APIConfigPathDefaultsPatch(conf::OptionalPath patch,
                                                          std::shared_ptr<common::Signal> taken = nullptr,
                                                          FileStep save = {});
  common::Task<common::Status> APIConfigPathsAdd(std::string name, conf::OptionalPath entry,
                                                 std::shared_ptr<common::Signal> taken = nullptr, FileStep save = {});
  common::Task<common::Status> APIConfigPathsPatch(std::string name, conf::OptionalPath patch,
                                                   std::shared_ptr<common::Signal> taken = nullptr, FileStep save = {});
  common::Task<common::Status> APIConfigPathsReplace(std::string name, conf::OptionalPath entry,
                                                     std::shared_ptr<common::Signal> taken = nullptr,
                                                     FileStep save = {});
  common::Task<common::Status> APIConfigPathsDelete(std::string name, std::shared_ptr<common::Signal> taken = nullptr,
                                                    FileStep save = {});
  // The file configuration in force (read-only).
  [[nodiscard]] std::shared_ptr<const conf::Conf> APIConfigSnapshot() const { return FileConf(); }

 private:
  explicit Core(Options options);

  enum class Event { Cancel, Interrupt, FileChanged, Rederive, Change };
  struct ChangeRequest;
  struct Posted {
    Event ev;
    std::shared_ptr<common::Signal> done;  // Rederive: set once it is applied
    std::shared_ptr<ChangeRequest> change;
  };
  common::Task<common::Status> Change(std::function<common::Status(conf::Conf&)> apply,
                                      std::shared_ptr<common::Signal> taken = nullptr, FileStep save = {});
  void DoChange(ChangeRequest& req);

  common::Status Start(const std::string& conf_path);
  [[nodiscard]] std::shared_ptr<const conf::Conf> EffectiveConf(const std::shared_ptr<const conf::Conf>& file) const;
  common::Status CreateResources(bool first);
  void CloseResources(const std::shared_ptr<const conf::Conf>& next);
  // Makes `file` and `eff` the configurations in force: closes what they
  // change and builds what is missing.
  common::Status ApplyConf(std::shared_ptr<const conf::Conf> file, std::shared_ptr<const conf::Conf> eff);
  common::Status ReloadConf(std::shared_ptr<const conf::Conf> file);
  // A reload whose build fails goes back to the configuration before it;
  // the reload's error is returned.
  common::Status ReloadOrRecover(std::shared_ptr<const conf::Conf> file);
  void Run();
  void Post(Event ev, std::shared_ptr<common::Signal> done = nullptr, std::shared_ptr<ChangeRequest> change = nullptr);
  common::Task<void> ForwardFileChanges();
  void StartJournal(logger::Writer& tmp);
  void CloseJournal();
  [[nodiscard]] Services MakeServices(const std::shared_ptr<const conf::Conf>& c) const;
  // Builds the slot's component when it is wanted, missing and has a
  // factory; from the effective configuration unless `from` is given.
  common::Status BuildSlot(Slot s, bool wanted, const std::shared_ptr<const conf::Conf>& from = nullptr);
  void CloseSlot(Slot s);
  void SetLogger(std::shared_ptr<logger::Logger> l);
  [[nodiscard]] std::shared_ptr<logger::Logger> CurrentLogger() const;
  // The lowest level that some destination of Log takes.
  void UpdateMinLevel();
  void StopRuntime();
  // Starts a re-derivation in a task of its own.
  void StartClusterApply();

  Options options_;
  std::unique_ptr<common::Runtime> runtime_;

  std::string conf_path_;
  mutable std::mutex conf_mutex_;
  std::shared_ptr<const conf::Conf> conf_;
  std::shared_ptr<const conf::Conf> file_conf_;
  std::optional<std::string> go_live_source_;
  std::atomic<bool> captions_burn_in_ok_{false};
  bool supports_ipv6_ = false;

  // The program logger and the configuration it was built from.
  mutable std::mutex logger_mutex_;
  std::shared_ptr<logger::Logger> logger_;
  bool replace_logger_ = false;
  std::atomic<int> min_level_{1};

  std::unique_ptr<loghub::Hub> log_hub_;
  std::unique_ptr<loghub::Hub> ndi_events_;
  std::unique_ptr<loghub::Hub> cluster_events_;

  std::unique_ptr<externalcmd::Pool> external_cmd_pool_;
  std::unique_ptr<ExternalHooks> hooks_;
  std::shared_ptr<auth::Manager> auth_manager_;

  // Components and their copies for other threads.
  mutable std::shared_mutex components_mutex_;
  std::shared_ptr<PathManager> path_manager_;
  // The clients of static sources and forward destinations, for every path
  // manager of the process.
  std::unique_ptr<PathClients> path_clients_;
  std::array<std::shared_ptr<Component>, kSlotCount> slots_{};
  std::shared_ptr<LogCapture> journal_capture_;

  std::unique_ptr<confwatcher::ConfWatcher> conf_watcher_;
  common::WaitGroup watch_forwarder_;

  std::mutex events_mutex_;
  std::condition_variable events_cv_;
  std::deque<Posted> events_;
  common::Signal ended_;  // set when the run loop starts shutting down
  struct SignalWatch;
  std::unique_ptr<SignalWatch> signals_;

  std::atomic<bool> restart_update_{false};
  std::thread run_thread_;
  std::mutex done_mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
};

}  // namespace velm::core
