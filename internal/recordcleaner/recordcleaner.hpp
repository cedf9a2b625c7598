// The record cleaner: deletes recorded segments once they are older than
// their path's "recordDeleteAfter", unless the recordings library keeps
// them, and then removes an empty folder left behind.
//
//   recordcleaner::Cleaner c(runtime);
//   c.PathConfs = conf.Paths;
//   c.Parent = &core;
//   c.Keep = [&](std::string_view path, auto start, auto end) { return library.Kept(path, start, end); };
//   c.Initialize();                 // a pass now, then one every period
//   ...
//   c.ReloadPathConfs(new_paths);   // the period starts anew, no pass
//   c.Close();
//
// A segment has expired when it ended at or before now minus
// "recordDeleteAfter": its end is the start of the segment that follows it,
// or, for the newest, the last time it was written. A segment that is still
// being written is therefore never deleted, however long ago it started. A
// "recordDeleteAfter" of 0 or less means never.
//
// The period is 30 minutes, or half the smallest positive
// "recordDeleteAfter" when that is shorter. Times come from a `Clock`, which
// tests replace.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/actor.hpp"
#include "common/runtime.hpp"
#include "common/sync.hpp"
#include "internal/conf/path.hpp"
#include "internal/logger/writer.hpp"

namespace velm::recordcleaner {

using TimePoint = std::chrono::system_clock::time_point;

// The time of the cleaner: the wall clock that ages segments, and its waits.
class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual TimePoint Now() = 0;
  // Completes once `d` has passed; ends with operation_aborted when the
  // task is cancelled.
  [[nodiscard]] virtual common::Task<void> Sleep(std::chrono::nanoseconds d) = 0;
};

// The system clock, with steady-clock waits.
[[nodiscard]] Clock& SystemClock();

// Whether an expired segment is kept (true) by its path name, start and end.
using KeepFunc = std::function<bool(std::string_view path_name, TimePoint start, TimePoint end)>;

// The period between passes for these path settings.
[[nodiscard]] std::chrono::nanoseconds Period(const conf::PathMap& path_confs);

class Cleaner {
 public:
  // Set by the owner before Initialize.
  conf::PathMap PathConfs;
  logger::Writer* Parent = nullptr;  // not owned; outlives the cleaner
  KeepFunc Keep;                     // optional; called on the cleaner's task
  Clock* Time = nullptr;             // not owned; nullptr: SystemClock()

  explicit Cleaner(common::Runtime& runtime) : actor_(runtime) {}
  Cleaner(const Cleaner&) = delete;
  Cleaner& operator=(const Cleaner&) = delete;

  // Starts the task, which runs a pass at once. Cannot fail.
  void Initialize();
  // Ends the task (a pass in progress finishes first) and waits for it.
  // Blocking form for threads outside the pool; tasks use AsyncClose.
  void Close();
  common::Task<void> AsyncClose();

  // Hands new path settings to the task; returns once the task has them (or
  // at once when the cleaner is closing, and they are dropped). The period
  // then starts anew from now, without a pass. Not from the cleaner's own
  // task. Blocking form for threads outside the pool.
  void ReloadPathConfs(conf::PathMap path_confs);
  common::Task<void> AsyncReloadPathConfs(conf::PathMap path_confs);

  // Logs through Parent with "[record cleaner]" directly before the text.
  template <typename... Args>
  void Log(logger::Level level, std::string_view format, const Args&... args) {
    if (Parent == nullptr || !Parent->Enabled(level)) return;
    Parent->LogText(level, "[record cleaner]" + common::Sprintf(format, args...));
  }

 private:
  common::Task<void> Run();
  void DoRun();
  void ProcessPath(TimePoint now, const std::string& path_name);
  bool DeleteExpiredSegments(TimePoint now, const std::string& path_name, const conf::Path& path_conf);
  void DeleteEmptyDirs(const std::string& path_name, const conf::Path& path_conf);
  void TakePathConfs(conf::PathMap path_confs);

  Clock& clock() { return Time != nullptr ? *Time : SystemClock(); }

  // On the actor's strand only (the task and the reload calls).
  conf::PathMap path_confs_;
  uint64_t reloads_ = 0;
  common::WaiterList reloaded_;
  common::Actor actor_;  // last: closed before the rest goes
};

}  // namespace velm::recordcleaner
