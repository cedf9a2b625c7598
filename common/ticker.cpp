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
  Timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now() + period_;
  while (true) {
    timer.Reset(next - std::chrono::steady_clock::now());
    co_await timer.Wait();  // ends with the stop request
    const auto now = std::chrono::steady_clock::now();
    while (next <= now) next += period_;
    tick_();
  }
}

}  // namespace common
