// The one fork-and-exec of platform/ (process groups, children whose output
// is read, detached programs): internal to the layer.
#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"

namespace velm::platform::detail {

// What a child gets besides its program, arguments and environment. It
// always runs as the leader of a new session (so of a new process group),
// with standard input on /dev/null and no descriptor but 0, 1 and 2.
struct SpawnOptions {
  // SIGKILL to the child when the thread that called Spawn ends.
  bool ParentDeath = true;
  // Descriptors that become standard output and error; kInherit keeps this
  // process's, kNull is /dev/null, and Stderr = kToStdout shares standard
  // output's.
  static constexpr int kInherit = -1, kNull = -2, kToStdout = -3;
  int Stdout = kInherit;
  int Stderr = kInherit;
  // The descriptor that becomes standard input; kNull (or any negative
  // value) is /dev/null.
  int Stdin = kNull;
  // The nice value asked for; a refusal (raising priority needs a right
  // that users seldom have) leaves the child at this process's.
  int Nice = 0;
};

// Starts a child and runs `path` in it (the child borrows this process's
// memory until the program runs, and the calling thread waits that long);
// returns the child's process id once the program
// runs. Fails with "open /dev/null: ...", "pipe: ...", "fork/exec %s: %s"
// or "setsid: %s" (the child has then been killed and reaped). Blocks for
// the fork and exec only; the caller reaps the child.
[[nodiscard]] common::Result<int> Spawn(const std::string& path, const std::vector<std::string>& argv,
                                        const std::vector<std::string>& env, const SpawnOptions& opts);

// Waits for the child and returns its exit code, or 128 plus the number of
// the signal that ended it; -1 when it cannot be waited for.
int Reap(int pid);

}  // namespace velm::platform::detail
