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
  std::lock_guard lock(mutex_);
  started_ = true;
  StartTickerIfDue();
}

void Dumper::StartTickerIfDue() {
  if (!started_ || stopped_ || ticker_ || counter_ == 0) return;
  ticker_.emplace(runtime_, clock_);
  ticker_->Start(Period, [this] { Report(); });
}

void Dumper::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    if (!ticker_) return;
  }
  // No Add starts a task any more; the one started, if any, ends here.
  ticker_->Stop();
}

common::Task<void> Dumper::AsyncStop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    if (!ticker_) co_return;
  }
  co_await ticker_->AsyncStop();
}

void Dumper::Add(common::Error err) {
  std::lock_guard lock(mutex_);
  ++counter_;
  ++abs_counter_;
  last_ = std::move(err);
  StartTickerIfDue();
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
