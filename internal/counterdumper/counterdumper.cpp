#include "internal/counterdumper/counterdumper.hpp"

#include "common/sync.hpp"

namespace velm::counterdumper {

Dumper::~Dumper() {
  // An owner that forgot Stop: end the task here (off the pool).
  if (started_ && !actor_.Cancelled()) actor_.Close();
}

void Dumper::Start() {
  started_ = true;
  actor_.Spawn([this]() -> common::Task<> { co_await Run(); });
}

void Dumper::Stop() { actor_.Close(); }

common::Task<void> Dumper::AsyncStop() { co_await actor_.AsyncClose(); }

void Dumper::Add(uint64_t value) {
  std::lock_guard lock(mutex_);
  counter_ += value;
  abs_counter_ += value;
}

uint64_t Dumper::Get() const {
  std::lock_guard lock(mutex_);
  return abs_counter_;
}

common::Task<void> Dumper::Run() {
  common::Timer ticker(co_await common::asio::this_coro::executor);
  // Ticks at fixed points, like a ticker: a late report does not shift the
  // ones after it, and ticks missed while an owner's report ran long are
  // dropped rather than reported in a burst.
  auto next = std::chrono::steady_clock::now() + Period;
  while (true) {
    ticker.Reset(next - std::chrono::steady_clock::now());
    co_await ticker.Wait();  // ends with the stop request
    const auto now = std::chrono::steady_clock::now();
    while (next <= now) next += Period;

    uint64_t count = 0;
    {
      std::lock_guard lock(mutex_);
      count = std::exchange(counter_, 0);
    }
    if (count > 0 && OnReport) OnReport(count);
  }
}

}  // namespace velm::counterdumper
