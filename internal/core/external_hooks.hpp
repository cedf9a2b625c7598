// The path's hooks as user commands: PathHooks over internal/hooks and the
// external command pool.
#pragma once

#include "internal/core/path_seams.hpp"
#include "internal/externalcmd/cmd.hpp"

namespace velm::core {

class ExternalHooks final : public PathHooks {
 public:
  explicit ExternalHooks(externalcmd::Pool& pool) : pool_(pool) {}

  HookCloser OnInit(const HookParams& p) override;
  OnDemandCloser OnDemand(const HookParams& p) override;
  HookCloser OnAvailable(const HookParams& p) override;
  HookCloser OnOnline(const HookParams& p) override;
  // Started once, without restart.
  void RunOnce(const std::string& cmd, const defs::Environment& env, logger::Writer& log) override;

 private:
  externalcmd::Pool& pool_;
};

}  // namespace velm::core
