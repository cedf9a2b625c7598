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

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "common/error.hpp"
#include "internal/counterdumper/counterdumper.hpp"

namespace velm::logger {
class Writer;
}

namespace velm::errordumper {

// The report of decode errors in a log: "decode error: …" for one,
// "%d decode errors, last was: …" for more.
void LogDecodeErrors(logger::Writer& log, uint64_t n, const common::Error& last);

// The counting, the period, the lazy task and the stopping are those of the
// counter dumper; this one adds the last error to each report.
class Dumper : private counterdumper::Dumper {
 public:
  // Set by the owner before Start; runs on the dumper's task.
  std::function<void(uint64_t, const common::Error&)> OnReport;
  // The time between reports, the clock (a ManualClock in tests, which must
  // outlive the dumper), Stop and AsyncStop, and Get: the counter dumper's.
  using counterdumper::Dumper::AsyncStop;
  using counterdumper::Dumper::Dumper;
  using counterdumper::Dumper::Get;
  using counterdumper::Dumper::Period;
  using counterdumper::Dumper::Stop;

  // Starts reporting (the task itself starts with the first error). Once.
  void Start();
  void Add(common::Error err);

 private:
  mutable std::mutex mutex_;
  std::optional<common::Error> last_;  // stays after a report
};

}  // namespace velm::errordumper
