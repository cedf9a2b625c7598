/*
 * Pairs the inherited counter's periodic count with the latest error, kept here under a lock.
 */
#include "internal/errordumper/errordumper.hpp"

#include "internal/logger/writer.hpp"

namespace velm::errordumper {

void LogDecodeErrors(logger::Writer& log, uint64_t n, const common::Error& last) {
  if (n == 1) {
    log.Log(logger::Level::Warn, "decode error: %v", last);
  } else {
    log.Log(logger::Level::Warn, "%d decode errors, last was: %v", n, last);
  }
}

void Dumper::Start() {
  // Qualified because this class's own OnReport hides the inherited one.
  counterdumper::Dumper::OnReport = [this](uint64_t count) {
    std::optional<common::Error> last;
    {
      // Copied out so that the callback can call Add without deadlocking on this mutex.
      std::lock_guard lock(mutex_);
      last = last_;
    }
    // The error is stored before it is counted: a count has its error.
    if (OnReport && last) OnReport(count, *last);
  };
  counterdumper::Dumper::Start();
}

void Dumper::Add(common::Error err) {
  {
    // A report running between the two steps may show this error without counting it yet.
    std::lock_guard lock(mutex_);
    last_ = std::move(err);
  }
  counterdumper::Dumper::Add(1);
}

}  // namespace velm::errordumper
