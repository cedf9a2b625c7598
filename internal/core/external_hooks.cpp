/*
 * Turns a path's hook calls into calls of the hooks package, all run on one command pool. That
 * package gets the settings as a raw pointer, so the closer handed back also holds the shared
 * pointer to them and keeps them alive until it is destroyed itself.
 */
#include "internal/core/external_hooks.hpp"

#include "internal/hooks/hooks.hpp"

namespace velm::core {
namespace {

// A closer that keeps the settings the hook was started with.
HookCloser Keep(hooks::Closer c, std::shared_ptr<const conf::Path> conf) {
  // An empty closer is wrapped as well, so the result tests as set in that case too, and calling
  // it does nothing.
  return [c = std::move(c), conf = std::move(conf)] {
    if (c) c();
  };
}

// What the hooks of a stream (available, online) take.
hooks::OnAvailableParams streamParams(const HookParams& p, externalcmd::Pool& pool) {
  return {.Logger = p.Logger,
          .ExternalCmdPool = &pool,
          .Conf = p.Conf.get(),
          .ExternalCmdEnv = p.ExternalCmdEnv,
          .Desc = p.Desc,
          .Query = p.Query};
}

}  // namespace

HookCloser ExternalHooks::OnInit(const HookParams& p) {
  return Keep(hooks::OnInit({.Logger = p.Logger,
                             .ExternalCmdPool = &pool_,
                             .Conf = p.Conf.get(),
                             .ExternalCmdEnv = p.ExternalCmdEnv}),
              p.Conf);
}

OnDemandCloser ExternalHooks::OnDemand(const HookParams& p) {
  auto c = hooks::OnDemand({.Logger = p.Logger,
                            .ExternalCmdPool = &pool_,
                            .Conf = p.Conf.get(),
                            .ExternalCmdEnv = p.ExternalCmdEnv,
                            .Query = p.Query});
  // Written out here because Keep's closers take no argument, while this one passes on the reason
  // it is called with.
  return [c = std::move(c), conf = p.Conf](const std::string& reason) {
    if (c) c(reason);
  };
}

HookCloser ExternalHooks::OnAvailable(const HookParams& p) {
  return Keep(hooks::OnAvailable(streamParams(p, pool_)), p.Conf);
}

HookCloser ExternalHooks::OnOnline(const HookParams& p) {
  return Keep(hooks::OnOnline(streamParams(p, pool_)), p.Conf);
}

void ExternalHooks::RunOnce(const std::string& cmd, const defs::Environment& env, logger::Writer&) {
  externalcmd::Cmd c;
  c.Pool = &pool_;
  c.Cmdstr = cmd;
  c.Restart = false;
  c.Env = env;
  c.Start();
}

}  // namespace velm::core
