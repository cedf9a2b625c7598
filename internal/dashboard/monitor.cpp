// The stream monitor's ticks, the public address and the network page.
#include "internal/dashboard/monitor.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "common/blocking.hpp"
#include "common/format.hpp"
#include "internal/conf/build_constants.hpp"
#include "internal/conf/conf.hpp"
#include "internal/conf/derived.hpp"
#include "internal/dashboard/dashboard.hpp"
#include "internal/dashboard/overview.hpp"
#include "internal/dashboard/parent.hpp"
#include "internal/dashboard/player.hpp"
#include "internal/defs/path.hpp"
#include "internal/httpclient/httpclient.hpp"
#include "internal/loghub/loghub.hpp"
#include "platform/ip_address.hpp"
#include "platform/network_interfaces.hpp"

namespace velm::dashboard {

namespace {

// The bitrate-drop rule: an average above this (bit/s) ...
constexpr double kDropFloor = 300000;
// ... and a sample below this share of it is low; three low samples in a
// row are a drop, a sample above the recovery share ends it.
constexpr double kDropShare = 0.25;
// With a tick every 2 s, three low samples mean about 6 s of low bitrate before the warning.
constexpr int kDropSamples = 3;
// With an average of 4 Mbit/s a sample is low below 1 Mbit/s, while the recovery event needs more
// than 2.4 Mbit/s; the gap keeps a rate near the lower limit from being reported as recovered.
constexpr double kRecoverShare = 0.6;

double monitorSeconds(common::SteadyTime::duration d) { return std::chrono::duration<double>(d).count(); }

// Builds the short name used in tunnel events: a proxy "norix-rtsp" on local port 8554 of type
// "tcp" becomes "rtsp 8554/tcp".
std::string proxyLabel(const TunnelProxyStatus& p) {
  std::string name = p.Name;
  if (name.starts_with("norix-")) name.erase(0, 6);
  return common::Sprintf("%s %d/%s", name, p.LocalPort, p.Type);
}

// Paths for which this is true are skipped by the monitor entirely: they get no state and post no
// events.
bool monitorOwnPath(std::string_view name) { return name.starts_with("call/") || name == "multiview"; }

// Private IPv4 ranges: 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16.
bool privateIPv4(const uint8_t* a) {
  // The mask keeps the upper four bits of the second byte: 172.31 gives 31 & 0xf0 = 16 and is
  // private, 172.32 gives 32 and is not.
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168);
}

// The 4 bytes of an IPv4 or IPv4-mapped IPv6 address; null otherwise.
const uint8_t* ipv4Form(const common::Bytes& ip) {
  // The pointer leads into the caller's buffer, so it may be used only while `ip` lives unchanged.
  if (ip.size() == 4) return ip.data();
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 16 && std::equal(kMapped, kMapped + 12, ip.begin())) return ip.data() + 12;
  return nullptr;
}

}  // namespace

std::string fmtRate(double bitsPerSecond) {
  if (bitsPerSecond >= 1000000) return common::Sprintf("%.1f Mbit/s", bitsPerSecond / 1000000);
  return common::Sprintf("%.0f kbit/s", bitsPerSecond / 1000);
}

logger::Level monitorLevel(std::string_view word) {
  if (word == "warn") return logger::Level::Warn;
  if (word == "debug") return logger::Level::Debug;
  if (word == "error") return logger::Level::Error;
  return logger::Level::Info;
}

