#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

// Everything the child needs, prepared before the fork: after it, the child
// of a threaded process may only make system calls.
struct startPlan {
  const std::string* path = nullptr;
  std::vector<char*> argv_ptrs;
  std::vector<char*> env_ptrs;
  std::vector<int> ignored_signals;  // dispositions set to SIG_IGN here, which exec would keep
  long max_fd = 0;
  SpawnOptions opts;
  int devnull_in = -1;
  int devnull_out = -1;
};

[[noreturn]] void childFail(int fd, int stage, int err) {
  const childFailure f{stage, err};
  (void)!::write(fd, &f, sizeof f);
  ::_exit(127);
}

// Runs in the child, between fork and exec.
[[noreturn]] void childMain(const startPlan& plan, int report_fd, pid_t parent) {
  // A descriptor of 3 or more, so that setting up 0 to 2 cannot close it.
  if (report_fd < 3) report_fd = ::fcntl(report_fd, F_DUPFD_CLOEXEC, 3);
  if (::setsid() < 0) childFail(report_fd, stageSetsid, errno);
  if (plan.opts.ParentDeath) {
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent ended before the signal was asked for.
    if (::getppid() != parent) ::_exit(127);
  }

  (void)::dup2(plan.opts.Stdin >= 0 ? plan.opts.Stdin : plan.devnull_in, 0);
  if (plan.opts.Stdout == SpawnOptions::kNull) {
    (void)::dup2(plan.devnull_out, 1);
  } else if (plan.opts.Stdout >= 0) {
    (void)::dup2(plan.opts.Stdout, 1);
  }
  if (plan.opts.Stderr == SpawnOptions::kNull) {
    (void)::dup2(plan.devnull_out, 2);
  } else if (plan.opts.Stderr == SpawnOptions::kToStdout) {
    (void)::dup2(1, 2);
  } else if (plan.opts.Stderr >= 0) {
    (void)::dup2(plan.opts.Stderr, 2);
  }
  if (plan.opts.Nice != 0) (void)::setpriority(PRIO_PROCESS, 0, plan.opts.Nice);

  sigset_t none;
  ::sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : plan.ignored_signals) {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    (void)::sigaction(sig, &sa, nullptr);
  }
  // Only 0, 1 and 2 (and the report pipe, closed by exec) go to the program.
  const auto from = static_cast<unsigned>(3);
  const auto report = static_cast<unsigned>(report_fd);
  bool closed = true;
  if (report > from && ::close_range(from, report - 1, 0) != 0) closed = false;
  if (closed && ::close_range(report + 1, ~0U, 0) != 0) closed = false;
  if (!closed) {
    for (long fd = 3; fd < plan.max_fd; ++fd) {
      if (fd != report_fd) (void)::close(static_cast<int>(fd));
    }
  }
  ::execve(plan.path->c_str(), plan.argv_ptrs.data(), plan.env_ptrs.data());
  childFail(report_fd, stageExec, errno);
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
    if (::sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) plan.ignored_signals.push_back(sig);
  }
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
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) childMain(plan, fds[1], parent);
  const int fork_err = errno;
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
