// Programs started for the user that outlive this server: a desktop player
// opened from the dashboard, say. Nothing of this process ends them (no
// process group of ours, no parent-death signal, no job object); a thread of
// this process reaps each when it exits, so none is left as a zombie while
// the server runs, and once the server has ended the system adopts them.
//
//   auto pid = platform::StartDetached({"vlc", url}, env);
//   if (!pid) return pid.error();   // LookPath's error, "fork/exec ...: ..."
#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"

namespace velm::platform {

// Starts argv[0] (looked up with LookPath) with the arguments argv and the
// environment env ("NAME=value" entries, nothing else inherited) in a
// session of its own, its standard input, output and error on /dev/null.
// Returns its process id once the program runs; fails with LookPath's
// error or "fork/exec %s: %s". Blocks for the fork and exec only.
[[nodiscard]] common::Result<int> StartDetached(const std::vector<std::string>& argv,
                                                const std::vector<std::string>& env);

}  // namespace velm::platform
