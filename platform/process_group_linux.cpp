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
#include "platform/spawn.hpp"

namespace velm::platform {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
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
  return Start(argv, env, StartOptions{});
}

common::Result<std::unique_ptr<ProcessGroup>> ProcessGroup::Start(const std::vector<std::string>& argv,
                                                                  const std::vector<std::string>& env,
                                                                  const StartOptions& opts) {
  if (argv.empty()) return common::Fail("exec: no command");
  auto path = LookPath(argv[0]);
  if (!path) return common::Fail(path.error());

  detail::SpawnOptions spawn;
  spawn.ParentDeath = true;
  spawn.Stdout = opts.Stdout >= 0 ? opts.Stdout : detail::SpawnOptions::kInherit;
  spawn.Stdin = opts.Stdin >= 0 ? opts.Stdin : detail::SpawnOptions::kNull;
  switch (opts.Stderr) {
    case StartOptions::StderrInherit: spawn.Stderr = detail::SpawnOptions::kInherit; break;
    case StartOptions::StderrDiscard: spawn.Stderr = detail::SpawnOptions::kNull; break;
    case StartOptions::StderrToStdout: spawn.Stderr = detail::SpawnOptions::kToStdout; break;
  }
  if (opts.StderrFd >= 0) spawn.Stderr = opts.StderrFd;
  spawn.Nice = opts.AboveNormal ? -5 : 0;

  std::unique_ptr<ProcessGroup> g(new ProcessGroup());
  std::promise<common::Result<int>> started;
  auto started_future = started.get_future();

  // The waiter forks: the child's parent-death signal follows the thread
  // that forked it, and this one lives until the child has been reaped.
  ProcessGroup* self = g.get();
  g->waiter_ = std::thread([self, file = std::move(*path), argv, env, spawn, &started] {
    auto pid = detail::Spawn(file, argv, env, spawn);
    if (!pid) {
      started.set_value(common::Fail(pid.error()));
      return;
    }
    self->pid_ = *pid;
    started.set_value(*pid);
    self->code_.store(detail::Reap(*pid));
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
