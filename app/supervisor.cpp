/*
 * Runs the server as a child in a loop and decides after its end whether to run it again.
 * Supervise times the run and hands code and duration to RestartRules::OnEnd, then restarts at
 * once, logs and waits, or leaves the loop. One rules object lives through a whole Supervise call,
 * so an early long run still counts much later.
 */
#include "app/supervisor.hpp"

#include <algorithm>
#include <iostream>
#include <thread>

#include "app/crash_log.hpp"
#include "common/blocking.hpp"
#include "common/format.hpp"
#include "common/runtime.hpp"
#include "common/sync.hpp"
#include "platform/supervised_child.hpp"

namespace velm::app {

// The order of the checks matters: 75 is handled before the crash rules, so an installed update
// takes no place in the window, and the rollback is tried before a short failing run can end the
// supervisor.
RestartRules::Decision RestartRules::OnEnd(int code, std::chrono::steady_clock::duration ran,
                                           const std::function<bool()>& roll_back) {
  const bool short_run = ran < kLongRun;
  if (!short_run) long_run_ = true;
  if (code == 75) {
    fresh_update_ = true;
    return {.What = Action::kRestartNow, .Code = code, .UpdateInstalled = true};
  }
  // roll_back comes last because it acts: a run of 15 s or more, or code 0, must not trigger it.
  // If it returns false, the end is judged like another crash.
  if (fresh_update_ && short_run && code != 0 && roll_back && roll_back()) {
    fresh_update_ = false;
    return {.What = Action::kRestartNow, .Code = code, .RolledBack = true};
  }
  if (code == 0) return {.What = Action::kExit, .Code = 0};
  if (short_run && !long_run_) return {.What = Action::kExit, .Code = code};
  const auto now = clock_.Now();
  while (!restarts_.empty() && now - restarts_.front() >= kRestartWindow) restarts_.pop_front();
  restarts_.push_back(now);
  // At least 1 after the push, so the index below is valid: 3 picks entry 2 (5 s), and 8 is capped
  // to 6 and picks entry 5 (60 s).
  const size_t n = restarts_.size();
  fresh_update_ = false;
  return {.What = Action::kRestartAfter,
          .Code = code,
          .Delay = kRestartDelays[std::min(n, std::size(kRestartDelays)) - 1],
          .Restarts = n};
}

namespace {

constexpr std::string_view kTitle = "VELM Live";

// A box with an OK button; the supervisor goes on once it is answered.
void Tell(platform::Prompter* prompter, const std::string& text) {
  if (prompter != nullptr) prompter->Ask(kTitle, text, {{platform::kButtonOK, "OK"}});
}

}  // namespace

int Supervise(const SupervisorOptions& opts) {
  std::ostream& out = opts.Out != nullptr ? *opts.Out : std::cout;
  RestartRules rules(*opts.Clock);
  // The waits between restarts run on the clock (a manual one in tests).
  common::Runtime runtime(1);
  int exit_code = 0;
  while (true) {
    const auto start = opts.Clock->Now();
    auto ran_child = platform::RunSupervisedChild(opts.Program, opts.Args, opts.Env);
    const auto ran = opts.Clock->Now() - start;
    int code = 0;
    if (!ran_child) {
      if (!rules.HadLongRun()) {
        Tell(opts.Prompter, "unable to start the server: " + std::string(ran_child.error().Message()));
        exit_code = 1;
        break;
      }
      LogCrash(opts.CrashLog, *opts.Wall, common::Sprintf("the server could not be started: %s", ran_child.error()));
      // Neither 0 nor 75, so OnEnd treats the failed start as a crash.
      code = -1;
    } else {
      code = *ran_child;
    }
    const auto d = rules.OnEnd(code, ran, opts.RollBack);
    if (d.UpdateInstalled) {
      out << kTitle << ": update installed, restarting" << std::endl;
      continue;
    }
    if (d.RolledBack) {
      // The loop goes on while the box waits for its answer.
      std::thread([prompter = opts.Prompter] {
        // The detached thread can outlast Supervise, so it captures the pointer and not `opts`;
        // the prompter itself must live longer.
        Tell(prompter, "The update of VELM Live didn't start: the previous version is back.");
      }).detach();
      continue;
    }
    if (d.What == RestartRules::Action::kExit) {
      exit_code = d.Code;
      break;
    }
    // The added half second makes the truncating cast round: 1.6 s becomes 2s.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(ran + std::chrono::milliseconds(500));
    LogCrash(opts.CrashLog, *opts.Wall,
             common::Sprintf(
                 "the server stopped unexpectedly (exit code %d, ran %v): restarting in %v (restart %d in %v)", code,
                 secs, d.Delay, d.Restarts, std::chrono::duration_cast<std::chrono::nanoseconds>(kRestartWindow)));
    out << common::Sprintf("%s stopped unexpectedly (exit code %d), restarting in %v", kTitle, code, d.Delay)
        << std::endl;
    common::RunBlocking(runtime,
                        [](common::Clock& clock, std::chrono::steady_clock::duration delay) -> common::Task<void> {
                          common::Timer timer(co_await boost::asio::this_coro::executor, clock);
                          timer.Reset(delay);
                          co_await timer.Wait();
                        }(*opts.Clock, d.Delay));
  }
  runtime.Stop();
  return exit_code;
}

}  // namespace velm::app
