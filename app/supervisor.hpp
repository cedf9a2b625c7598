// The supervisor: the process the user starts runs the server as a child,
// the same program again, and restarts it when it crashes, at once when an
// update was installed (exit code 75), with the previous program put back
// when a fresh update does not start. It ends when the child ends normally.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "platform/prompter.hpp"

namespace velm::app {

using Seconds = std::chrono::seconds;

// Waits before the 1st, 2nd, ... restart within ten minutes; the last one
// holds for every later restart.
inline constexpr Seconds kRestartDelays[] = {Seconds(2), Seconds(2), Seconds(5), Seconds(15), Seconds(30), Seconds(60)};
inline constexpr Seconds kLongRun{15};
inline constexpr std::chrono::minutes kRestartWindow{10};

// The restart rules, as a decision on each end of the child.
class RestartRules {
 public:
  enum class Action {
    kExit,          // end the supervisor with Code
    kRestartNow,    // an update was installed, or rolled back
    kRestartAfter,  // a crash: wait Delay, then start again
  };
  struct Decision {
    Action What = Action::kExit;
    int Code = 0;
    std::chrono::steady_clock::duration Delay{};
    size_t Restarts = 0;           // restarts within the window, this one included
    bool UpdateInstalled = false;  // the child asked for a restart after installing an update
    bool RolledBack = false;       // the previous program is back
  };

  explicit RestartRules(common::Clock& clock) : clock_(clock) {}

  // The child ended with `code` after running `ran`. `roll_back` puts the
  // previous program back (true when it did); it is called only for a fresh
  // update that failed to start.
  Decision OnEnd(int code, std::chrono::steady_clock::duration ran, const std::function<bool()>& roll_back);

  // Whether some child has run for kLongRun or more.
  [[nodiscard]] bool HadLongRun() const noexcept { return long_run_; }

 private:
  common::Clock& clock_;
  bool fresh_update_ = false;
  bool long_run_ = false;
  std::deque<common::SteadyTime> restarts_;
};

struct SupervisorOptions {
  std::string Program;            // the program file, as found at start
  std::vector<std::string> Args;  // the command line after the program name
  std::vector<std::string> Env;   // the child's whole environment
  std::string CrashLog;           // the crash log's path
  common::Clock* Clock = &common::SteadyClock();
  common::WallClock* Wall = &common::SystemClock();
  platform::Prompter* Prompter = nullptr;
  std::function<bool()> RollBack;  // puts the previous program back
  std::ostream* Out = nullptr;     // where the restart lines go (standard output)
};

// Runs children until one ends for good; returns the supervisor's exit code.
int Supervise(const SupervisorOptions& opts);

}  // namespace velm::app
