/*
 * Builds the SRT server from the core's global settings and wraps it as a component that the core
 * can close and reload. The factory fills the server's public fields first and calls Initialize
 * last, because requests can arrive as soon as the listener opens. When the start fails, the
 * caller gets the error and the component is destroyed together with its server.
 */
#include "internal/servers/srt/factory.hpp"

#include "internal/conf/conf.hpp"
#include "internal/core/path_manager.hpp"
#include "internal/servers/srt/server.hpp"

namespace velm::servers::srt {

namespace {

class component final : public core::Component {
 public:
  void Close() override { server.Close(); }
  // The passphrases of new connection requests come from the path settings.
  void ReloadPathConfs(const std::shared_ptr<const conf::Conf>& c) override {
    // The aliasing constructor points at Paths but shares ownership of the whole Conf, so the map
    // stays alive without being copied.
    server.ReloadPathConfs(std::shared_ptr<const conf::PathMap>(c, &c->Paths));
  }

  Server server;
};

}  // namespace

core::Factory NewServerFactory() {
  return [](const core::Services& s) -> common::Result<std::unique_ptr<core::Component>> {
    auto c = std::make_unique<component>();
    Server& srv = c->server;
    const conf::Conf& conf = *s.Conf;
    srv.Address = conf.SRTAddress;
    srv.RTSPAddress = conf.RTSPAddress;
    srv.ReadTimeout = conf.ReadTimeout;
    srv.WriteTimeout = conf.WriteTimeout;
    srv.UDPMaxPayloadSize = static_cast<int>(conf.UDPMaxPayloadSize);
    srv.UDPReadBufferSize = conf.UDPReadBufferSize;
    srv.RunOnConnect = conf.RunOnConnect;
    srv.RunOnConnectRestart = conf.RunOnConnectRestart;
    srv.RunOnDisconnect = conf.RunOnDisconnect;
    srv.PathConfs = std::shared_ptr<const conf::PathMap>(s.Conf, &s.Conf->Paths);
    srv.ExternalCmdPool = s.ExternalCmdPool;
    // The metrics register the server once their component implements the
    // registration.
    srv.Metrics = s.Get ? dynamic_cast<serverMetrics*>(s.Get(core::Slot::Metrics)) : nullptr;
    srv.PathManager = s.PathManager;
    srv.Parent = s.Parent;
    srv.Runtime = s.Runtime;
    if (auto st = srv.Initialize(); !st) return common::Fail(st.error());
    return std::unique_ptr<core::Component>(std::move(c));
  };
}

}  // namespace velm::servers::srt
