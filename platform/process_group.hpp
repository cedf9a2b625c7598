// Child programs that die as a whole: each runs in a process group of its
// own, and killing the group kills the program with every process it
// started (the job object of the hook commands).
//
//   auto g = platform::ProcessGroup::Start({"/bin/sh", "-c", "sleep 100 & sleep 100"}, env);
//   if (!g) return g.error();                 // "fork/exec /bin/sh: ..." and the like
//   auto which = co_await ((*g)->Wait() || stop.Wait());
//   (*g)->Kill();                             // the program and what it left running
//   int code = co_await (*g)->Wait();         // once the program has ended
//
// On Linux the child becomes the leader of a new session (and so of a new
// process group) before the program runs; a child that cannot is killed and
// reaped, and Start fails: nothing runs outside the group. The child also
// gets SIGKILL should this process die without killing it. Its standard
// input is /dev/null, its standard output and error are this process's, and
// it inherits no other descriptor.
//
// Processes that leave the group themselves (a new session of their own)
// escape it.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "common/sync.hpp"

namespace velm::platform {

// The program file that a command's first word names: the word itself when
// it holds a "/" (and names an executable file), else the first executable
// file of that name in the directories of this process's PATH. Fails with
// `exec: "%s": executable file not found in $PATH`, or with
// "exec: %s: <reason>" for a path that is no executable file.
[[nodiscard]] common::Result<std::string> LookPath(std::string_view name);

class ProcessGroup {
 public:
  // Starts argv[0] (looked up with LookPath) with the arguments argv and the
  // environment env ("NAME=value" entries, nothing else inherited), in a new
  // process group. Returns once the program runs; fails with LookPath's
  // error, "fork/exec %s: %s" (the program could not be run) or
  // "setsid: %s" (the child could not leave this process's group; it has
  // been killed and reaped). Blocks for the fork and exec only.
  [[nodiscard]] static common::Result<std::unique_ptr<ProcessGroup>> Start(const std::vector<std::string>& argv,
                                                                          const std::vector<std::string>& env);

  // The same with the program's standard output and error connected as
  // `opts` says.
  struct StartOptions {
    // The descriptor that becomes the program's standard output (the
    // caller keeps its own and may close it once Start returns); -1: this
    // process's.
    int Stdout = -1;
    // The descriptor that becomes its standard input (kept by the caller as
    // Stdout is); -1: /dev/null.
    int Stdin = -1;
    enum { StderrInherit, StderrDiscard, StderrToStdout } Stderr = StderrInherit;
    // A descriptor that becomes its standard error instead (kept by the
    // caller as Stdout is); -1: as `Stderr` says.
    int StderrFd = -1;
    // A higher priority than this process's, when the system allows it
    // (raising it needs a right that users seldom have: best effort).
    bool AboveNormal = false;
  };
  [[nodiscard]] static common::Result<std::unique_ptr<ProcessGroup>> Start(const std::vector<std::string>& argv,
                                                                           const std::vector<std::string>& env,
                                                                           const StartOptions& opts);

  // Kills the group and waits until the program has been reaped.
  ~ProcessGroup();
  ProcessGroup(const ProcessGroup&) = delete;
  ProcessGroup& operator=(const ProcessGroup&) = delete;

  // The program's process id, which is also the id of its group.
  [[nodiscard]] int Pid() const noexcept { return pid_; }

  // Completes once the program (the group's first process) has ended, with
  // its exit code, or 128 plus the number of the signal that ended it (as a
  // shell reports it). Processes it started may still run: Kill ends them.
  // Ends with operation_aborted when the waiting task is cancelled; it may
  // be awaited again.
  common::Task<int> Wait();

  // Kills every process of the group (SIGKILL), at once. Any thread, any
  // number of times, also after the program has ended.
  void Kill();

 private:
  ProcessGroup() = default;

  int pid_ = -1;
  std::atomic<int> code_{0};
  // Set by the waiter thread once the program has been reaped.
  common::Signal ended_;
  // Forks, then waits for the program (the thread that forks is the one
  // whose end the child's parent-death signal follows).
  std::thread waiter_;
};

}  // namespace velm::platform