// Compares each entry with the state kept under its name, then updates that state for the next
// tick. The checks for one path run in a fixed order: the online step sets `changedAt` and clears
// the average before the bitrate step reads them.
std::vector<monitorEvent> streamMonitor::Paths(common::SteadyTime now, double elapsed,
                                               const std::vector<defs::APIPath>& list) {
  std::vector<monitorEvent> out;
  auto post = [&](logger::Level level, std::string text) { out.push_back({level, std::move(text)}); };
  // Names met in this tick; the sweep at the end treats any remembered path that is not in here as
  // gone.
  std::set<std::string, std::less<>> seen;
  for (const auto& p : list) {
    if (monitorOwnPath(p.Name)) continue;
    seen.insert(p.Name);
    auto it = paths_.find(p.Name);
    // A path seen for the first time only sets its marks. Bytes and corrupted frames counted
    // before now belong to no tick, and taking them as new would give a false bitrate or warning.
    if (it == paths_.end()) {
      pathState s;
      s.changedAt = now;
      s.inBytes = p.InboundBytes;
      s.framesErr = p.InboundFramesInError;
      if (p.Online) {
        s.online = true;
        post(logger::Level::Info, common::Sprintf("stream \"%s\" is online", p.Name));
      }
      paths_.emplace(p.Name, s);
      continue;
    }
    pathState& s = it->second;

    // Online and offline.
    if (p.Online && !s.online) {
      const auto away = now - s.changedAt;
      // A path back after 12 s is a warning with the length of the gap; from exactly 60 s on it is
      // simply online again.
      if (away >= kReconnectWindow) {
        post(logger::Level::Info, common::Sprintf("stream \"%s\" is online", p.Name));
      } else {
        post(logger::Level::Warn,
             common::Sprintf("stream \"%s\" reconnected after %.0f s offline", p.Name, monitorSeconds(away)));
      }
      s.online = true;
      s.changedAt = now;
      // The returning source may run at another rate, so the old average is dropped. The new
      // `changedAt` also starts another warm-up of 20 s.
      s.rateAvg = 0;
      s.lowCount = 0;
      s.lowAlerted = false;
    } else if (!p.Online && s.online) {
      post(logger::Level::Warn, common::Sprintf("stream \"%s\" went offline", p.Name));
      s.online = false;
      // Marks the start of the outage, from which the next return measures its time away.
      s.changedAt = now;
    }

    // Corrupted frames: one sum at most once a minute; a counter that
    // started again only moves the mark.
    if (p.InboundFramesInError > s.framesErr && (!s.errAlertAt || now - *s.errAlertAt >= kErrorsEvery)) {
      post(logger::Level::Warn, common::Sprintf("stream \"%s\": %d corrupted frames received", p.Name,
                                                p.InboundFramesInError - s.framesErr));
      // The mark moves only together with an event, so frames counted during the silent minute are
      // not lost. With the mark at 100, a counter of 130 after 10 s posts nothing, and 150 after
      // 60 s reports 50.
      s.framesErr = p.InboundFramesInError;
      s.errAlertAt = now;
    }
    if (p.InboundFramesInError < s.framesErr) s.framesErr = p.InboundFramesInError;

    // Incoming bitrate.
    if (p.Online && elapsed > 0 && p.InboundBytes >= s.inBytes) {
      // The condition above rules out a division by zero and, should the byte counter have started
      // again, an unsigned difference that wraps round. 500,000 bytes in 2 s give 8 * 500,000 / 2
      // = 2,000,000 bit/s.
      const double sample = 8.0 * static_cast<double>(p.InboundBytes - s.inBytes) / elapsed;
      if (now - s.changedAt <= kWarmup) {
        // During the warm-up each sample replaces the average, so a slow start does not weigh on
        // it; the last such sample is where the smoothing begins.
        s.rateAvg = sample;
      } else if (s.rateAvg > kDropFloor && kDropShare * s.rateAvg > sample) {
        // A low sample is kept out of the average, which therefore stays at the rate before the
        // drop. Otherwise a long drop would pull the average down until the low rate looked
        // normal.
        s.lowCount += 1;
        // The flag limits a drop to one warning, however many low samples follow.
        if (s.lowCount >= kDropSamples && !s.lowAlerted) {
          post(logger::Level::Warn, common::Sprintf("stream \"%s\": incoming bitrate dropped from %s to %s", p.Name,
                                                    fmtRate(s.rateAvg), fmtRate(sample)));
          s.lowAlerted = true;
        }
      } else {
        // This must come before the lines below, which clear the flag and change the average it
        // compares with.
        if (s.lowAlerted && sample > kRecoverShare * s.rateAvg) {
          post(logger::Level::Info,
               common::Sprintf("stream \"%s\": incoming bitrate recovered (%s)", p.Name, fmtRate(sample)));
        }
        s.lowCount = 0;
        s.lowAlerted = false;
        // Each normal sample weighs a tenth: an average of 4,000,000 and a sample of 3,000,000
        // give 3,900,000.
        s.rateAvg = 0.9 * s.rateAvg + 0.1 * sample;
      }
    }
    // Set on every tick, even when no sample was taken, so that a restarted counter is measured
    // from its new value next time.
    s.inBytes = p.InboundBytes;
  }

  // Paths missing from the list lose their state, so one that returns later is handled as first
  // seen and posts "is online", not "reconnected".
  for (auto it = paths_.begin(); it != paths_.end();) {
    if (seen.contains(it->first)) {
      ++it;
      continue;
    }
    // The name and the flag are read before `erase` destroys the entry.
    if (it->second.online) post(logger::Level::Warn, common::Sprintf("stream \"%s\" went offline", it->first));
    it = paths_.erase(it);
  }
  return out;
}

