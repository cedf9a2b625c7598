// What the dashboard asks of its owner, the core (implemented over
// `core::Core` by the dashboard's factory; tests give their own).
//
// Every operation is safe from any task at any time: it reads the running
// configuration or a component of the moment, and gives a fixed neutral
// answer while that component does not run. The records of subsystems that
// are not part of this program yet (tunnel, sound, NDI, cluster) have their
// neutral form here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "common/local_time.hpp"
#include "common/sync.hpp"
#include "internal/conf/velm_session.hpp"
#include "internal/core/viewer.hpp"
#include "internal/defs/api_servers.hpp"
#include "internal/defs/json.hpp"
#include "internal/logger/writer.hpp"

namespace velm::conf {
struct Conf;
struct OptionalGlobal;
struct OptionalPath;
}  // namespace velm::conf

namespace velm::loghub {
class Hub;
}  // namespace velm::loghub

namespace velm::cluster {
class Node;
}  // namespace velm::cluster

namespace velm::dashboard {

// One forwarded service of the tunnel, as the overview shows it.
struct TunnelProxyStatus {
  std::string Name;
  std::string Type;
  int64_t LocalPort = 0;
  std::string Remote;
  std::string Phase;
  std::string Error;
  std::optional<bool> Reachable;  // none until checked
  bool VPSOnly = false;
  std::optional<common::LocalTime> CheckedAt;

  // {"name","type","localPort","remote","phase","error","reachable","vpsOnly","checkedAt"}
  [[nodiscard]] defs::JSON MarshalJSON() const;
};

// The tunnel's state; without a tunnel: off, no server, no proxies.
struct TunnelStatus {
  bool Enabled = false;
  std::string Server;  // host and port of the relay
  std::string Protocol;
  int64_t Restarts = 0;
  std::vector<TunnelProxyStatus> Proxies;

  // {"enabled","server","protocol","restarts","proxies"}; "proxies" is a
  // list, never null.
  [[nodiscard]] defs::JSON MarshalJSON() const;
};

class dashboardParent : public logger::Writer {
 public:
  // The edit of the configuration file that makes a change last; empty for
  // none. The core runs it once the change is in force and before anything
  // else it does (a reload for an earlier edit of the file, above all), and
  // answers with its error; it runs on the core's own thread and may block.
  using fileStep = std::function<common::Status()>;

  // Changes of the configuration: each waits for the core's answer (its
  // validation or reload error, or the error of `save`). Cancelling the
  // calling task before the core took the change withdraws it.
  virtual common::Task<common::Status> APIConfigGlobalPatch(conf::OptionalGlobal patch) = 0;
  // The same with `taken`, set once the core has taken the change: from
  // then on it is applied or refused whatever happens to the caller (its
  // reload may close the dashboard that asked). Without an override the
  // signal is never set and `save` runs after the answer of
  // APIConfigGlobalPatch.
  virtual common::Task<common::Status> APIConfigGlobalPatchTaken(conf::OptionalGlobal patch,
                                                                 std::shared_ptr<common::Signal> taken, fileStep save);
  virtual common::Task<common::Status> APIConfigPathsAdd(std::string name, conf::OptionalPath entry, fileStep save) = 0;
  virtual common::Task<common::Status> APIConfigPathsDelete(std::string name, fileStep save) = 0;
  virtual common::Task<common::Status> APIConfigPathsPatch(std::string name, conf::OptionalPath patch,
                                                           fileStep save) = 0;
  // The running configuration (read-only); none before there is one.
  [[nodiscard]] virtual std::shared_ptr<const conf::Conf> APIConfigSnapshot() = 0;

  // Whether the captioned copy of the program is healthy.
  virtual void CaptionsBurnIn(bool ok) = 0;
  // The cluster's events (always there) and its node (none without a
  // cluster).
  virtual loghub::Hub& ClusterEvents() = 0;
  [[nodiscard]] virtual cluster::Node* ClusterNode() = 0;
  // The SRT server's connections; empty when it is off.
  virtual common::Task<std::vector<defs::APISRTConn>> DashboardSRTConns() = 0;
  [[nodiscard]] virtual TunnelStatus DashboardTunnelStatus() = 0;
  // Every reading client of the protocol servers that run.
  virtual common::Task<std::vector<core::Viewer>> DashboardViewers() = 0;
  // Which local path is the Go Live program now.
  virtual void GoLiveSource(std::string path) = 0;
  // The hosted account's session; none when not signed in.
  [[nodiscard]] virtual std::optional<conf::VELMSession> VELMSessionSnapshot() = 0;

  // NDI: its status, a detection of the runtime and ffmpeg, the test
  // source, and its events (always there). Their records come with the NDI
  // subsystem; until then the neutral answers are {"enabled": false,
  // "supported": true, "runtime": "", "outputs": []}, an empty detection
  // {} and the error "terminated".
  [[nodiscard]] virtual defs::JSON NDIStatus() = 0;
  virtual common::Task<defs::JSON> NDIDetect(bool refresh) = 0;
  virtual common::Task<common::Result<defs::JSON>> NDITestSource() = 0;
  virtual loghub::Hub& NDIEvents() = 0;

  // Sound: whether the desk microphone is in the intercom call, the paths
  // the desk output mixes, the sound status ({"outputs": []} without a
  // sound manager) and the test tone on an output (false without one).
  [[nodiscard]] virtual bool SoundDeskInCall() = 0;
  virtual void SoundSetCallVoices(std::vector<std::string> paths) = 0;
  [[nodiscard]] virtual defs::JSON SoundStatus() = 0;
  virtual common::Task<common::Result<bool>> SoundTone(std::string device) = 0;
};

}  // namespace velm::dashboard
