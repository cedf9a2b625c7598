/*
 * Supplies the callback that builds a playback server from the configuration, wires in
 * authentication and hands the server over only once Initialize has succeeded.
 */
#include "internal/playback/factory.hpp"

#include <memory>
#include <utility>

#include "internal/auth/manager.hpp"
#include "internal/conf/conf.hpp"
#include "internal/playback/server.hpp"

namespace velm::playback {

core::Factory NewServerFactory() {
  return [](const core::Services& s) -> common::Result<std::unique_ptr<core::Component>> {
    const conf::Conf& c = *s.Conf;
    auto srv = std::make_unique<Server>();
    static_cast<protocols::httpp::ListenerSettings&>(*srv) =
        protocols::httpp::ListenerFromConf(c, s.Runtime, c.PlaybackAddress, c.PlaybackEncryption, c.PlaybackServerKey,
                                           c.PlaybackServerCert, c.PlaybackAllowOrigins, c.PlaybackTrustedProxies);
    // Points at the path map but shares ownership of the whole configuration, so the map stays
    // alive as long as the server holds it.
    srv->PathConfs = std::shared_ptr<const conf::PathMap>(s.Conf, &c.Paths);
    auth::Manager* am = s.AuthManager;
    // The manager is captured as a plain pointer and has to outlive the server.
    srv->AuthManager = [am](auth::Request req) { return am->Authenticate(std::move(req)); };
    srv->Parent = s.Parent;
    if (auto st = srv->Initialize(); !st) return common::Fail(st.error());
    return std::unique_ptr<core::Component>(std::move(srv));
  };
}

}  // namespace velm::playback
