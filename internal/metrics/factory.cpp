/*
 * Builds the metrics endpoint from the core's services and returns it as a core component. The
 * class it creates inherits Metrics and the registration interfaces of the protocol servers, so a
 * server can reach its own interface by a cast on the one object. Listener settings,
 * authentication and parent are filled in before Initialize, because that call starts the listener
 * with them.
 */
#include "internal/metrics/factory.hpp"

#include <memory>
#include <utility>

#include "internal/auth/manager.hpp"
#include "internal/conf/conf.hpp"
#include "internal/metrics/metrics.hpp"
#include "internal/servers/hls/server.hpp"
#include "internal/servers/moq/server.hpp"
#include "internal/servers/rtmp/server.hpp"
#include "internal/servers/rtsp/server.hpp"
#include "internal/servers/srt/server.hpp"
#include "internal/servers/webrtc/server_metrics.hpp"

namespace velm::metrics {

namespace {

// The metrics as each server sees them: its own narrow registration
// interface.
class component final : public Metrics,
                        public servers::rtsp::ServerMetrics,
                        public servers::rtmp::ServerMetrics,
                        public servers::hls::ServerMetrics,
                        public servers::srt::serverMetrics,
                        public servers::webrtc::serverMetrics,
                        public servers::moq::serverMetrics {
 public:
  // Implements the server interface's virtual by forwarding to the function of the same name in
  // Metrics; without the qualifier the call would go to itself without end.
  void SetRTSPServer(defs::APIRTSPServer* s) override { Metrics::SetRTSPServer(s); }
  void SetRTSPSServer(defs::APIRTSPServer* s) override { Metrics::SetRTSPSServer(s); }
  void SetRTMPServer(defs::APIRTMPServer* s) override { Metrics::SetRTMPServer(s); }
  void SetRTMPSServer(defs::APIRTMPServer* s) override { Metrics::SetRTMPSServer(s); }
  void SetHLSServer(defs::APIHLSServer* s) override { Metrics::SetHLSServer(s); }
  void SetSRTServer(defs::APISRTServer* s) override { Metrics::SetSRTServer(s); }
  void SetWebRTCServer(defs::APIWebRTCServer* s) override { Metrics::SetWebRTCServer(s); }
  void SetMoQServer(defs::APIMoQServer* s) override { Metrics::SetMoQServer(s); }
};

}  // namespace

core::Factory NewMetricsFactory() {
  return [](const core::Services& s) -> common::Result<std::unique_ptr<core::Component>> {
    const conf::Conf& c = *s.Conf;
    auto m = std::make_unique<component>();
    // The cast limits the assignment to the ListenerSettings base; the other members of the
    // component are left alone.
    static_cast<protocols::httpp::ListenerSettings&>(*m) =
        protocols::httpp::ListenerFromConf(c, s.Runtime, c.MetricsAddress, c.MetricsEncryption, c.MetricsServerKey,
                                           c.MetricsServerCert, c.MetricsAllowOrigins, c.MetricsTrustedProxies);
    auth::Manager* am = s.AuthManager;
    // Captures the pointer, not the manager, so the manager must outlive the component.
    m->AuthManager = [am](auth::Request req) { return am->Authenticate(std::move(req)); };
    m->Parent = s.Parent;
    // On failure the half-built component is destroyed on return and the caller gets only the
    // error.
    if (auto st = m->Initialize(); !st) return common::Fail(st.error());
    return std::unique_ptr<core::Component>(std::move(m));
  };
}

}  // namespace velm::metrics
