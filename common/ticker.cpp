#include "common/ticker.hpp"

#include "common/sync.hpp"

namespace common {

Ticker::~Ticker() {
  // An owner that forgot Stop: end the task here (off the pool).
  if (started_ && !actor_.Cancelled()) actor_.Close();
}

void Ticker::Start(std::chrono::steady_clock::duration period, std::function<void()> tick) {
  period_ = period;
  tick_ = std::move(tick);
  started_ = true;
  actor_.Spawn([this]() -> Task<> { co_await Run(); });
}

void Ticker::Stop() { actor_.Close(); }

Task<void> Ticker::AsyncStop() { co_await actor_.AsyncClose(); }

Task<void> Ticker::Run() {
  Timer timer(co_await asio::this_coro::executor, clock_);
  auto next = clock_.Now() + period_;
  while (true) {
    timer.ResetAt(next);
    co_await timer.Wait();  // ends with the stop request
    const auto now = clock_.Now();
    next = NextTick(next, period_, now);
    tick_();
  }
}

}  // namespace common
