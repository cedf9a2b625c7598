#include "platform/supervised_child.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>

#include "common/format.hpp"
#include "platform/environment.hpp"
#include "platform/errno_text.hpp"

namespace velm::platform {

namespace {

std::atomic<pid_t> g_child{0};
// A signal that came while the child was being started, before its id was
// known: passed on as soon as it is (whichever side sees both first).
std::atomic<int> g_pending{0};

void PassPending() {
  if (const pid_t child = g_child.load(); child > 0) {
    if (const int sig = g_pending.exchange(0); sig != 0) ::kill(child, sig);
  }
}

// A signal that the terminal sent (Ctrl+C) reached the child's whole
// process group already; one that was sent to this process alone is passed
// on.
void PassOn(int sig, siginfo_t* info, void*) {
  if (info != nullptr && info->si_code == SI_KERNEL) return;
  g_pending.store(sig);
  PassPending();
}

constexpr int kPassedOn[] = {SIGINT, SIGTERM, SIGHUP};

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (out.size() > 4 && out.ends_with(".exe")) out.resize(out.size() - 4);
  return out;
}

}  // namespace

int ProcessID() { return static_cast<int>(::getpid()); }

common::Result<std::string> ExecutablePath() {
  static const common::Result<std::string> path = []() -> common::Result<std::string> {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return common::Fail(common::Sprintf("readlink /proc/self/exe: %s", ec.message()));
    return p.string();
  }();
  return path;
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (const auto& entry : Environment()) {
    const std::string& name = entry.first;
    const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& e) {
      return e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=';
    });
    if (!replaced) env.push_back(name + "=" + entry.second);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

common::Result<int> RunSupervisedChild(const std::string& path, const std::vector<std::string>& args,
                                       const std::vector<std::string>& env) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // The exec's failure comes back through a close-on-exec pipe.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return common::Fail(common::Sprintf("fork/exec %s: %s", path, ErrnoText(errno)));
  // The signals are taken over before the fork, so that one sent while the
  // child starts is passed on to it rather than ending this process.
  g_pending.store(0);
  struct sigaction pass {};
  pass.sa_sigaction = PassOn;
  pass.sa_flags = SA_SIGINFO;
  sigemptyset(&pass.sa_mask);
  struct sigaction old[std::size(kPassedOn)];
  for (size_t i = 0; i < std::size(kPassedOn); i++) ::sigaction(kPassedOn[i], &pass, &old[i]);
  const auto restore = [&old] {
    for (size_t i = 0; i < std::size(kPassedOn); i++) ::sigaction(kPassedOn[i], &old[i], nullptr);
  };
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    restore();
    ::close(report[0]);
    ::close(report[1]);
    return common::Fail(common::Sprintf("fork/exec %s: %s", path, ErrnoText(err)));
  }
  if (pid == 0) {
    // The program's own handling of the signals (the exec would reset
    // caught ones anyway; until then a signal is the child's own).
    for (const int sig : kPassedOn) ::signal(sig, SIG_DFL);
    ::close(report[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the supervisor died before the line above
    ::execve(path.c_str(), argv.data(), envp.data());
    const int err = errno;
    [[maybe_unused]] const auto n = ::write(report[1], &err, sizeof(err));
    ::_exit(127);
  }
  ::close(report[1]);
  g_child.store(pid);
  PassPending();

  int exec_err = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &exec_err, sizeof(exec_err));
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);

  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  g_child.store(0);
  restore();

  if (got == sizeof(exec_err)) return common::Fail(common::Sprintf("fork/exec %s: %s", path, ErrnoText(exec_err)));
  if (waited < 0) return common::Fail(common::Sprintf("wait %s: %s", path, ErrnoText(errno)));
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

std::vector<FoundProcess> FindProcesses(const std::vector<std::string>& names) {
  std::vector<std::string> wanted;
  for (const auto& n : names) wanted.push_back(Lower(n));
  std::vector<FoundProcess> found;
  const auto close_dir = [](DIR* d) { ::closedir(d); };
  std::unique_ptr<DIR, decltype(close_dir)> proc(::opendir("/proc"), close_dir);
  if (!proc) return found;
  while (const dirent* e = ::readdir(proc.get())) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0 || pid > INT_MAX) continue;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(common::Sprintf("/proc/%d/exe", static_cast<int>(pid)), ec);
    if (ec) continue;
    std::string name = exe.filename().string();
    if (name.ends_with(" (deleted)")) name.resize(name.size() - 10);
    if (std::find(wanted.begin(), wanted.end(), Lower(name)) != wanted.end()) {
      found.push_back({static_cast<int>(pid), name});
    }
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.Pid < b.Pid; });
  return found;
}

bool KillProcess(int pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return false;
  const bool sent = ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0;
  if (sent) {
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 5000) < 0 && errno == EINTR) {
    }
  }
  ::close(fd);
  return sent;
}

}  // namespace velm::platform
