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

void Dumper::Start() { ticker_.Start(Period, [this] { Report(); }); }

void Dumper::Stop() { ticker_.Stop(); }

common::Task<void> Dumper::AsyncStop() { return ticker_.AsyncStop(); }

void Dumper::Add(common::Error err) {
  {
    std::lock_guard lock(mutex_);
    ++counter_;
    ++abs_counter_;
    last_ = std::move(err);
  }
  ticker_.Wake();
}

uint64_t Dumper::Get() const {
  std::lock_guard lock(mutex_);
  return abs_counter_;
}

void Dumper::Report() {
  uint64_t count = 0;
  std::optional<common::Error> last;
  {
    std::lock_guard lock(mutex_);
    count = std::exchange(counter_, 0);
    last = last_;
  }
  if (count > 0 && OnReport) OnReport(count, *last);
}

}  // namespace velm::errordumper
