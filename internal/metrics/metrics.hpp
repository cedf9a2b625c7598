// The metrics endpoint: GET "/metrics" answers with the counters of every
// path, forward destination, session and connection of the server, in the
// Prometheus text exposition format.
//
//   metrics::Metrics m;
//   m.Runtime = &runtime; m.Address = ":9998"; m.ReadTimeout = 10s; m.WriteTimeout = 10s;
//   m.AuthManager = [&](auth::Request r) { return am.Authenticate(std::move(r)); };
//   m.Parent = &core_log;
//   if (auto st = m.Initialize(); !st) return st;
//   m.SetRTSPServer(&rtsp);      // each source, once it has started
//   ...
//   m.SetRTSPServer(nullptr);    // first step of the source's close
//   m.Close();
//
// The component keeps no counters and no cache: every request copies the
// registrations under the read lock and asks each registered source for
// its list, outside the lock. Clearing a registration waits until the
// requests that are still calling that source have returned from it, so a
// source is never called once it has gone; setters are therefore called
// from threads outside the runtime's pool (where the program's components
// close).
//
// Every request passes the CORS pre-flight step and the authentication
// step (action "metrics") before its route.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "internal/conf/ip_network.hpp"
#include "internal/core/components.hpp"
#include "internal/defs/api_servers.hpp"
#include "internal/defs/path.hpp"
#include "internal/logger/writer.hpp"
#include "internal/protocols/httpp/httpp.hpp"
#include "internal/protocols/httpp/router.hpp"
#include "internal/protocols/httpp/steps.hpp"

namespace common {
class Runtime;
}

namespace velm::metrics {

// The sources of one scrape: the registrations as copied under the lock
// (null: not registered).
struct Sources {
  defs::APIPathManager* PathManager = nullptr;
  defs::APIHLSServer* HLSServer = nullptr;
  defs::APIRTSPServer* RTSPServer = nullptr;
  defs::APIRTSPServer* RTSPSServer = nullptr;
  defs::APIRTMPServer* RTMPServer = nullptr;
  defs::APIRTMPServer* RTMPSServer = nullptr;
  defs::APISRTServer* SRTServer = nullptr;
  defs::APIWebRTCServer* WebRTCServer = nullptr;
  defs::APIMoQServer* MoQServer = nullptr;
};

// The body of "/metrics" for these sources and this raw query string. A
// source whose list fails counts as having nothing; a malformed query pair
// is ignored. Never fails.
common::Task<std::string> Render(Sources sources, std::string raw_query);

// The same, calling `done(i)` right after the last call into the i-th
// source of Sources (in declaration order, 0 to 8) or when it is skipped.
common::Task<std::string> Render(Sources sources, std::string raw_query, std::function<void(int)> done);

// A tag set: "{k1="v1",k2="v2"}", keys in ascending byte order, values as
// they are.
[[nodiscard]] std::string tags(const std::map<std::string, std::string>& t);
// Appends `name`, `tag_set`, a blank, the value and a line feed.
void metric(std::string& buf, std::string_view name, std::string_view tag_set, int64_t value);
// The same with a float: the shortest plain decimal that reads back the
// same value, never with an exponent; "NaN", "+Inf", "-Inf".
void metricFloat(std::string& buf, std::string_view name, std::string_view tag_set, double value);

class Metrics : public core::Component, public logger::Writer, public protocols::httpp::ListenerSettings {
 public:
  // Set by the owner before Initialize, with the listener's settings.
  protocols::httpp::Authenticator AuthManager;
  logger::Writer* Parent = nullptr;
  // The wait before a refusal of offered credentials; negative: random
  // below 4 s (tests shorten it).
  std::chrono::nanoseconds AuthErrorDelay{-1};

  Metrics();
  ~Metrics() override;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Builds the router and starts listening; fails with the HTTP server's
  // error (nothing then stays open, nothing is logged).
  [[nodiscard]] common::Status Initialize();
  // The listening address, once initialised.
  [[nodiscard]] std::string ListenAddress() const { return httpServer_.ListenAddress(); }
  // Stops listening and waits for running requests. The registrations are
  // left as they are. Idempotent.
  void Close() override;

  // Registration setters: store the source, or clear it with nullptr.
  // Clearing waits for the list calls of running requests on that source.
  void SetPathManager(defs::APIPathManager* pm);
  void SetHLSServer(defs::APIHLSServer* s);
  void SetRTSPServer(defs::APIRTSPServer* s);
  void SetRTSPSServer(defs::APIRTSPServer* s);
  void SetRTMPServer(defs::APIRTMPServer* s);
  void SetRTMPSServer(defs::APIRTMPServer* s);
  void SetSRTServer(defs::APISRTServer* s);
  void SetWebRTCServer(defs::APIWebRTCServer* s);
  void SetMoQServer(defs::APIMoQServer* s);

  // The core hands the path manager over as it builds and closes it.
  void SetPathManager(core::PathManager* pm) override;

  // logger::Writer: "[metrics] " and the text, to the parent.
  [[nodiscard]] bool Enabled(logger::Level level) const override;
  void LogText(logger::Level level, std::string_view text) override;

 private:
  enum Reg : int { PathManagerReg, HLSReg, RTSPReg, RTSPSReg, RTMPReg, RTMPSReg, SRTReg, WebRTCReg, MoQReg, RegCount };

  template <typename T>
  void set(T*& slot, Reg reg, T* value);
  // Copies the registrations and counts them as in use.
  Sources acquire();
  void release(int reg);

  common::Task<void> onMetrics(protocols::httpp::Context& ctx);

  protocols::httpp::Router router_;
  protocols::httpp::Server httpServer_;
  bool closed_ = true;  // until Initialize succeeds

  std::shared_mutex mutex_;
  Sources regs_;

  std::mutex usesMutex_;
  std::condition_variable usesChanged_;
  std::array<int, RegCount> uses_{};
};

}  // namespace velm::metrics
