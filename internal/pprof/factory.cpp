#include "internal/pprof/factory.hpp"

#include <memory>
#include <utility>

#include "internal/auth/manager.hpp"
#include "internal/conf/conf.hpp"
#include "internal/pprof/pprof.hpp"

namespace velm::pprof {

core::Factory NewPPROFFactory() {
  return [](const core::Services& s) -> common::Result<std::unique_ptr<core::Component>> {
    const conf::Conf& c = *s.Conf;
    auto p = std::make_unique<PPROF>();
    static_cast<protocols::httpp::ListenerSettings&>(*p) =
        protocols::httpp::ListenerFromConf(c, s.Runtime, c.PPROFAddress, c.PPROFEncryption, c.PPROFServerKey,
                                           c.PPROFServerCert, c.PPROFAllowOrigins, c.PPROFTrustedProxies);
    auth::Manager* am = s.AuthManager;
    p->AuthManager = [am](auth::Request req) { return am->Authenticate(std::move(req)); };
    p->Parent = s.Parent;
    if (auto st = p->Initialize(); !st) return common::Fail(st.error());
    return std::unique_ptr<core::Component>(std::move(p));
  };
}

}  // namespace velm::pprof
