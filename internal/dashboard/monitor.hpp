// The stream monitor and the public address: the two background loops that
// tell the operator, through the dashboard's events, what changed in the
// server and on the network.
//
// `streamMonitor` is the memory of the monitor loop (`runMonitor` of
// `Dashboard`, every 2 s): each tick compares the live path list with the
// previous one (online, reconnected, offline, corrupted frames, a collapse
// of the incoming bitrate and its recovery), the tunnel's services with the
// previous ones, and copies the new error lines of the server log and the
// NDI and cluster events. It only computes: a tick returns the events, which
// the loop posts in order.
//
//   streamMonitor m(clock.Now());
//   for (auto& e : m.Paths(now, elapsed, list)) events.Add(e.Level, e.Message);
//
// The public address (`publicIPState`) is asked of a what-is-my-IP service
// (`detectPublicIP`) at the start of the dashboard and every 5 minutes
// after (`runPublicIPDetection`); the network page (`networkJSON`) shows it
// with every address and port an operator hands out.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/asio.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/local_time.hpp"
#include "internal/defs/json.hpp"
#include "internal/logger/writer.hpp"

namespace velm::conf {
struct Conf;
}  // namespace velm::conf

namespace velm::defs {
struct APIPath;
}  // namespace velm::defs

namespace velm::loghub {
struct Entry;
}  // namespace velm::loghub

namespace velm::platform {
struct NetworkInterface;
}  // namespace velm::platform

namespace velm::dashboard {

struct TunnelStatus;

// The period of the monitor loop and of the public-address detection.
inline constexpr std::chrono::seconds kMonitorInterval{2};
inline constexpr std::chrono::minutes kPublicIPInterval{5};
// The limit of one detection, and the most of its answer that is read.
inline constexpr std::chrono::seconds kPublicIPTimeout{10};
inline constexpr size_t kPublicIPMaxAnswer = 100;

// One event for the dashboard's events hub.
struct monitorEvent {
  logger::Level Level = logger::Level::Info;
  std::string Message;

  friend bool operator==(const monitorEvent&, const monitorEvent&) = default;
};

// "%.1f Mbit/s" from 1,000,000 bit/s on, else "%.0f kbit/s".
[[nodiscard]] std::string fmtRate(double bitsPerSecond);

// The hub level of an NDI or cluster event's level word: "warn", "debug" and
// "error" as they are, any other word info.
[[nodiscard]] logger::Level monitorLevel(std::string_view word);

// What the monitor remembers of one path between ticks.
struct pathState {
  bool online = false;
  common::SteadyTime changedAt;
  uint64_t inBytes = 0;
  uint64_t framesErr = 0;                        // as of the last corrupted-frames event, or first seen
  std::optional<common::SteadyTime> errAlertAt;  // none before the first event
  double rateAvg = 0;                            // bit/s, smoothed
  int lowCount = 0;
  bool lowAlerted = false;
};

class streamMonitor {
 public:
  // Paths back within this time reconnected; after it they are online again.
  static constexpr std::chrono::seconds kReconnectWindow{60};
  // Corrupted frames are reported at most once in this time.
  static constexpr std::chrono::seconds kErrorsEvery{60};
  // The first seconds after a path came online only set the average.
  static constexpr std::chrono::seconds kWarmup{20};

  // The path step of one tick over the (already filtered) list: the events
  // in list order, then the offline events of the paths that left it.
  [[nodiscard]] std::vector<monitorEvent> Paths(common::SteadyTime now, double elapsedSeconds,
                                                const std::vector<defs::APIPath>& list);
  // The tunnel step: services that went up or down since the last tick.
  [[nodiscard]] std::vector<monitorEvent> Tunnel(const TunnelStatus& status);
  // The server log step: its new error lines but NDI's ("[NDI..."), as
  // they are. Moves the cursor over every entry read.
  [[nodiscard]] std::vector<monitorEvent> ServerLog(const std::vector<loghub::Entry>& entries);
  // The NDI and cluster steps: every new entry at its mapped level, the
  // cluster's behind "cluster: ".
  [[nodiscard]] std::vector<monitorEvent> NDI(const std::vector<loghub::Entry>& entries);
  [[nodiscard]] std::vector<monitorEvent> Cluster(const std::vector<loghub::Entry>& entries);

  // The ids read so far in the three hubs.
  [[nodiscard]] uint64_t LogCursor() const { return logCursor_; }
  [[nodiscard]] uint64_t NDICursor() const { return ndiCursor_; }
  [[nodiscard]] uint64_t ClusterCursor() const { return clusterCursor_; }
  [[nodiscard]] const std::map<std::string, pathState, std::less<>>& States() const { return paths_; }

 private:
  std::map<std::string, pathState, std::less<>> paths_;
  std::map<std::string, bool, std::less<>> tunnelUp_;
  bool tunnelWasEnabled_ = false;
  uint64_t logCursor_ = 0;
  uint64_t ndiCursor_ = 0;
  uint64_t clusterCursor_ = 0;
};

// The last public-address detection, written by its loop and read by the
// network page under `mu`.
struct publicIPState {
  std::mutex mu;
  std::string ip;                               // canonical text; empty until the first success
  std::optional<common::LocalTime> detectedAt;  // when `ip` was detected
  std::string err;                              // the last failure; emptied by a success
};

// The address in a what-is-my-IP answer: white space trimmed, an IPv4 or
// IPv6 address in canonical text (IPv4 dotted, an IPv4-mapped IPv6 address
// as IPv4). Fails with "invalid answer from <url>".
[[nodiscard]] common::Result<std::string> parsePublicIPAnswer(std::string_view body, std::string_view url);

// GETs `url` within kPublicIPTimeout and reads at most kPublicIPMaxAnswer
// bytes of its body (the status is not examined). The client's error as it
// is ("request timed out" included), or parsePublicIPAnswer's.
common::Task<common::Result<std::string>> detectPublicIP(std::string url);

// The events of a successful detection of `ip`, given the address known
// before (empty: none) and the "publicAddress" setting: a changed address
// is an error; on the first success, a configured IP address that differs
// is a warning (a host name is never compared).
[[nodiscard]] std::vector<monitorEvent> publicIPEvents(std::string_view previous, std::string_view ip,
                                                       std::string_view publicAddress);

// The private IPv4 addresses (10/8, 172.16/12, 192.168/16) of the interfaces
// that are up and not loopback, in the system's order; IPv4-mapped IPv6
// addresses count as IPv4.
[[nodiscard]] std::vector<std::string> lanIPsOf(const std::vector<platform::NetworkInterface>& interfaces);
// The same of this computer's interfaces now; empty when they cannot be
// listed.
[[nodiscard]] std::vector<std::string> lanIPs();

// What the network page shows besides the configuration.
struct networkFacts {
  std::string detectedIP;
  std::optional<common::LocalTime> detectedAt;
  std::string detectError;
  std::vector<std::string> lan;
  bool localClient = false;
  std::string externalPlayer;  // "VLC", "ffplay" or empty
};

// The answer of GET /api/network for the running configuration `c` (seen
// with the hosted-service session).
[[nodiscard]] defs::JSON networkJSON(const conf::Conf& c, const networkFacts& f);

// The what-is-my-IP address in force: NORIX_PUBLIC_IP_URL when that variable
// is set (empty: detection off), else the build's.
[[nodiscard]] std::string publicIPURLInForce();

}  // namespace velm::dashboard
