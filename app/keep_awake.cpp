/*
 * Looks at the source on a timer and holds or releases the power lock to match, until the stop
 * signal ends the loop.
 */
#include "app/keep_awake.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace velm::app {

common::Task<void> KeepAwake(const KeepAwakeSource& source, platform::PowerInhibitor& power, common::Clock& clock,
                             common::Signal& stop) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto ex = co_await common::asio::this_coro::executor;
  common::Timer tick(ex, clock);
  bool wanted = false;
  while (!stop.IsSet()) {
    bool now = false;
    if (source.PreventSleep()) {
      const int online = co_await source.OnlineStreams();
      now = online > 0;
    }
    // Held() is asked rather than `wanted`, so a refused lock is tried again while the log line is
    // not repeated.
    if (now && !power.Held()) (void)power.Hold("streams are online");
    if (!now) power.Release();
    if (now != wanted) {
      wanted = now;
      source.LogInfo(now ? kAwakeLine : kSleepLine);
    }
    tick.Reset(kKeepAwakeEvery);
    auto which = co_await (tick.Wait() || stop.Wait());
    if (which.index() == 1) break;
  }
  power.Release();
}

}  // namespace velm::app