std::vector<monitorEvent> streamMonitor::Tunnel(const TunnelStatus& status) {
  std::vector<monitorEvent> out;
  if (!status.Enabled) {
    // Switching the tunnel off is no failure of its services: their states are forgotten without
    // events, and a later start does not compare with old ones.
    tunnelUp_.clear();
  } else {
    for (const auto& p : status.Proxies) {
      // Reachability that is not known counts as reachable; only an explicit false makes a running
      // service down.
      const bool up = p.Phase == "running" && p.Reachable.value_or(true);
      const std::string label = proxyLabel(p);
      // An event needs a remembered state that differs, so the first sight of a service posts
      // nothing.
      if (const auto it = tunnelUp_.find(p.Name); it != tunnelUp_.end() && it->second != up) {
        if (up) {
          out.push_back({logger::Level::Info, "tunnel: " + label + " is up"});
        } else {
          // The reason is the most telling one at hand: the error text, else the failed
          // reachability, else just the phase.
          std::string reason = p.Phase;
          if (!p.Error.empty()) {
            reason = p.Error;
          } else if (p.Reachable && !*p.Reachable) {
            reason = "not reachable through the VPS";
          }
          out.push_back({logger::Level::Error, "tunnel: " + label + " is down (" + reason + ")"});
        }
      }
      // A tunnel that has just come up: its first connections post nothing.
      if (p.Phase == "connecting" && !tunnelWasEnabled_) continue;
      // On later ticks "connecting" is recorded as down, so a running service that falls back to
      // it posts an error and another event once it runs again.
      tunnelUp_[p.Name] = up;
    }
  }
  // Updated only after the loop, which needs the value of the previous tick.
  tunnelWasEnabled_ = status.Enabled;
  return out;
}

std::vector<monitorEvent> streamMonitor::ServerLog(const std::vector<loghub::Entry>& entries) {
  std::vector<monitorEvent> out;
  for (const auto& e : entries) {
    // Moved before the filter, so entries that post nothing are not read again either. An empty
    // list leaves the cursor where it was.
    logCursor_ = e.ID;
    if (e.Level == "error" && !e.Message.starts_with("[NDI")) out.push_back({logger::Level::Error, e.Message});
  }
  return out;
}

std::vector<monitorEvent> streamMonitor::NDI(const std::vector<loghub::Entry>& entries) {
  std::vector<monitorEvent> out;
  for (const auto& e : entries) {
    out.push_back({monitorLevel(e.Level), e.Message});
    // The cursor ends on the id of the last entry, which relies on the entries coming in rising
    // order.
    ndiCursor_ = e.ID;
  }
  return out;
}

