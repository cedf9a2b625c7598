/*
 * Builds the HLS server from the core's configuration and services and hands it back as a
 * component. The returned function fills in the fields first, then runs Initialize to its end, so
 * the core receives either a started server or an error.
 */
#include "internal/servers/hls/factory.hpp"

#include <memory>
#include <utility>

#include <boost/asio/use_future.hpp>

#include "common/blocking.hpp"
#include "internal/conf/conf.hpp"
#include "internal/core/path_manager.hpp"
#include "internal/servers/hls/server.hpp"

namespace velm::servers::hls {

namespace {

// The server as a component of the core.
class Component final : public core::Component {
 public:
  void Close() override { server.Close(); }
  // Points into this component, so it must not be used after the component is gone.
  defs::APIHLSServer* APIHLS() override { return &server; }

  Server server;
};

}  // namespace

core::Factory NewServerFactory() {
  return [](const core::Services& s) -> common::Result<std::unique_ptr<core::Component>> {
    const conf::Conf& c = *s.Conf;
    auto comp = std::make_unique<Component>();
    Server& srv = comp->server;
    srv.PathManager = s.PathManager;
    srv.Address = c.HLSAddress;
    srv.Encryption = c.HLSEncryption;
    srv.ServerKey = c.HLSServerKey;
    srv.ServerCert = c.HLSServerCert;
    srv.AllowOrigins = c.HLSAllowOrigins;
    srv.TrustedProxies = c.HLSTrustedProxies;
    srv.DumpPackets = c.DumpPackets;
    srv.ReadTimeout = c.ReadTimeout.Nanoseconds();
    srv.WriteTimeout = c.WriteTimeout.Nanoseconds();
    srv.CDNSecret = c.HLSCDNSecret;
    srv.AlwaysRemux = c.HLSAlwaysRemux;
    // Converted by number, so both enumerations have to keep the same values for the same
    // variants.
    srv.Variant = static_cast<sundrel::MuxerVariant>(static_cast<int>(c.HLSVariant));
    srv.SegmentCount = static_cast<int>(c.HLSSegmentCount);
    srv.SegmentDuration = c.HLSSegmentDuration.Nanoseconds();
    srv.PartDuration = c.HLSPartDuration.Nanoseconds();
    srv.SegmentMaxSize = c.HLSSegmentMaxSize;
    srv.Directory = c.HLSDirectory;
    srv.MuxerCloseAfter = c.HLSMuxerCloseAfter.Nanoseconds();
    srv.ExternalCmdPool = s.ExternalCmdPool;
    // Stays null when there is no lookup, the slot is empty or its component does not implement
    // ServerMetrics.
    srv.Metrics = s.Get ? dynamic_cast<ServerMetrics*>(s.Get(core::Slot::Metrics)) : nullptr;
    srv.Parent = s.Parent;
    srv.Runtime = s.Runtime;
    // Factories run on the core's own thread, which may wait for the pool.
    auto st = common::RunBlocking(*s.Runtime, srv.Initialize());
    // Returning here destroys the component together with its server.
    if (!st) return common::Fail(std::move(st.error()));
    return std::unique_ptr<core::Component>(std::move(comp));
  };
}

}  // namespace velm::servers::hls
