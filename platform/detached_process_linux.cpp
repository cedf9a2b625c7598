#include <thread>

#include "platform/detached_process.hpp"
#include "platform/process_group.hpp"
#include "platform/spawn.hpp"

namespace velm::platform {

common::Result<int> StartDetached(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  if (argv.empty()) return common::Fail("exec: no command");
  auto path = LookPath(argv[0]);
  if (!path) return common::Fail(path.error());
  detail::SpawnOptions opts;
  opts.ParentDeath = false;
  opts.Stdout = detail::SpawnOptions::kNull;
  opts.Stderr = detail::SpawnOptions::kNull;
  auto pid = detail::Spawn(*path, argv, env, opts);
  if (!pid) return common::Fail(pid.error());
  // The reaper only waits: the program may run for days, and the thread
  // ends with it (or with this process, leaving the program to the system).
  std::thread([pid = *pid] { (void)detail::Reap(pid); }).detach();
  return *pid;
}

}  // namespace velm::platform
