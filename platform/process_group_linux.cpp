#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <future>
#include <optional>

#include "common/format.hpp"
#include "platform/errno_text.hpp"
#include "platform/process_group.hpp"

namespace velm::platform {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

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
  std::string path;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::vector<char*> argv_ptrs;
  std::vector<char*> env_ptrs;
  std::vector<int> ignored_signals;  // dispositions set to SIG_IGN here, which exec would keep
  long max_fd = 0;
};

[[noreturn]] void childFail(int fd, int stage, int err) {
  const childFailure f{stage, err};
  (void)!::write(fd, &f, sizeof f);
  ::_exit(127);
}

// Runs in the child, between fork and exec.
[[noreturn]] void childMain(startPlan& plan, int report_fd, int devnull, pid_t parent) {
  // A descriptor of 3 or more, so that setting up 0 to 2 cannot close it.
  if (report_fd < 3) report_fd = ::fcntl(report_fd, F_DUPFD_CLOEXEC, 3);
  if (::setsid() < 0) childFail(report_fd, stageSetsid, errno);
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent ended before the signal was asked for.
  if (::getppid() != parent) ::_exit(127);

  (void)::dup2(devnull, 0);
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
  ::execve(plan.path.c_str(), plan.argv_ptrs.data(), plan.env_ptrs.data());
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

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

common::Result<std::string> LookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  if (!name.empty()) {
    const char* env_path = ::getenv("PATH");
    const std::string_view dirs = env_path != nullptr ? env_path : "";
    size_t start = 0;
    while (start <= dirs.size() && !dirs.empty()) {
      size_t end = dirs.find(':', start);
      if (end == std::string_view::npos) end = dirs.size();
      std::string candidate(dirs.substr(start, end - start));
      if (candidate.empty()) candidate.push_back('.');  // an empty entry is the working folder
      candidate.push_back('/');
      candidate.append(name);
      if (isExecutableFile(candidate)) return candidate;
      start = end + 1;
    }
  }
  return common::Fail(common::Sprintf("exec: %q: executable file not found in $PATH", name));
}

common::Result<std::unique_ptr<ProcessGroup>> ProcessGroup::Start(const std::vector<std::string>& argv,
                                                                  const std::vector<std::string>& env) {
  if (argv.empty()) return common::Fail("exec: no command");
  auto path = LookPath(argv[0]);
  if (!path) return common::Fail(path.error());

  auto plan = std::make_shared<startPlan>();
  plan->path = std::move(*path);
  plan->argv = argv;
  plan->env = env;
  for (auto& a : plan->argv) plan->argv_ptrs.push_back(a.data());
  plan->argv_ptrs.push_back(nullptr);
  for (auto& e : plan->env) plan->env_ptrs.push_back(e.data());
  plan->env_ptrs.push_back(nullptr);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa {};
    if (::sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) plan->ignored_signals.push_back(sig);
  }
  plan->max_fd = ::sysconf(_SC_OPEN_MAX);
  if (plan->max_fd <= 0 || plan->max_fd > 65536) plan->max_fd = 65536;

  std::unique_ptr<ProcessGroup> g(new ProcessGroup());
  std::promise<common::Result<int>> started;
  auto started_future = started.get_future();

  // The waiter forks: the child's parent-death signal follows the thread
  // that forked it, and this one lives until the child has been reaped.
  ProcessGroup* self = g.get();
  g->waiter_ = std::thread([self, plan, &started] {
    const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull < 0) {
      started.set_value(common::Fail(common::Sprintf("open /dev/null: %s", ErrnoText(errno))));
      return;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      const int err = errno;
      ::close(devnull);
      started.set_value(common::Fail(common::Sprintf("pipe: %s", ErrnoText(err))));
      return;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) childMain(*plan, fds[1], devnull, parent);
    const int fork_err = errno;
    ::close(fds[1]);
    ::close(devnull);
    if (pid < 0) {
      ::close(fds[0]);
      started.set_value(common::Fail(common::Sprintf("fork/exec %s: %s", plan->path, ErrnoText(fork_err))));
      return;
    }
    const auto failure = readFailure(fds[0]);
    ::close(fds[0]);
    if (failure) {
      // The child is out of the group or never ran the program: it is
      // killed (it exits by itself as well) and reaped here.
      (void)::kill(pid, SIGKILL);
      (void)waitFor(pid);
      if (failure->stage == stageSetsid) {
        started.set_value(common::Fail(common::Sprintf("setsid: %s", ErrnoText(failure->err))));
      } else {
        started.set_value(common::Fail(common::Sprintf("fork/exec %s: %s", plan->path, ErrnoText(failure->err))));
      }
      return;
    }
    self->pid_ = pid;
    started.set_value(pid);
    self->code_.store(waitFor(pid));
    self->ended_.Set();
  });
  auto res = started_future.get();
  if (!res) {
    g->waiter_.join();
    return common::Fail(res.error());
  }
  return g;
}

ProcessGroup::~ProcessGroup() {
  if (waiter_.joinable()) {
    Kill();
    waiter_.join();
  }
}

common::Task<int> ProcessGroup::Wait() {
  co_await ended_.Wait();
  co_return code_.load();
}

void ProcessGroup::Kill() {
  // The group keeps the leader's id for as long as any of its processes
  // lives, even after the leader has been reaped: the id is not given to a
  // new process meanwhile. Once none lives, the signal finds nobody (the id
  // comes back only after the process ids have wrapped around).
  if (pid_ > 0) (void)::kill(-pid_, SIGKILL);
}

}  // namespace velm::platform