std::vector<monitorEvent> streamMonitor::Cluster(const std::vector<loghub::Entry>& entries) {
  std::vector<monitorEvent> out;
  for (const auto& e : entries) {
    out.push_back({monitorLevel(e.Level), "cluster: " + e.Message});
    clusterCursor_ = e.ID;
  }
  return out;
}

common::Result<std::string> parsePublicIPAnswer(std::string_view body, std::string_view url) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t first = body.find_first_not_of(kSpace);
  // A body of white space only has no first character, and `substr` would throw on that position,
  // so it becomes an empty text and fails as an invalid answer.
  const std::string_view text = first == std::string_view::npos
                                    ? std::string_view()
                                    : body.substr(first, body.find_last_not_of(kSpace) - first + 1);
  const common::Bytes ip = platform::ParseIPAddress(text);
  if (ip.empty()) return common::Fail(common::Sprintf("invalid answer from %s", url));
  // A mapped address is shortened to its last four bytes, so that a service answering now in one
  // form and now in the other does not look like a changed address in `publicIPEvents`, which
  // compares text.
  if (const uint8_t* v4 = ipv4Form(ip)) return platform::FormatIPAddress(common::ByteView(v4, 4));
  return platform::FormatIPAddress(ip);
}

// `url` is taken by value because the coroutine still needs it after suspending, when a caller's
// string might be gone.
common::Task<common::Result<std::string>> detectPublicIP(std::string url) {
  auto req = httpclient::NewRequest("GET", url, "");
  if (!req) co_return common::Fail(req.error());
  req->Timeout = kPublicIPTimeout;
  auto resp = co_await httpclient::Do(std::move(*req), kPublicIPMaxAnswer);
  if (!resp) co_return common::Fail(resp.error());
  co_return parsePublicIPAnswer(resp->Body, url);
}

std::vector<monitorEvent> publicIPEvents(std::string_view previous, std::string_view ip,
                                         std::string_view publicAddress) {
  if (!previous.empty() && previous != ip) {
    return {{logger::Level::Error,
             common::Sprintf("the public IP of this server changed from %s to %s: encoders and viewers that use the "
                             "home address must be updated",
                             previous, ip)}};
  }
  // Tested only while no address was known before, so a lasting mismatch is not reported again
  // after every detection.
  if (previous.empty() && !publicAddress.empty() && !platform::ParseIPAddress(publicAddress).empty() &&
      publicAddress != ip) {
    return {{logger::Level::Warn,
             common::Sprintf("the public IP of this server is %s, but the configured public address is %s", ip,
                             publicAddress)}};
  }
  return {};
}

std::vector<std::string> lanIPsOf(const std::vector<platform::NetworkInterface>& interfaces) {
  std::vector<std::string> out;
  for (const auto& i : interfaces) {
    if (!i.Up || i.Loopback) continue;
    for (const auto& a : i.Addresses) {
      const uint8_t* v4 = ipv4Form(a.IP);
      // The four bytes are formatted, not the original address, so a mapped address is listed in
      // dotted form.
      if (v4 != nullptr && privateIPv4(v4)) out.push_back(platform::FormatIPAddress(common::ByteView(v4, 4)));
    }
  }
  return out;
}

std::vector<std::string> lanIPs() {
  auto list = platform::ListInterfaces();
  // A failed listing is not reported; the network page then shows no LAN addresses.
  if (!list) return {};
  return lanIPsOf(*list);
}

