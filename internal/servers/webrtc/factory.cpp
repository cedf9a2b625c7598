/*
 * Supplies the core with a function that builds a WebRTC server, fills it from the settings and
 * shared services, starts it and returns it as a component. Each call makes a separate server.
 */
#include "internal/servers/webrtc/factory.hpp"

#include <memory>
#include <utility>

#include "internal/conf/conf.hpp"
#include "internal/core/core_rules.hpp"
#include "internal/core/path_manager.hpp"
#include "internal/servers/webrtc/server.hpp"

namespace velm::servers::webrtc {

namespace {

// Holds the server by value, so the pointer from APIWebRTC is good only while the component lives.
class component final : public core::Component {
 public:
  void Close() override { server.Close(); }
  defs::APIWebRTCServer* APIWebRTC() override { return &server; }

  Server server;
};

}  // namespace

core::Factory NewServerFactory() {
  return [](const core::Services& s) -> common::Result<std::unique_ptr<core::Component>> {
    auto c = std::make_unique<component>();
    Server& srv = c->server;
    const conf::Conf& conf = *s.Conf;
    srv.Address = conf.WebRTCAddress;
    srv.DumpPackets = conf.DumpPackets;
    srv.Encryption = conf.WebRTCEncryption;
    srv.ServerKey = conf.WebRTCServerKey;
    srv.ServerCert = conf.WebRTCServerCert;
    srv.AllowOrigins = conf.WebRTCAllowOrigins;
    srv.TrustedProxies = conf.WebRTCTrustedProxies;
    // The server takes its durations as plain counts of nanoseconds, here and for the timeouts
    // below.
    srv.ReadTimeout = conf.ReadTimeout.Nanoseconds();
    srv.WriteTimeout = conf.WriteTimeout.Nanoseconds();
    srv.UDPReadBufferSize = conf.UDPReadBufferSize;
    srv.LocalUDPAddress = conf.WebRTCLocalUDPAddress;
    srv.LocalTCPAddress = conf.WebRTCLocalTCPAddress;
    srv.SupportsIPv6 = s.SupportsIPv6;
    srv.IPsFromInterfaces = conf.WebRTCIPsFromInterfaces;
    srv.IPsFromInterfacesList = conf.WebRTCIPsFromInterfacesList;
    srv.IPsFromInterfacesExcludeList = conf.WebRTCIPsFromInterfacesExcludeList;
    srv.AdditionalHosts = core::rules::WebRTCAdditionalHosts(conf);
    srv.ICEServers = conf.WebRTCICEServers2;
    srv.STUNGatherTimeout = conf.WebRTCSTUNGatherTimeout.Nanoseconds();
    srv.HandshakeTimeout = conf.WebRTCHandshakeTimeout.Nanoseconds();
    srv.TrackGatherTimeout = conf.WebRTCTrackGatherTimeout.Nanoseconds();
    srv.ExternalCmdPool = s.ExternalCmdPool;
    // Ends up null when there is no lookup function, when the slot is empty or when its object is
    // not a serverMetrics.
    srv.Metrics = s.Get ? dynamic_cast<serverMetrics*>(s.Get(core::Slot::Metrics)) : nullptr;
    srv.PathManager = s.PathManager;
    srv.Parent = s.Parent;
    srv.Runtime = s.Runtime;
    // Runs after all the assignments, because starting reads them. On failure the component is
    // destroyed here and the caller gets only the error.
    if (auto st = srv.Initialize(); !st) return common::Fail(st.error());
    return std::unique_ptr<core::Component>(std::move(c));
  };
}

}  // namespace velm::servers::webrtc
