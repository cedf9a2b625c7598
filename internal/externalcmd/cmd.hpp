// External commands: one user command started with its own variables, in a
// process group that dies as a whole, optionally restarted after it ends,
// and counted by a pool that shutdown waits for.
//
//   externalcmd::Pool pool(runtime);
//   pool.Initialize();
//   externalcmd::Cmd c;
//   c.Pool = &pool;
//   c.Cmdstr = "ffmpeg -i rtsp://127.0.0.1:$RTSP_PORT/$RLX_PATH ...";
//   c.Restart = true;
//   c.Env = {{"RLX_PATH", "cam1"}, {"RTSP_PORT", "8554"}};
//   c.OnExit = [&](const common::Error& err) { log("exited: %v", err); };
//   c.Start();   // returns at once; the command runs in a task of its own
//   ...
//   c.Close();   // returns at once; the task kills the whole group and ends
//   pool.Close();  // at shutdown: waits until every command has ended
//
// Command lines: a line that begins with "cmd " or "cmd.exe " loses that
// prefix and the rest, its variables replaced (`ExpandVariables`), is run by
// "/bin/sh -c"; any other line is split into words with its variables
// replaced (`SplitWords`) and run directly, never through a shell, the first
// word naming the program (looked up in PATH when it holds no "/").
// Variables are the command's `Env` first, then the server's environment.
//
// The command's environment is the server's, with `Env` added (a variable
// of `Env` replaces the server's of the same name), and without the
// configuration keys "RTSP_CONFKEY" and "RLX_CONFKEY", which are neither
// passed on nor replaced in command lines. The command gets no standard
// input and writes to the server's standard output and error.
//
// Each end of the process other than a stop is reported to `OnExit` (on the
// command's task): "command exited with code %d" (128 plus the signal's
// number for a process ended by a signal), or the error that kept it from
// running (a split error, "exec: ...", "fork/exec ..."). Without `Restart`
// an exit code of 0 is not reported and the task ends; with it every end is
// reported, "command exited with code 0" included, and the command runs
// again after the pool's `RestartPause`. When the process ends, what it left
// running in its group is killed.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/runtime.hpp"
#include "common/sync.hpp"

namespace velm::externalcmd {

// A command's own variables, by name.
using Environment = std::map<std::string, std::string>;

// The running commands, counted so that shutdown can wait for them.
class Pool {
 public:
  // The pause between an end and the next run of a restarting command.
  std::chrono::nanoseconds RestartPause = std::chrono::seconds(5);
  // The clock of that pause (not owned); the steady clock when null.
  common::Clock* Clock = nullptr;

  explicit Pool(common::Runtime& runtime) : runtime_(runtime) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Does nothing; for symmetry with the other components.
  void Initialize() {}
  // Waits until every command started on the pool has ended (commands that
  // nobody stops and that never end hold it up). Blocking form for threads
  // outside the runtime's pool; tasks use AsyncClose.
  void Close() { running_.WaitBlocking(); }
  common::Task<void> AsyncClose() { co_await running_.Wait(); }

  // The commands whose tasks have not ended yet.
  [[nodiscard]] int64_t Running() const { return running_.Count(); }

 private:
  friend class Cmd;
  common::Runtime& runtime_;
  common::WaitGroup running_;
};

// One command. Fill the fields, then `Start` once; `Close` stops it. A copy
// of a started command stands for the same command.
class Cmd {
 public:
  externalcmd::Pool* Pool = nullptr;  // not owned; outlives the command's task
  std::string Cmdstr;
  bool Restart = false;
  Environment Env;
  // Called with the error of each end (see above); optional.
  std::function<void(const common::Error&)> OnExit;

  // Starts the command's task and returns at once.
  void Start();
  // Asks the task to kill the process group and end; returns at once, and
  // from then on OnExit is not called any more (a call under way has
  // returned). Any thread, OnExit included, any number of times; nothing
  // before Start.
  void Close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velm::externalcmd