defs::JSON networkJSON(const conf::Conf& c, const networkFacts& f) {
  defs::JSON j = defs::JSON::object();
  // The configured address wins over the detected one; with neither the field is an empty string.
  j["home"] = c.PublicAddress.empty() ? f.detectedIP : c.PublicAddress;
  j["publicAddress"] = c.PublicAddress;
  j["detectedIP"] = f.detectedIP;
  j["detectError"] = f.detectError;
  defs::JSON ports = defs::JSON::object();
  if (c.Tunnel) {
    j["vps"] = conf::TunnelPublicHost(c);
    // The addresses are held by pointer into `c`, which outlives this table, and so are not
    // copied.
    const std::pair<const char*, const std::string*> services[] = {{"rtsp", &c.RTSPAddress},
                                                                   {"rtmp", &c.RTMPAddress},
                                                                   {"hls", &c.HLSAddress},
                                                                   {"webrtc", &c.WebRTCAddress},
                                                                   {"srt", &c.SRTAddress}};
    for (const auto& [name, address] : services) {
      const int64_t port = portOf(*address);
      // A service whose address gives port 0 is left out of the object instead of being shown with
      // a useless port.
      if (port != 0) ports[name] = conf::TunnelRemotePort(c, name, port);
    }
  } else {
    j["vps"] = "";
  }
  j["vpsPorts"] = std::move(ports);
  // Empty lists are written as null, not as [], here and for "lan".
  j["tunnelServices"] = c.TunnelServices.empty() ? defs::JSON(nullptr) : defs::JSON(c.TunnelServices);
  j["lan"] = f.lan.empty() ? defs::JSON(nullptr) : defs::JSON(f.lan);
  j["webrtcTCPPort"] = portOf(c.WebRTCLocalTCPAddress);
  j["webrtcUDPPort"] = portOf(c.WebRTCLocalUDPAddress);
  defs::JSON eps = defs::JSON::object();
  for (const auto& [key, e] : endpoints(c)) eps[key] = e.MarshalJSON();
  j["endpoints"] = std::move(eps);
  // This flag is present in every answer, while "detectedAt" itself appears only after a
  // successful detection.
  j["detectedAtValid"] = f.detectedAt.has_value();
  j["localClient"] = f.localClient;
  if (!f.externalPlayer.empty()) j["externalPlayer"] = f.externalPlayer;
  if (f.detectedAt) j["detectedAt"] = f.detectedAt->RFC3339Nano();
  return j;
}

std::string publicIPURLInForce() {
  if (const char* v = std::getenv("NORIX_PUBLIC_IP_URL"); v != nullptr) return v;
  return std::string(conf::PublicIPURL());
}

// ---- the loops and the network page ----

common::Task<void> Dashboard::runMonitor() {
  using namespace boost::asio::experimental::awaitable_operators;
  common::Clock& clock = monitorClock();
  common::Timer ticker(co_await common::asio::this_coro::executor, clock);
  // Lives in the coroutine as long as the loop does, so the path states and the cursors carry over
  // from tick to tick.
  streamMonitor m;
  common::SteadyTime last = clock.Now();
  common::SteadyTime next = last;
  while (!closing_->IsSet()) {
    next = common::NextTick(next, kMonitorInterval, clock.Now());
    ticker.ResetAt(next);
    const auto which = co_await (ticker.Wait() || closing_->Wait());
    // Index 0 is the timer; any other result means the dashboard is closing, and the tick is not
    // run.
    if (which.index() != 0) break;
    const common::SteadyTime now = clock.Now();
    // The measured time is used instead of the nominal 2 s, since a late tick would otherwise make
    // the bitrate look too high.
    const double elapsed = monitorSeconds(now - last);
    last = now;

    std::vector<monitorEvent> events;
    auto add = [&](std::vector<monitorEvent> more) {
      for (auto& e : more) events.push_back(std::move(e));
    };
    if (PathManager != nullptr) {
      // A failed listing skips the path step. Passing on an empty list instead would report every
      // online path as offline.
      if (auto list = co_await pathsList()) add(m.Paths(now, elapsed, list->Items));
    }
    add(m.Tunnel(Parent->DashboardTunnelStatus()));
    if (LogHub != nullptr) {
      auto logged = m.ServerLog(LogHub->Since(m.LogCursor()));
      // The dashboard's own alerts are events already (localAlert); their
      // log lines are not copied a second time.
      std::erase_if(logged, [&](const monitorEvent& e) {
        constexpr std::string_view kOwn = "[dashboard] ";
        return e.Message.starts_with(kOwn) && isLocalAlert(std::string_view(e.Message).substr(kOwn.size()));
      });
      add(std::move(logged));
    }
    add(m.NDI(Parent->NDIEvents().Since(m.NDICursor())));
    add(m.Cluster(Parent->ClusterEvents().Since(m.ClusterCursor())));
    // Posted only once all steps are done, in the order of the steps: paths, tunnel, server log,
    // NDI, cluster.
    for (auto& e : events) events_.Add(e.Level, std::move(e.Message));
  }
}

