/*
 * Turns the core's global settings into a running server: the factory copies them into the
 * server's fields, initializes it, and hands back a component that owns it and forwards Close and
 * the control API to it.
 */
#include "internal/servers/moq/factory.hpp"

#include "internal/conf/conf.hpp"
#include "internal/core/path_manager.hpp"
#include "internal/servers/moq/server.hpp"

namespace velm::servers::moq {

namespace {

class component final : public core::Component {
 public:
  void Close() override { server.Close(); }
  defs::APIMoQServer* APIMoQ() override { return &server; }

  Server server;
};

}  // namespace

core::Factory NewServerFactory() {
  return [](const core::Services& s) -> common::Result<std::unique_ptr<core::Component>> {
    auto c = std::make_unique<component>();
    // Refers into the heap object, so it stays valid until c is moved out at the end.
    Server& srv = c->server;
    const conf::Conf& conf = *s.Conf;
    srv.HTTP2Address = conf.MoQHTTP2Address;
    srv.HTTP3Address = conf.MoQHTTP3Address;
    srv.QUICAddress = conf.MoQQUICAddress;
    srv.ServerKey = conf.MoQServerKey;
    srv.ServerCert = conf.MoQServerCert;
    srv.AllowOrigins = conf.MoQAllowOrigins;
    srv.TrustedProxies = conf.MoQTrustedProxies;
    srv.UDPReadBufferSize = conf.UDPReadBufferSize;
    srv.ReadTimeout = conf.ReadTimeout.Nanoseconds();
    srv.WriteTimeout = conf.WriteTimeout.Nanoseconds();
    srv.PathManager = s.PathManager;
    // Null when there is no lookup or the slot holds something that is not a serverMetrics; the
    // server then skips its registration.
    srv.Metrics = s.Get ? dynamic_cast<serverMetrics*>(s.Get(core::Slot::Metrics)) : nullptr;
    srv.Parent = s.Parent;
    srv.Runtime = s.Runtime;
    if (auto st = srv.Initialize(); !st) return common::Fail(st.error());
    return std::unique_ptr<core::Component>(std::move(c));
  };
}

}  // namespace velm::servers::moq
