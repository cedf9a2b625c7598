#include "internal/servers/rtsp/factory.hpp"

#include "internal/core/path_manager.hpp"
#include "internal/servers/rtsp/server.hpp"
#include "internal/servers/rtsp/server_conf.hpp"

namespace velm::servers::rtsp {

namespace {

// The server as a component of the core.
class ServerComponent final : public core::Component {
 public:
  void Close() override { server.Close(); }

  Server server;
};

}  // namespace

core::Factory NewServerFactory(bool encrypted) {
  return [encrypted](const core::Services& s) -> common::Result<std::unique_ptr<core::Component>> {
    if (s.PathManager == nullptr) return common::Fail("path manager is missing");
    auto c = std::make_unique<ServerComponent>();
    auto& srv = c->server;
    ApplyConf(srv, *s.Conf, encrypted);
    srv.ExternalCmdPool = s.ExternalCmdPool;
    if (s.Get) srv.Metrics = dynamic_cast<ServerMetrics*>(s.Get(core::Slot::Metrics));
    srv.PathManager = s.PathManager;
    srv.Parent = s.Parent;
    srv.Runtime = s.Runtime;
    if (auto st = srv.Initialize(); !st) return common::Fail(std::move(st.error()));
    return std::unique_ptr<core::Component>(std::move(c));
  };
}

}  // namespace velm::servers::rtsp
