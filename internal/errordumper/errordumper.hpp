// Batches frequent errors (decode errors, processing errors) into at most
// one report a second, with the count and the last error.
//
//   errordumper::Dumper errs(runtime);
//   errs.OnReport = [this](uint64_t n, const common::Error& last) {
//     errordumper::LogDecodeErrors(*this, n, last);
//   };
//   errs.Start();
//   ... errs.Add(err) ...
//   errs.Stop();
//
// Once a second the dumper's own task takes the errors counted since the
// last report and, when there were any, calls `OnReport` with their count and
// the last of them (outside the lock, never with 0). `Get` is the total since
// the start. Adding is safe from any thread, before `Start` and after `Stop`
// too; errors added since the last report when `Stop` is called are never
// reported. The task starts with the first error: a dumper that never gets
// one costs no task and no timer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "common/error.hpp"
#include "common/clock.hpp"
#include "common/lazy_ticker.hpp"
#include "common/runtime.hpp"

namespace velm::logger {
class Writer;
}

namespace velm::errordumper {

// The report of decode errors in a log: "decode error: …" for one,
// "%d decode errors, last was: …" for more.
void LogDecodeErrors(logger::Writer& log, uint64_t n, const common::Error& last);

class Dumper {
 public:
  // Set by the owner before Start; runs on the dumper's task.
  std::function<void(uint64_t, const common::Error&)> OnReport;
  // The time between reports.
  std::chrono::steady_clock::duration Period = std::chrono::seconds(1);

  // The clock (a ManualClock in tests) must outlive the dumper.
  explicit Dumper(common::Runtime& runtime, common::Clock& clock = common::SteadyClock())
      : ticker_(runtime, clock) {}
  Dumper(const Dumper&) = delete;
  Dumper& operator=(const Dumper&) = delete;

  // Starts reporting (the task itself starts with the first error). Once.
  void Start();
  // Ends the reporting task and waits for it: the blocking form for threads
  // outside the runtime's pool, and the form for tasks.
  void Stop();
  common::Task<void> AsyncStop();

  void Add(common::Error err);
  [[nodiscard]] uint64_t Get() const;

 private:
  // Takes what was counted since the last report and reports it.
  void Report();

  mutable std::mutex mutex_;
  uint64_t counter_ = 0;
  uint64_t abs_counter_ = 0;
  std::optional<common::Error> last_;  // stays after a report
  // Last: it stops (and so calls Report no more) before the rest goes.
  common::LazyTicker ticker_;
};

}  // namespace velm::errordumper
