#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include "common/format.hpp"
#include "platform/errno_text.hpp"
#include "platform/spawn.hpp"

namespace velm::platform::detail {

namespace {

// What the child reports through the start pipe when it cannot go on.
struct childFailure {
  int stage = 0;  // stageSetsid or stageExec
  int err = 0;
};
constexpr int stageSetsid = 1;
constexpr int stageExec = 2;

// Everything the child needs, prepared before it starts: the child may only
// make system calls.
struct startPlan {
  const std::string* path = nullptr;
  std::vector<char*> argv_ptrs;
  std::vector<char*> env_ptrs;
  // Signals with a handler or ignored here: set back to the default in the
  // child.
  std::vector<int> reset_signals;
  // What the child reads, as plain pointers into the above.
  const char* path_c = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const int* resets = nullptr;
  size_t reset_count = 0;
  long max_fd = 0;
  SpawnOptions opts;
  int devnull_in = -1;
  int devnull_out = -1;
};

// The child shares this process's memory until it runs the program (or
// gives up), while this process's other threads go on: it makes system
// calls only, and directly, so that no library wrapper (a sanitizer's
// bookkeeping of descriptors and handlers, say) changes state this process
// relies on. Its stack is its own.
constexpr size_t kChildStack = 256 * 1024;

// The kernel's sigaction, for a default disposition.
struct kernelSigaction {
  void* handler = nullptr;  // SIG_DFL
  unsigned long flags = 0;
  void* restorer = nullptr;
  uint64_t mask = 0;
};

// glibc's clone under the name that sanitizers leave alone. They take
// `clone` over and treat its child as a forked process of their own: the
// child then marks the run state it shares with this process as "after a
// fork", and ThreadSanitizer refuses every later thread of the server. This
// child runs none of their code and needs none of their bookkeeping.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

// The child's code: no sanitizer bookkeeping either (its stack and shadow
// would outlive it).
#define VELM_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined"), noinline))

VELM_CHILD_CODE long sys(long nr, long a = 0, long b = 0, long c = 0, long d = 0) { return ::syscall(nr, a, b, c, d); }

[[noreturn]] VELM_CHILD_CODE void childExit() {
  while (true) (void)sys(SYS_exit_group, 127);
}

[[noreturn]] VELM_CHILD_CODE void childFail(int fd, int stage, long result) {
  const childFailure f{stage, static_cast<int>(-result)};
  (void)sys(SYS_write, fd, reinterpret_cast<long>(&f), sizeof f);
  childExit();
}

// A system call's result as the kernel gives it: -errno on failure.
VELM_CHILD_CODE long rawResult(long r) { return r < 0 ? -errno : r; }

// dup2: nothing to do when the descriptor is already in place.
VELM_CHILD_CODE void childDup(int from, int to) {
  if (from != to) (void)sys(SYS_dup3, from, to, 0);
}

struct childArgs {
  const startPlan* plan;
  int report_fd;
  pid_t parent;
};

// Runs in the child, between its start and exec.
VELM_CHILD_CODE int childMain(void* arg) {
  const childArgs& a = *static_cast<const childArgs*>(arg);
  const startPlan& plan = *a.plan;
  // A descriptor of 3 or more, so that setting up 0 to 2 cannot close it.
  int report_fd = a.report_fd;
  if (report_fd < 3) report_fd = static_cast<int>(sys(SYS_fcntl, report_fd, F_DUPFD_CLOEXEC, 3));
  if (const long r = rawResult(sys(SYS_setsid)); r < 0) childFail(report_fd, stageSetsid, r);
  if (plan.opts.ParentDeath) {
    (void)sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
    // The parent ended before the signal was asked for.
    if (sys(SYS_getppid) != a.parent) childExit();
  }

  childDup(plan.opts.Stdin >= 0 ? plan.opts.Stdin : plan.devnull_in, 0);
  if (plan.opts.Stdout == SpawnOptions::kNull) {
    childDup(plan.devnull_out, 1);
  } else if (plan.opts.Stdout >= 0) {
    childDup(plan.opts.Stdout, 1);
  }
  if (plan.opts.Stderr == SpawnOptions::kNull) {
    childDup(plan.devnull_out, 2);
  } else if (plan.opts.Stderr == SpawnOptions::kToStdout) {
    childDup(1, 2);
  } else if (plan.opts.Stderr >= 0) {
    childDup(plan.opts.Stderr, 2);
  }
  if (plan.opts.Nice != 0) (void)sys(SYS_setpriority, PRIO_PROCESS, 0, plan.opts.Nice);

  // Every signal is blocked on entry: the handlers of this process must
  // not run here. They (and the ignored signals, which exec would keep)
  // go back to the default before the mask is emptied.
  const kernelSigaction dfl{};
  for (size_t i = 0; i < plan.reset_count; ++i) {
    (void)sys(SYS_rt_sigaction, plan.resets[i], reinterpret_cast<long>(&dfl), 0, sizeof dfl.mask);
  }
  const uint64_t none = 0;
  (void)sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, sizeof none);
  // Only 0, 1 and 2 (and the report pipe, closed by exec) go to the program.
  const auto from = static_cast<unsigned>(3);
  const auto report = static_cast<unsigned>(report_fd);
  bool closed = true;
  if (report > from && sys(SYS_close_range, from, report - 1, 0) != 0) closed = false;
  if (closed && sys(SYS_close_range, report + 1, ~0U, 0) != 0) closed = false;
  if (!closed) {
    for (long fd = 3; fd < plan.max_fd; ++fd) {
      if (fd != report_fd) (void)sys(SYS_close, fd);
    }
  }
  const long r = rawResult(sys(SYS_execve, reinterpret_cast<long>(plan.path_c), reinterpret_cast<long>(plan.argv),
                               reinterpret_cast<long>(plan.envp)));
  childFail(report_fd, stageExec, r);
}

// Reads the child's failure report; nothing when exec succeeded (the pipe
// closed without data).
std::optional<childFailure> readFailure(int fd) {
  childFailure f{};
  size_t got = 0;
  while (got < sizeof f) {
    const ssize_t n = ::read(fd, reinterpret_cast<char*>(&f) + got, sizeof f - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof f) return std::nullopt;
  return f;
}

}  // namespace

int Reap(int pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

common::Result<int> Spawn(const std::string& path, const std::vector<std::string>& argv,
                          const std::vector<std::string>& env, const SpawnOptions& opts) {
  startPlan plan;
  plan.path = &path;
  plan.opts = opts;
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = env;
  for (auto& a : args) plan.argv_ptrs.push_back(a.data());
  plan.argv_ptrs.push_back(nullptr);
  for (auto& e : envs) plan.env_ptrs.push_back(e.data());
  plan.env_ptrs.push_back(nullptr);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa {};
    if (::sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler != SIG_DFL) plan.reset_signals.push_back(sig);
  }
  plan.path_c = path.c_str();
  plan.argv = plan.argv_ptrs.data();
  plan.envp = plan.env_ptrs.data();
  plan.resets = plan.reset_signals.data();
  plan.reset_count = plan.reset_signals.size();
  plan.max_fd = ::sysconf(_SC_OPEN_MAX);
  if (plan.max_fd <= 0 || plan.max_fd > 65536) plan.max_fd = 65536;

  plan.devnull_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (plan.devnull_in < 0) return common::Fail(common::Sprintf("open /dev/null: %s", ErrnoText(errno)));
  plan.devnull_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (plan.devnull_out < 0) {
    const int err = errno;
    ::close(plan.devnull_in);
    return common::Fail(common::Sprintf("open /dev/null: %s", ErrnoText(err)));
  }
  auto closeNull = [&] {
    ::close(plan.devnull_in);
    ::close(plan.devnull_out);
  };
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    const int err = errno;
    closeNull();
    return common::Fail(common::Sprintf("pipe: %s", ErrnoText(err)));
  }
  // The child borrows this memory (no copy of the page tables, no
  // copy-on-write faults afterwards, which for a large server cost
  // milliseconds a start) and this thread waits until it runs the program.
  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    closeNull();
    return common::Fail(common::Sprintf("fork/exec %s: %s", path, ErrnoText(err)));
  }
  childArgs start{&plan, fds[1], ::getpid()};
  sigset_t all, old;
  ::sigfillset(&all);
  (void)::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid =
      __clone(childMain, static_cast<char*>(stack) + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  const int fork_err = errno;
  (void)::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kChildStack);
  ::close(fds[1]);
  closeNull();
  if (pid < 0) {
    ::close(fds[0]);
    return common::Fail(common::Sprintf("fork/exec %s: %s", path, ErrnoText(fork_err)));
  }
  const auto failure = readFailure(fds[0]);
  ::close(fds[0]);
  if (failure) {
    // The child is out of the group or never ran the program: it is killed
    // (it exits by itself as well) and reaped here.
    (void)::kill(pid, SIGKILL);
    (void)Reap(pid);
    if (failure->stage == stageSetsid) return common::Fail(common::Sprintf("setsid: %s", ErrnoText(failure->err)));
    return common::Fail(common::Sprintf("fork/exec %s: %s", path, ErrnoText(failure->err)));
  }
  return static_cast<int>(pid);
}

}  // namespace velm::platform::detail
