// The slots through which the core builds the components of other areas
// (protocol servers, playback, control API, metrics, dashboard, journal, ...).
//
// The core owns the order, the decision whether a component is wanted (its
// switch in the effective configuration) and whether a reload closes it
// (its settings changed, or a component it depends on closed). A slot's
// factory only builds: it reads its settings from the effective
// configuration, takes its collaborators from `Services`, initialises the
// component and returns it, or returns the error of its initialisation
// (for example a listener that cannot bind), which stops the build.
//
// An area fills its slot in app/components.cpp, one line per slot:
//
//   // internal/servers/rtsp/factory.hpp
//   core::Factory NewServerFactory(bool encrypted);
//
//   // internal/servers/rtsp/factory.cpp
//   core::Factory NewServerFactory(bool encrypted) {
//     return [encrypted](const core::Services& s) -> common::Result<std::unique_ptr<core::Component>> {
//       auto srv = std::make_unique<Server>(*s.Runtime);
//       srv->Address = encrypted ? s.Conf->RTSPSAddress : s.Conf->RTSPAddress;
//       srv->PathManager = s.PathManager;
//       srv->Parent = s.Parent;
//       COMMON_RETURN_IF_ERROR(srv->Initialize());
//       return srv;   // Server derives from core::Component
//     };
//   }
//
//   // app/components.cpp
//   f[core::Slot::RTSP] = servers::rtsp::NewServerFactory(false);
//   f[core::Slot::RTSPS] = servers::rtsp::NewServerFactory(true);
//
// A slot without a factory is left empty: the core logs nothing and builds
// the rest. Components are built from, and closed on, the core's own thread
// (never a pool thread), so `Close` may block until the component has ended.
// Other tasks reach a component only through `Core::Get` (atomic copies): it
// is published after its factory returned and withdrawn before `Close` runs.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "internal/logger/writer.hpp"

namespace common {
class Runtime;
}  // namespace common

namespace velm::conf {
struct Conf;
struct Path;
}  // namespace velm::conf

namespace velm::auth {
class Manager;
}  // namespace velm::auth

namespace velm::externalcmd {
class Pool;
}  // namespace velm::externalcmd

namespace velm::loghub {
class Hub;
}  // namespace velm::loghub

namespace velm::defs {
class APIRTSPServer;
class APIRTMPServer;
class APIHLSServer;
class APIWebRTCServer;
class APISRTServer;
class APIMoQServer;
}  // namespace velm::defs

namespace velm::core {

class Core;
class PathManager;

// The components built through slots, in building order. The core's own
// components (program logger, external-command pool, authentication manager,
// path manager, configuration watcher) are not slots.
enum class Slot : int {
  Metrics,        // "metrics"
  PPROF,          // "pprof"
  RecordCleaner,  // when a path deletes old recordings
  Playback,       // "playback"
  // (the path manager is built here)
  SoundManager,  // always; gets ReloadConf on every reload
  NDIManager,    // always; gets SetPathManager and ReloadConf
  RTSP,          // "rtsp", encryption "no" or "optional"
  RTSPS,         // "rtsp", encryption "optional" or "strict"
  RTMP,          // "rtmp", encryption "no" or "optional"
  RTMPS,         // "rtmp", encryption "optional" or "strict"
  HLS,           // "hls"
  WebRTC,        // "webrtc"
  SRT,           // "srt"
  MoQ,           // "moq"
  ClusterHub,    // "clusterHub"
  GoLiveHub,     // "goLiveHub"
  API,           // "api"
  Updater,       // "updateCheck"; a running one gets ReloadConf instead
  Dashboard,     // "dashboard"
  Tunnel,        // "tunnel"
  // Started outside the build order: the journal from the file
  // configuration before the first build, the cluster node after it.
  Journal,      // "netlog"
  ClusterNode,  // "cluster" not "none"
  Count,
};

inline constexpr size_t kSlotCount = static_cast<size_t>(Slot::Count);

// The name of a slot, as log lines and tests show it ("RTSP server").
[[nodiscard]] std::string_view SlotName(Slot s);

// A running component. Besides `Close`, the core calls the other members
// only on the slots named in their comments; the defaults do nothing.
class Component {
 public:
  virtual ~Component() = default;

