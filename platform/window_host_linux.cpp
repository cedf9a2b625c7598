/*
 * Finds a browser on PATH, then builds the argument list and environment that ProcessGroup starts
 * it with.
 */
#include "platform/window_host.hpp"

#include "platform/environment.hpp"

namespace velm::platform {

common::Result<WindowHost> WindowHost::Find() {
  for (const auto name : kPrograms) {
    if (auto path = LookPath(name)) return WindowHost(std::move(*path));
  }
  return common::Fail("no Chrome or Chromium on PATH");
}

std::vector<std::string> WindowHost::Arguments(std::string_view address, std::string_view profile) {
  // With a profile folder no running browser uses, Chrome stays in the started process instead of
  // handing the address to another instance and exiting at once; the last two switches suppress a
  // new profile's prompts.
  return {"--app=" + std::string(address), "--user-data-dir=" + std::string(profile), "--window-size=1280,820",
          "--no-first-run", "--no-default-browser-check"};
}

common::Result<std::unique_ptr<ProcessGroup>> WindowHost::Open(std::string_view address,
                                                               std::string_view profile) const {
  std::vector<std::string> argv = {program_};
  // Arguments leaves out the program, so these follow the path already in front.
  for (auto& a : Arguments(address, profile)) argv.push_back(std::move(a));
  std::vector<std::string> env;
  for (const auto& [name, value] : Environment()) env.push_back(name + "=" + value);
  ProcessGroup::StartOptions opts;
  opts.Stderr = ProcessGroup::StartOptions::StderrDiscard;
  return ProcessGroup::Start(argv, env, opts);
}

}  // namespace velm::platform
