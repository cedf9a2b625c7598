#include "internal/core/core.hpp"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include <CLI/CLI.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/format.hpp"
#include "common/runtime.hpp"
#include "internal/alwaysavailablecheck/always_available_check.hpp"
#include "internal/auth/manager.hpp"
#include "internal/conf/conf.hpp"
#include "internal/conf/derived.hpp"
#include "internal/confwatcher/conf_watcher.hpp"
#include "internal/core/core_rules.hpp"
#include "internal/core/external_hooks.hpp"
#include "internal/core/path_clients.hpp"
#include "internal/core/path_manager.hpp"
#include "internal/core/path_recorder.hpp"
#include "internal/externalcmd/cmd.hpp"
#include "internal/logger/logger.hpp"
#include "internal/loghub/loghub.hpp"
#include "internal/upgrade/upgrade.hpp"

namespace velm::core {

namespace asio = common::asio;
using ConfPtr = std::shared_ptr<const conf::Conf>;

namespace {

void Print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void PrintErr(std::string_view text) { Print(common::Sprintf("ERR: %s\n", text)); }

// The temporary logger of start-up: warnings and errors on standard output.
common::Result<std::unique_ptr<logger::Logger>> TemporaryLogger() {
  auto l = std::make_unique<logger::Logger>();
  l->Level = logger::Level::Warn;
  l->Destinations = {logger::Destination::Stdout};
  COMMON_RETURN_IF_ERROR(l->Initialize());
  return l;
}

conf::WarnFunc WarnTo(logger::Writer& w) {
  return [&w](std::string_view msg) { w.Log(logger::Level::Warn, "%s", msg); };
}

std::string Absolute(const std::string& p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  return ec ? p : abs.lexically_normal().string();
}

struct CommandLine {
  std::string Confpath;
  bool Version = false;
  bool CheckVersion = false;
  bool Upgrade = false;
  std::string ValidateConf;
};

// Checks a configuration file: 0 when it is valid, else 1.
int ValidateConf(const std::string& path) {
  Print(common::Sprintf("configuration file: %s\n", path));
  auto tmp = TemporaryLogger();
  if (!tmp) {
    PrintErr(tmp.error().Message());
    return kExitFailure;
  }
  alwaysavailablecheck::Checks checks;
  auto loaded = conf::Load(path, {}, WarnTo(**tmp), &checks);
  (*tmp)->Close();
  if (!loaded) {
    PrintErr(loaded.error().Message());
    return kExitFailure;
  }
  Print("configuration file is valid\n");
  return kExitOK;
}

}  // namespace

// The process signals that end the run loop.
struct Core::SignalWatch {
  explicit SignalWatch(asio::io_context& ctx) : set(ctx, SIGINT, SIGTERM) {}
  asio::signal_set set;
};

Core::Core(Options options) : options_(std::move(options)) {}

Core::~Core() {
  if (run_thread_.joinable()) {
    Close();
    run_thread_.join();
  }
  StopRuntime();
}

void Core::StopRuntime() {
  if (signals_) {
    boost::system::error_code ec;
    signals_->set.cancel(ec);
  }
  if (runtime_) runtime_->Stop();
  signals_.reset();
}

Core::Started Core::New(const std::vector<std::string>& args, Options options) {
  const std::string banner = common::Sprintf("VELM Live %s, %s, %s", options.Version, kBannerOS, kBannerArch);

  CommandLine cli;
  CLI::App app{banner, options.ProgramName};
  app.add_option("confpath", cli.Confpath, "path to a config file. The default is velmlive.yml.");
  app.add_flag("--version", cli.Version, "print version");
  app.add_flag("--check-version", cli.CheckVersion, "check whether a new version is available");
  app.add_flag("--upgrade", cli.Upgrade, "upgrade executable to the latest version");
  app.add_option("--validate-conf", cli.ValidateConf, "check whether a configuration file is valid")
      ->option_text("path");
  try {
    app.parse(std::vector<std::string>(args.rbegin(), args.rend()));
  } catch (const CLI::CallForHelp&) {
    Print(app.help());
    return {nullptr, kExitOK};
  } catch (const CLI::ParseError& e) {
    Print(app.help());
    std::fputs(common::Sprintf("%s: error: %s\n", options.ProgramName, e.what()).c_str(), stderr);
    return {nullptr, kExitUsage};
  }

  int one_shot = int(cli.Version) + int(cli.CheckVersion) + int(cli.Upgrade) + int(!cli.ValidateConf.empty());
  if (one_shot > 1) {
    PrintErr("only one of --version, --check-version, --upgrade and --validate-conf can be used at a time");
    return {nullptr, kExitFailure};
  }
  if (cli.Version) {
    Print(options.Version + "\n");
    return {nullptr, kExitOK};
  }
  if (cli.CheckVersion) {
    auto newer = upgrade::CheckVersion(options.Version, kBannerArch);
    if (!newer) {
      PrintErr(newer.error().Message());
      return {nullptr, kExitFailure};
    }
    return {nullptr, *newer ? kExitNewerVersion : kExitOK};
  }
  if (cli.Upgrade) {
    if (auto st = upgrade::Upgrade(options.Version, kBannerArch); !st) {
      PrintErr(st.error().Message());
      return {nullptr, kExitFailure};
    }
    return {nullptr, kExitOK};
  }
  if (!cli.ValidateConf.empty()) return {nullptr, ValidateConf(cli.ValidateConf)};

  std::unique_ptr<Core> c(new Core(std::move(options)));
  if (!c->Start(cli.Confpath)) return {nullptr, kExitFailure};
  return {std::move(c), kExitOK};
}

common::Status Core::Start(const std::string& conf_path) {
  runtime_ = std::make_unique<common::Runtime>(options_.Threads);
  log_hub_ = std::make_unique<loghub::Hub>();
  ndi_events_ = std::make_unique<loghub::Hub>();
  cluster_events_ = std::make_unique<loghub::Hub>();

  // Signals are caught from here on; one that comes during start-up is
  // taken by the run loop.
  signals_ = std::make_unique<SignalWatch>(runtime_->Context());
  signals_->set.async_wait([this](const boost::system::error_code& ec, int) {
    if (!ec) Post(Event::Interrupt);
  });

  auto tmp = TemporaryLogger();
  if (!tmp) {
    PrintErr(tmp.error().Message());
    StopRuntime();
    return common::Fail(tmp.error());
  }

  alwaysavailablecheck::Checks checks;
  auto loaded = conf::Load(conf_path, conf::DefaultConfNames(), WarnTo(**tmp), &checks);
  if (!loaded) {
    PrintErr(loaded.error().Message());
    (*tmp)->Close();
    StopRuntime();
    return common::Fail(loaded.error());
  }
  conf_path_ = loaded->second;
  auto file = std::make_shared<const conf::Conf>(std::move(loaded->first));
  {
    std::lock_guard lock(conf_mutex_);
    file_conf_ = file;
  }
  auto eff = EffectiveConf(file);
  {
    std::lock_guard lock(conf_mutex_);
    conf_ = eff;
  }
  UpdateMinLevel();

  StartJournal(**tmp);

  auto st = CreateResources(true);
  if (st) {
    if (rules::Wanted(Slot::ClusterNode, *eff)) {
      if (auto cn = BuildSlot(Slot::ClusterNode, true); !cn) Log(logger::Level::Error, "%s", cn.error().Message());
    }
  }
  if (!st) {
    if (CurrentLogger()) {
      Log(logger::Level::Error, "%s", st.error().Message());
    } else {
      PrintErr(st.error().Message());
    }
    CloseResources(nullptr);
    CloseJournal();
    (*tmp)->Close();
    StopRuntime();
    return st;
  }

  run_thread_ = std::thread([this] { Run(); });
  (*tmp)->Close();
  return common::Ok();
}

ConfPtr Core::EffectiveConf(const ConfPtr& file) const {
  ConfPtr c = file;
  if (options_.ClusterConf && (c->Cluster == "standby" || c->Cluster == "balance")) c = options_.ClusterConf(c);
  c = conf::WithVELM(c, nullptr);
  std::string source;
  {
    std::lock_guard lock(conf_mutex_);
    source = go_live_source_.value_or("");
  }
  c = conf::WithGoLiveSource(c, source);
  c = conf::WithCaptionsBurnIn(c, captions_burn_in_ok_.load());
  return c;
}

ConfPtr Core::Conf() const {
  std::lock_guard lock(conf_mutex_);
  return conf_;
}

ConfPtr Core::FileConf() const {
  std::lock_guard lock(conf_mutex_);
  return file_conf_;
}


// ---- logging ----

std::shared_ptr<logger::Logger> Core::CurrentLogger() const {
  std::lock_guard lock(logger_mutex_);
  return logger_;
}

void Core::SetLogger(std::shared_ptr<logger::Logger> l) {
  {
    std::lock_guard lock(logger_mutex_);
    logger_ = std::move(l);
  }
  UpdateMinLevel();
}

void Core::UpdateMinLevel() {
  int min = static_cast<int>(logger::Level::Error) + 1;
  if (auto l = CurrentLogger()) min = std::min(min, static_cast<int>(l->Level));
  auto c = Conf();
  min = std::min(min, c ? static_cast<int>(c->LogLevel) : static_cast<int>(logger::Level::Debug));
  {
    std::shared_lock lock(components_mutex_);
    if (journal_capture_) min = std::min(min, static_cast<int>(logger::Level::Info));
  }
  min_level_.store(min);
}

bool Core::Enabled(logger::Level level) const { return static_cast<int>(level) >= min_level_.load(); }

void Core::LogText(logger::Level level, std::string_view text) {
  if (auto l = CurrentLogger(); l && l->Enabled(level)) l->LogText(level, text);
  auto c = Conf();
  bool to_hub = !c || static_cast<int>(level) >= static_cast<int>(c->LogLevel);
  if (to_hub) log_hub_->Add(level, std::string(text));
  std::shared_ptr<LogCapture> journal;
  {
    std::shared_lock lock(components_mutex_);
    journal = journal_capture_;
  }
  if (journal && (to_hub || level >= logger::Level::Info)) journal->Capture(level, text);
}

// ---- components ----

std::shared_ptr<Component> Core::Get(Slot s) const {
  std::shared_lock lock(components_mutex_);
  return slots_[static_cast<size_t>(s)];
}

std::shared_ptr<PathManager> Core::GetPathManager() const {
  std::shared_lock lock(components_mutex_);
  return path_manager_;
}

Services Core::MakeServices(const ConfPtr& c) const {
  Services s;
  s.Runtime = runtime_.get();
  s.Conf = c;
  s.Core = const_cast<Core*>(this);
  s.Parent = const_cast<Core*>(this);
  s.ExternalCmdPool = external_cmd_pool_.get();
  s.AuthManager = auth_manager_.get();
  s.PathManager = path_manager_.get();
  s.Get = [this](Slot slot) { return Get(slot).get(); };
  s.ConfPath = conf_path_;
  s.SupportsIPv6 = supports_ipv6_;
  s.LogHub = log_hub_.get();
  s.NDIEvents = ndi_events_.get();
  s.ClusterEvents = cluster_events_.get();
  s.RestartForUpdate = [self = const_cast<Core*>(this)] { self->RequestRestartForUpdate(); };
  return s;
}

common::Status Core::BuildSlot(Slot s, bool wanted, const ConfPtr& from) {
  const size_t i = static_cast<size_t>(s);
  if (!wanted || Get(s) || !options_.Factories[s]) return common::Ok();
  auto built = options_.Factories[s](MakeServices(from ? from : Conf()));
  if (!built) return common::Fail(built.error());
  std::shared_ptr<Component> comp(std::move(*built));
  std::unique_lock lock(components_mutex_);
  slots_[i] = std::move(comp);
  return common::Ok();
}

void Core::CloseSlot(Slot s) {
  std::shared_ptr<Component> comp;
  {
    std::unique_lock lock(components_mutex_);
    comp = std::move(slots_[static_cast<size_t>(s)]);
  }
  if (comp) comp->Close();
}

common::Status Core::CreateResources(bool first) {
  const ConfPtr c = Conf();

  // 1. The program logger.
  if (!CurrentLogger() || replace_logger_) {
    auto l = std::make_shared<logger::Logger>();
    l->Level = static_cast<logger::Level>(static_cast<int>(c->LogLevel));
    l->Destinations.clear();
    for (const auto& d : c->LogDestinations) l->Destinations.push_back(static_cast<logger::Destination>(int(d)));
    l->Structured = c->LogStructured;
    l->File = c->LogFile;
    l->SysLogPrefix = c->SysLogPrefix;
    COMMON_RETURN_IF_ERROR(l->Initialize());
    SetLogger(std::move(l));
    replace_logger_ = false;
  }

  // 2. What only the first build does.
  if (first) {
    Log(logger::Level::Info, "VELM Live %s, %s, %s", options_.Version, kBannerOS, kBannerArch);
    if (!conf_path_.empty()) {
      Log(logger::Level::Info, "configuration loaded from %s", Absolute(conf_path_));
    } else {
      std::string looked;
      for (const auto& name : conf::DefaultConfNames()) {
        if (!looked.empty()) looked += ", ";
        looked += Absolute(name);
      }
      Log(logger::Level::Warn, "configuration file not found (looked in %s), using an empty configuration", looked);
    }
    {
      asio::ip::udp::socket probe(runtime_->Context());
      boost::system::error_code ec;
      probe.open(asio::ip::udp::v6(), ec);
      if (!ec) probe.bind(asio::ip::udp::endpoint(asio::ip::address_v6::any(), 0), ec);
      supports_ipv6_ = !ec;
    }
    external_cmd_pool_ = std::make_unique<externalcmd::Pool>(*runtime_);
    external_cmd_pool_->Initialize();
    hooks_ = std::make_unique<ExternalHooks>(*external_cmd_pool_);
  }

  // 3. Authentication.
  if (!auth_manager_) {
    auto am = std::make_shared<auth::Manager>();
    am->Method = c->AuthMethod;
    am->InternalUsers = c->AuthInternalUsers;
    am->HTTPAddress = c->AuthHTTPAddress;
    am->HTTPFingerprint = c->AuthHTTPFingerprint;
    am->HTTPExclude = c->AuthHTTPExclude;
    am->JWTJWKS = c->AuthJWTJWKS;
    am->JWTJWKSFingerprint = c->AuthJWTJWKSFingerprint;
    am->JWTClaimKey = c->AuthJWTClaimKey;
    am->JWTExclude = c->AuthJWTExclude;
    am->JWTInHTTPQuery = c->AuthJWTInHTTPQuery;
    am->JWTIssuer = c->AuthJWTIssuer;
    am->JWTAudience = c->AuthJWTAudience;
    am->ReadTimeout = c->ReadTimeout;
    auth_manager_ = std::move(am);
  }

  // 4-7. Metrics, profiler, record cleaner, playback.
  for (Slot s : {Slot::Metrics, Slot::PPROF, Slot::RecordCleaner, Slot::Playback}) {
    COMMON_RETURN_IF_ERROR(BuildSlot(s, rules::Wanted(s, *c)));
  }

  // 8. The path manager.
  if (!GetPathManager()) {
    if (!path_clients_) path_clients_ = std::make_unique<PathClients>(*runtime_);
    auto pm = std::make_shared<PathManager>();
    pm->StaticSourceFactories = &path_clients_->Sources;
    pm->ForwardDestFactories = &path_clients_->Dests;
    pm->RTSPAddress = c->RTSPAddress;
    pm->DumpPackets = c->DumpPackets;
    pm->ReadTimeout = c->ReadTimeout;
    pm->WriteTimeout = c->WriteTimeout;
    pm->WriteQueueSize = static_cast<int>(c->WriteQueueSize);
    pm->UDPReadBufferSize = c->UDPReadBufferSize;
    pm->UDPMaxPayloadSize = static_cast<int>(c->UDPMaxPayloadSize);
    pm->RTPMaxPayloadSize = rules::RTPMaxPayloadSize(*c);
    pm->SupportsIPv6 = supports_ipv6_;
    pm->PathConfs = c->Paths;
    auth::Manager* am = auth_manager_.get();
    pm->Authenticate = [am](auth::Request r) { return am->Authenticate(std::move(r)); };
    pm->Parent = this;
    pm->Runtime = runtime_.get();
    pm->Hooks = hooks_.get();
    pm->NewRecorder = PathRecorderFactory(*runtime_);
    pm->Initialize();
    std::unique_lock lock(components_mutex_);
    path_manager_ = std::move(pm);
  }

  // 9-11. Sound and NDI managers.
  COMMON_RETURN_IF_ERROR(BuildSlot(Slot::SoundManager, true));
  COMMON_RETURN_IF_ERROR(BuildSlot(Slot::NDIManager, true));
  if (auto ndi = Get(Slot::NDIManager)) ndi->SetPathManager(path_manager_.get());
  if (auto metrics = Get(Slot::Metrics)) metrics->SetPathManager(path_manager_.get());

  // 12-22. Protocol servers, hubs, control API.
  for (Slot s : {Slot::RTSP, Slot::RTSPS, Slot::RTMP, Slot::RTMPS, Slot::HLS, Slot::WebRTC, Slot::SRT, Slot::MoQ,
                 Slot::ClusterHub, Slot::GoLiveHub, Slot::API}) {
    COMMON_RETURN_IF_ERROR(BuildSlot(s, rules::Wanted(s, *c)));
  }

  // 23. The self-updater: none for a development build; a running one
  // takes the new schedule.
  if (auto up = Get(Slot::Updater)) {
    up->ReloadConf(c);
  } else if (options_.Version != "v0.0.0") {
    COMMON_RETURN_IF_ERROR(BuildSlot(Slot::Updater, rules::Wanted(Slot::Updater, *c)));
  }

  // 24-25. Dashboard, tunnel.
  COMMON_RETURN_IF_ERROR(BuildSlot(Slot::Dashboard, rules::Wanted(Slot::Dashboard, *c)));
  COMMON_RETURN_IF_ERROR(BuildSlot(Slot::Tunnel, rules::Wanted(Slot::Tunnel, *c)));

  // 26. The configuration watcher, made once.
  if (first && !conf_path_.empty()) {
    auto w = std::make_unique<confwatcher::ConfWatcher>(*runtime_);
    w->FilePath = conf_path_;
    w->OnError = [this](std::string_view err) { Log(logger::Level::Error, "%s", err); };
    COMMON_RETURN_IF_ERROR(w->Initialize());
    conf_watcher_ = std::move(w);
    watch_forwarder_.Add();
    asio::co_spawn(runtime_->Context(), ForwardFileChanges(), asio::detached);
  }
  return common::Ok();
}

common::Task<void> Core::ForwardFileChanges() {
  auto& signal = conf_watcher_->Watch();
  while (true) {
    auto changed = co_await signal.Receive();
    if (!changed) break;
    Post(Event::FileChanged);
  }
  watch_forwarder_.Done();
}

void Core::CloseResources(const ConfPtr& next) {
  const ConfPtr cur = Conf();
  rules::Units closing;
  if (!next) {
    closing.set();
  } else {
    closing = rules::Closing(*cur, *next);
    replace_logger_ = false;
  }
  auto closes = [&](auto unit) { return closing.test(rules::Index(unit)); };

  // Survivors take the settings they can change while running.
  if (next) {
    if (auth_manager_ && !closes(rules::Own::AuthManager) && cur->AuthInternalUsers != next->AuthInternalUsers) {
      auth_manager_->ReloadInternalUsers(next->AuthInternalUsers);
    }
    if (cur->Paths != next->Paths) {
      for (Slot s : {Slot::RecordCleaner, Slot::Playback, Slot::SRT}) {
        if (auto comp = Get(s); comp && !closes(s)) comp->ReloadPathConfs(next);
      }
      if (auto pm = GetPathManager(); pm && !closes(rules::Own::PathManager)) pm->ReloadPathConfs(next->Paths);
    }
  }

  if (!next && conf_watcher_) {
    conf_watcher_->Close();
    watch_forwarder_.WaitBlocking();
    conf_watcher_.reset();
  }
  for (Slot s : {Slot::Tunnel, Slot::Dashboard, Slot::Updater, Slot::API, Slot::ClusterHub, Slot::GoLiveHub,
                 Slot::SRT, Slot::MoQ, Slot::WebRTC, Slot::HLS, Slot::RTMPS, Slot::RTMP, Slot::RTSPS, Slot::RTSP}) {
    if (closes(s)) CloseSlot(s);
  }
  if (next) {
    if (auto sound = Get(Slot::SoundManager)) sound->ReloadConf(next);
    if (auto ndi = Get(Slot::NDIManager)) {
      if (closes(rules::Own::PathManager)) ndi->SetPathManager(nullptr);
      ndi->ReloadConf(next);
    }
  } else {
    CloseSlot(Slot::SoundManager);
    CloseSlot(Slot::NDIManager);
    CloseSlot(Slot::ClusterNode);
  }
  if (closes(rules::Own::PathManager)) {
    std::shared_ptr<PathManager> pm;
    {
      std::unique_lock lock(components_mutex_);
      pm = std::move(path_manager_);
    }
    if (auto metrics = Get(Slot::Metrics); metrics && pm) metrics->SetPathManager(nullptr);
    if (pm) pm->Close();
    // The SRT connections that outlived their destinations end with the
    // last path manager.
    if (!next && path_clients_) path_clients_->Close();
  }
  for (Slot s : {Slot::Playback, Slot::RecordCleaner, Slot::PPROF, Slot::Metrics}) {
    if (closes(s)) CloseSlot(s);
  }
  if (closes(rules::Own::AuthManager)) auth_manager_.reset();

  if (!next && external_cmd_pool_) {
    Log(logger::Level::Info, "waiting for running hooks");
    external_cmd_pool_->Close();
  }

  if (closes(rules::Own::Logger)) {
    if (!next) {
      auto l = CurrentLogger();
      SetLogger(nullptr);
      if (l) l->Close();
    } else {
      replace_logger_ = true;
    }
  }
}

// ---- journal ----

void Core::StartJournal(logger::Writer& tmp) {
  const ConfPtr file = FileConf();
  if (!options_.Factories[Slot::Journal] || !rules::Wanted(Slot::Journal, *file)) return;
  if (auto st = BuildSlot(Slot::Journal, true, file); !st) {
    tmp.Log(logger::Level::Warn, "connection journal: %s", st.error().Message());
    return;
  }
  {
    std::unique_lock lock(components_mutex_);
    journal_capture_ = std::dynamic_pointer_cast<LogCapture>(slots_[static_cast<size_t>(Slot::Journal)]);
  }
  UpdateMinLevel();
}

void Core::CloseJournal() {
  {
    std::unique_lock lock(components_mutex_);
    journal_capture_.reset();
  }
  UpdateMinLevel();
  CloseSlot(Slot::Journal);
}

// ---- run loop ----

void Core::Post(Event ev, std::shared_ptr<common::Signal> done, std::shared_ptr<ChangeRequest> change) {
  {
    std::lock_guard lock(events_mutex_);
    events_.push_back({ev, std::move(done), std::move(change)});
  }
  events_cv_.notify_one();
}

common::Status Core::ApplyConf(ConfPtr file, ConfPtr eff) {
  {
    std::lock_guard lock(conf_mutex_);
    file_conf_ = std::move(file);
  }
  auto old_logger = CurrentLogger();
  CloseResources(eff);
  {
    std::lock_guard lock(conf_mutex_);
    conf_ = std::move(eff);
  }
  UpdateMinLevel();
  auto st = CreateResources(false);
  auto now = CurrentLogger();
  if (!st) {
    if (now != old_logger) {
      SetLogger(old_logger);
      if (now) now->Close();
    }
    return st;
  }
  if (now != old_logger && old_logger) old_logger->Close();
  return common::Ok();
}

common::Status Core::ReloadConf(ConfPtr file) {
  auto eff = EffectiveConf(file);
  return ApplyConf(std::move(file), std::move(eff));
}

common::Status Core::ReloadOrRecover(ConfPtr file) {
  const ConfPtr prev_file = FileConf();
  const ConfPtr prev = Conf();
  auto st = ReloadConf(std::move(file));
  if (st) return st;
  Log(logger::Level::Error, "%s", st.error().Message());
  // Serve on with the configuration that ran before the change.
  if (auto back = ApplyConf(prev_file, prev); !back) Log(logger::Level::Error, "%s", back.error().Message());
  return st;
}

// ---- change requests ----

struct Core::ChangeRequest {
  enum State { Pending, Taken, Abandoned };
  std::function<common::Status(conf::Conf&)> apply;
  std::atomic<int> state{Pending};
  common::Signal taken;
  std::shared_ptr<common::Signal> taken_out;  // the requester's, when given
  FileStep save;                              // run once the change is in force
  common::Signal answered;
  common::Status result;
};

common::Task<common::Status> Core::Change(std::function<common::Status(conf::Conf&)> apply,
                                          std::shared_ptr<common::Signal> taken, FileStep save) {
  if (ended_.IsSet()) co_return common::Fail("terminated");
  auto req = std::make_shared<ChangeRequest>();
  req->apply = std::move(apply);
  req->taken_out = std::move(taken);
  req->save = std::move(save);
  Post(Event::Change, nullptr, req);

  bool cancelled = false;
  try {
    using namespace boost::asio::experimental::awaitable_operators;
    co_await (req->taken.Wait() || ended_.Wait());
  } catch (const std::exception&) {
    // The calling task was cancelled: both waits end with operation_aborted
    // (Asio reports them together as multiple_exceptions).
    cancelled = true;
  }
  int pending = ChangeRequest::Pending;
  if (req->state.compare_exchange_strong(pending, ChangeRequest::Abandoned)) {
    co_return common::Fail(cancelled ? "context canceled" : "terminated");
  }
  // Taken: the answer comes whatever happens to the requester meanwhile.
  co_await asio::this_coro::reset_cancellation_state();
  co_await req->answered.Wait();
  co_return req->result;
}

void Core::DoChange(ChangeRequest& req) {
  int pending = ChangeRequest::Pending;
  if (!req.state.compare_exchange_strong(pending, ChangeRequest::Taken)) return;  // the requester gave up
  req.taken.Set();
  if (req.taken_out) req.taken_out->Set();
  auto next = std::make_shared<conf::Conf>(FileConf()->Clone());
  common::Status st = req.apply(*next);
  if (st) st = next->Validate(nullptr);
  if (st) {
    Log(logger::Level::Info, "reloading configuration (API request)");
    st = ReloadOrRecover(std::move(next));
  }
  if (st && req.save) st = req.save();
  req.result = std::move(st);
  req.answered.Set();
}

common::Task<common::Status> Core::APIConfigGlobalPatch(conf::OptionalGlobal patch,
                                                        std::shared_ptr<common::Signal> taken, FileStep save) {
  auto apply = [patch = std::move(patch)](conf::Conf& c) { return c.PatchGlobal(patch); };
  std::function<common::Status(conf::Conf&)> fn = std::move(apply);
  co_return co_await Change(std::move(fn), std::move(taken), std::move(save));
}

common::Task<common::Status> Core::APIConfigPathDefaultsPatch(conf::OptionalPath patch,
                                                              std::shared_ptr<common::Signal> taken, FileStep save) {
  auto apply = [patch = std::move(patch)](conf::Conf& c) { return c.PatchPathDefaults(patch); };
  std::function<common::Status(conf::Conf&)> fn = std::move(apply);
  co_return co_await Change(std::move(fn), std::move(taken), std::move(save));
}

common::Task<common::Status> Core::APIConfigPathsAdd(std::string name, conf::OptionalPath entry,
                                                     std::shared_ptr<common::Signal> taken, FileStep save) {
  auto apply = [name = std::move(name), entry = std::move(entry)](conf::Conf& c) { return c.AddPath(name, entry); };
  std::function<common::Status(conf::Conf&)> fn = std::move(apply);
  co_return co_await Change(std::move(fn), std::move(taken), std::move(save));
}

common::Task<common::Status> Core::APIConfigPathsPatch(std::string name, conf::OptionalPath patch,
                                                       std::shared_ptr<common::Signal> taken, FileStep save) {
  auto apply = [name = std::move(name), patch = std::move(patch)](conf::Conf& c) {
    return c.PatchPath(name, patch);
  };
  std::function<common::Status(conf::Conf&)> fn = std::move(apply);
  co_return co_await Change(std::move(fn), std::move(taken), std::move(save));
}

common::Task<common::Status> Core::APIConfigPathsReplace(std::string name, conf::OptionalPath entry,
                                                         std::shared_ptr<common::Signal> taken, FileStep save) {
  auto apply = [name = std::move(name), entry = std::move(entry)](conf::Conf& c) {
    return c.ReplacePath(name, entry);
  };
  std::function<common::Status(conf::Conf&)> fn = std::move(apply);
  co_return co_await Change(std::move(fn), std::move(taken), std::move(save));
}

common::Task<common::Status> Core::APIConfigPathsDelete(std::string name, std::shared_ptr<common::Signal> taken,
                                                        FileStep save) {
  auto apply = [name = std::move(name)](conf::Conf& c) { return c.RemovePath(name); };
  std::function<common::Status(conf::Conf&)> fn = std::move(apply);
  co_return co_await Change(std::move(fn), std::move(taken), std::move(save));
}

void Core::Run() {
  alwaysavailablecheck::Checks checks;
  while (true) {
    Posted posted;
    {
      std::unique_lock lock(events_mutex_);
      events_cv_.wait(lock, [this] { return !events_.empty(); });
      posted = std::move(events_.front());
      events_.pop_front();
    }
    const Event ev = posted.ev;
    if (ev == Event::Cancel) break;
    if (ev == Event::Interrupt) {
      Log(logger::Level::Info, "shutting down gracefully");
      break;
    }
    if (ev == Event::Change) {
      DoChange(*posted.change);
      continue;
    }
    if (ev == Event::Rederive) {
      ReloadOrRecover(FileConf());
      posted.done->Set();
      continue;
    }
    Log(logger::Level::Info, "reloading configuration (file changed)");
    auto loaded = conf::Load(conf_path_, {}, WarnTo(*this), &checks);
    if (!loaded) {
      Log(logger::Level::Error, "%s", loaded.error().Message());
      continue;
    }
    ReloadOrRecover(std::make_shared<const conf::Conf>(std::move(loaded->first)));
  }

  ended_.Set();
  // Requests not taken yet: their requesters answer "terminated".
  {
    std::lock_guard lock(events_mutex_);
    for (auto& p : events_) {
      if (p.done) p.done->Set();
    }
    events_.clear();
  }
  CloseResources(nullptr);
  CloseJournal();
  {
    std::lock_guard lock(done_mutex_);
    done_ = true;
  }
  done_cv_.notify_all();
}

common::Task<void> Core::ClusterApply() {
  if (ended_.IsSet()) co_return;
  auto done = std::make_shared<common::Signal>();
  Post(Event::Rederive, done);
  using namespace boost::asio::experimental::awaitable_operators;
  co_await (done->Wait() || ended_.Wait());
}

void Core::Close() {
  Post(Event::Cancel);
  Wait();
}

void Core::Wait() {
  std::unique_lock lock(done_mutex_);
  done_cv_.wait(lock, [this] { return done_; });
}

void Core::RequestRestartForUpdate() {
  restart_update_.store(true);
  auto later = [this]() -> common::Task<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
    co_await t.async_wait(asio::use_awaitable);
    Post(Event::Cancel);
  };
  asio::co_spawn(runtime_->Context(), later, asio::detached);
}

}  // namespace velm::core