  // Stops the component and waits until its tasks, sockets and children are
  // gone. Called once, on the core's thread.
  virtual void Close() = 0;

  // Sound manager, NDI manager (every reload), self-updater (every build
  // while it runs): the new effective configuration.
  virtual void ReloadConf(const std::shared_ptr<const conf::Conf>& /*conf*/) {}

  // Record cleaner, playback server, SRT server (its passphrases): the
  // resolved path settings changed.
  virtual void ReloadPathConfs(const std::shared_ptr<const conf::Conf>& /*conf*/) {}

  // NDI manager, metrics: the current path manager, or none while it is
  // rebuilt (the metrics: before it starts to close).
  virtual void SetPathManager(PathManager* /*pm*/) {}

  // Protocol servers whose component wraps the server: the server as the
  // control API reaches it. A component that is itself the server needs
  // none of these (the API casts it).
  virtual defs::APIRTSPServer* APIRTSP() { return nullptr; }
  virtual defs::APIRTMPServer* APIRTMP() { return nullptr; }
  virtual defs::APIHLSServer* APIHLS() { return nullptr; }
  virtual defs::APIWebRTCServer* APIWebRTC() { return nullptr; }
  virtual defs::APISRTServer* APISRT() { return nullptr; }
  virtual defs::APIMoQServer* APIMoQ() { return nullptr; }
};

// The server of a slot's component as the control API reaches it: what the
// component's accessor gives, or the component itself when it implements
// the interface; none for an empty slot.
//   auto* srt = core::APIFaceOf(c, &core::Component::APISRT);
template <typename I>
I* APIFaceOf(Component* c, I* (Component::*get)()) {
  if (c == nullptr) return nullptr;
  if (I* p = (c->*get)()) return p;
  return dynamic_cast<I*>(c);
}

// The journal also receives the program's log lines (Info and above, Debug
// when the log level is Debug). Its component implements this as well.
class LogCapture {
 public:
  virtual ~LogCapture() = default;
  // Any thread.
  virtual void Capture(logger::Level level, std::string_view message) = 0;
};

// What a factory gets. Pointers are not owned and stay valid until the
// component's Close has returned.
struct Services {
  common::Runtime* Runtime = nullptr;
  // The effective configuration the component is built from.
  std::shared_ptr<const conf::Conf> Conf;
  // The core: the log parent of every component, and its services to the
  // control API, the dashboard and the managers.
  core::Core* Core = nullptr;
  logger::Writer* Parent = nullptr;
  externalcmd::Pool* ExternalCmdPool = nullptr;
  auth::Manager* AuthManager = nullptr;
  // Null for the slots built before it (metrics, profiler, record cleaner,
  // playback) and for the journal.
  core::PathManager* PathManager = nullptr;
  // The components of slots built earlier in this or a previous build
  // (null when absent): the metrics for every server, the servers and hubs
  // for the control API.
  std::function<Component*(Slot)> Get;
  // The file the configuration came from; empty when none was read.
  std::string ConfPath;
  bool SupportsIPv6 = false;
  // The dashboard log, the NDI events and the cluster events.
  loghub::Hub* LogHub = nullptr;
  loghub::Hub* NDIEvents = nullptr;
  loghub::Hub* ClusterEvents = nullptr;
  // Self-updater: asks the core to end and the process to restart (exit 75).
  std::function<void()> RestartForUpdate;
};

using Factory = std::function<common::Result<std::unique_ptr<Component>>(const Services&)>;

// One factory per slot; an empty one leaves its slot unused.
struct Factories {
  std::array<Factory, kSlotCount> Slots{};

  Factory& operator[](Slot s) { return Slots[static_cast<size_t>(s)]; }
  const Factory& operator[](Slot s) const { return Slots[static_cast<size_t>(s)]; }
};

}  // namespace velm::core