common::Task<void> Dashboard::runPublicIPDetection() {
  using namespace boost::asio::experimental::awaitable_operators;
  common::Clock& clock = monitorClock();
  common::Timer pause(co_await common::asio::this_coro::executor, clock);
  while (!closing_->IsSet()) {
    auto which = co_await (detectPublicIP(PublicIPURL) || closing_->Wait());
    if (which.index() != 0) co_return;  // closed during the detection: nothing is recorded
    // Refers into `which`, so it is valid only within this round of the loop.
    auto& result = std::get<0>(which);
    std::string previous;
    {
      std::lock_guard lock(publicIP_.mu);
      // Copied before the new address overwrites it; `publicIPEvents` needs both to tell a change.
      previous = publicIP_.ip;
      if (!result) {
        // A failure leaves the last known address and its time in place, so the network page shows
        // them beside the error.
        publicIP_.err = result.error().Message();
      } else {
        publicIP_.ip = *result;
        publicIP_.detectedAt = common::LocalTime::In(wall().WallNow());
        publicIP_.err.clear();
      }
    }
    if (result) {
      // Done after the lock is released. Without a configuration the public address is empty,
      // which rules out the mismatch warning.
      const auto c = Parent->APIConfigSnapshot();
      for (auto& e : publicIPEvents(previous, *result, c ? std::string_view(c->PublicAddress) : std::string_view())) {
        events_.Add(e.Level, std::move(e.Message));
      }
    }
    // Counted from the end of the detection, so a slow answer moves the next one back and two
    // never overlap.
    pause.ResetAt(clock.Now() + kPublicIPInterval);
    const auto waited = co_await (pause.Wait() || closing_->Wait());
    if (waited.index() != 0) break;
  }
}

std::shared_ptr<const conf::Conf> Dashboard::runConf() {
  auto c = Parent->APIConfigSnapshot();
  if (!c) return c;
  const auto session = Parent->VELMSessionSnapshot();
  // The session is passed as a pointer into the local snapshot, or as null when there is none.
  return conf::WithVELMView(c, session ? &*session : nullptr);
}

void Dashboard::routesMonitor(protocols::httpp::RouterGroup& g) { route(g, "GET", "/network", &Dashboard::onNetwork); }

common::Task<void> Dashboard::onNetwork(Context& ctx) {
  networkFacts f;
  {
    // The facts are copied in a scope of their own, so the mutex is free again before the first
    // `co_await`; holding it while suspended could block the detection loop.
    std::lock_guard lock(publicIP_.mu);
    f.detectedIP = publicIP_.ip;
    f.detectedAt = publicIP_.detectedAt;
    f.detectError = publicIP_.err;
  }
  f.localClient = isLoopback(ctx.Req.RemoteAddr);
  // Listing the interfaces and looking for a player may block, so both go through `OffPool`. The
  // lambda captures nothing and so does not depend on the state of this coroutine.
  auto facts = co_await common::OffPool([] { return std::make_pair(lanIPs(), externalPlayer().Kind); });
  f.lan = std::move(facts.first);
  f.externalPlayer = std::move(facts.second);
  auto c = runConf();
  // The page still answers without a running configuration, then with the default ports and
  // addresses.
  if (!c) c = std::make_shared<const conf::Conf>(conf::Conf::WithDefaults());
  co_await writeJSON(ctx, 200, networkJSON(*c, f));
}

}  // namespace velm::dashboard
