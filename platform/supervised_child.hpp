// Running the server as a child of the supervisor: the same program again,
// sharing its standard input, output and error, dying with it.
#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"

namespace velm::platform {

// This process's id.
[[nodiscard]] int ProcessID();

// The program file of this process, read once at start: once the program
// file has been renamed (an update moves it to ".old"), /proc/self/exe
// names the renamed file.
[[nodiscard]] common::Result<std::string> ExecutablePath();

// Runs `path` with `args` (after the program name) and the environment
// `env` ("NAME=value", nothing else inherited), and waits for it to end.
// The child gets SIGKILL when this process dies; while it runs, SIGINT,
// SIGTERM and SIGHUP sent to this process are passed on to it instead of
// ending this one. Returns its exit code, or -1 when a signal ended it;
// fails with "fork/exec <path>: <reason>" when it could not run.
[[nodiscard]] common::Result<int> RunSupervisedChild(const std::string& path, const std::vector<std::string>& args,
                                                     const std::vector<std::string>& env);

// The environment with `extra` ("NAME=value") appended; an inherited entry
// of the same name is dropped, so that whatever reads the first one gets
// the new value.
[[nodiscard]] std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra);

// Processes whose program file name equals one of `names`, ignoring letter
// case and a ".exe" ending on either side.
struct FoundProcess {
  int Pid = 0;
  std::string Name;
};
[[nodiscard]] std::vector<FoundProcess> FindProcesses(const std::vector<std::string>& names);

// Ends a process with SIGKILL through a process descriptor (no race with
// the reuse of its id) and waits up to five seconds for it to end. False
// when it cannot be opened or signalled.
bool KillProcess(int pid);

}  // namespace velm::platform
