#include "internal/externalcmd/cmd.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/actor.hpp"
#include "common/format.hpp"
#include "internal/externalcmd/command_line.hpp"
#include "platform/environment.hpp"
#include "platform/process_group.hpp"

namespace velm::externalcmd {

struct Cmd::State {
  externalcmd::Pool* pool = nullptr;
  std::string cmdstr;
  bool restart = false;
  Environment env;
  std::function<void(const common::Error&)> on_exit;
  common::Signal terminate;
  // Guards the reports against a Close from another thread: none begins
  // after Close. Recursive, so that OnExit may call Close.
  std::recursive_mutex exit_mutex;
  bool closed = false;

  void ReportExit(const common::Error& err) {
    std::lock_guard lock(exit_mutex);
    if (!closed) on_exit(err);
  }
};

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// The keys of an enciphered configuration: never given to a command.
bool isConfKey(std::string_view name) { return name == "RTSP_CONFKEY" || name == "RLX_CONFKEY"; }

// The environment of one command, built once for all its runs.
struct runEnvironment {
  std::vector<std::string> entries;  // "NAME=value", the server's first
  std::map<std::string, std::string, std::less<>> values;
};

runEnvironment buildEnvironment(const Environment& own) {
  runEnvironment out;
  for (auto& [name, value] : platform::Environment()) {
    if (isConfKey(name) || own.count(name) != 0 || out.values.count(name) != 0) continue;
    out.entries.push_back(name + "=" + value);
    out.values.emplace(std::move(name), std::move(value));
  }
  for (const auto& [name, value] : own) {
    if (isConfKey(name)) continue;
    out.entries.push_back(name + "=" + value);
    out.values.emplace(name, value);
  }
  return out;
}

// The words to run: the program first.
common::Result<std::vector<std::string>> commandWords(std::string_view line, const runEnvironment& env) {
  const VariableLookup lookup = [&env](std::string_view name) -> std::optional<std::string> {
    if (auto it = env.values.find(name); it != env.values.end()) return it->second;
    return std::nullopt;
  };
  if (line.starts_with("cmd ") || line.starts_with("cmd.exe ")) {
    if (line.starts_with("cmd ")) line.remove_prefix(4);
    if (line.starts_with("cmd.exe ")) line.remove_prefix(8);
    // "/c" is the command interpreter's "run this line"; the shell's is -c.
    if (line.starts_with("/c ") || line.starts_with("/C ")) line.remove_prefix(3);
    return std::vector<std::string>{"/bin/sh", "-c", ExpandVariables(line, lookup)};
  }
  auto words = SplitWords(line, lookup);
  if (!words) return common::Fail(words.error());
  if (words->empty()) return common::Fail("command line is empty");
  return words;
}

// One run's end: stopped (terminate was signalled) or ended by itself, with
// its error.
struct runEnd {
  bool stopped = false;
  common::Status status;
};

common::Task<runEnd> runOnce(Cmd::State& s, const runEnvironment& env) {
  auto words = commandWords(s.cmdstr, env);
  if (!words) co_return runEnd{false, common::Fail(words.error())};
  auto group = platform::ProcessGroup::Start(*words, env.entries);
  if (!group) co_return runEnd{false, common::Fail(group.error())};
  platform::ProcessGroup& g = **group;

  const auto first = co_await (s.terminate.Wait() || g.Wait());
  // Either way the whole group goes: on a stop with the program, on an end
  // what it left running.
  g.Kill();
  if (first.index() == 0) {
    (void)co_await g.Wait();
    co_return runEnd{true, common::Ok()};
  }
  const int code = std::get<1>(first);
  if (code == 0) co_return runEnd{false, common::Ok()};
  co_return runEnd{false, common::Fail(common::Sprintf("command exited with code %d", code))};
}

common::Task<void> run(std::shared_ptr<Cmd::State> s) {
  const runEnvironment env = buildEnvironment(s->env);
  common::Clock& clock = s->pool->Clock != nullptr ? *s->pool->Clock : common::SteadyClock();
  common::Timer pause(co_await boost::asio::this_coro::executor, clock);
  while (true) {
    runEnd end = co_await runOnce(*s, env);
    if (end.stopped) co_return;
    if (!s->restart) {
      if (!end.status) s->ReportExit(end.status.error());
      co_return;
    }
    s->ReportExit(end.status ? common::Error("command exited with code 0") : end.status.error());
    pause.Reset(s->pool->RestartPause);
    if ((co_await (s->terminate.Wait() || pause.Wait())).index() == 0) co_return;
  }
}

}  // namespace

void Cmd::Start() {
  auto s = std::make_shared<State>();
  s->pool = Pool;
  s->cmdstr = Cmdstr;
  s->restart = Restart;
  s->env = Env;
  s->on_exit = OnExit ? OnExit : [](const common::Error&) {};
  state_ = s;
  Pool->running_.Add();
  boost::asio::co_spawn(Pool->runtime_.MakeStrand(), run(std::move(s)), [pool = Pool](std::exception_ptr e) {
    common::actordetail::ReportTaskFailure(e);
    pool->running_.Done();
  });
}

void Cmd::Close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->exit_mutex);
    state_->closed = true;
  }
  state_->terminate.Set();
}

}  // namespace velm::externalcmd
