#include "internal/conf/conf.hpp"
#include "internal/core/path_manager.hpp"
#include "internal/servers/rtmp/server.hpp"

namespace velm::servers::rtmp {

core::Factory NewServerFactory(bool encrypted) {
  return [encrypted](const core::Services& s) -> common::Result<std::unique_ptr<core::Component>> {
    const conf::Conf& c = *s.Conf;
    auto srv = std::make_unique<Server>(*s.Runtime);
    srv->Address = encrypted ? c.RTMPSAddress : c.RTMPAddress;
    srv->DumpPackets = c.DumpPackets;
    srv->ReadTimeout = c.ReadTimeout;
    srv->WriteTimeout = c.WriteTimeout;
    srv->Encryption = encrypted;
    srv->ServerCert = c.RTMPServerCert;
    srv->ServerKey = c.RTMPServerKey;
    srv->RTSPAddress = c.RTSPAddress;
    srv->TrustedProxies = c.RTMPTrustedProxies;
    srv->RunOnConnect = c.RunOnConnect;
    srv->RunOnConnectRestart = c.RunOnConnectRestart;
    srv->RunOnDisconnect = c.RunOnDisconnect;
    srv->ExternalCmdPool = s.ExternalCmdPool;
    srv->PathManager = s.PathManager;
    srv->Metrics = s.Get ? dynamic_cast<ServerMetrics*>(s.Get(core::Slot::Metrics)) : nullptr;
    srv->Parent = s.Parent;
    if (auto st = srv->Initialize(); !st) return common::Fail(std::move(st.error()));
    return std::unique_ptr<core::Component>(std::move(srv));
  };
}

}  // namespace velm::servers::rtmp
