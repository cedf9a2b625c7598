// Keep-awake: while "preventSleep" is on and some stream is online, the
// computer does not go to sleep. A task looks at once and then every
// kKeepAwakeEvery; it takes the power lock when the answer turns to yes and
// gives it back when it turns to no, with one log line each way, and gives
// it back without a line when told to stop.
//
//   KeepAwakeSource src{[&] { return core.PreventSleep(); }, [&] { return core.OnlineStreams(); },
//                       [&](std::string_view line) { core.Log(logger::Level::Info, "%s", line); }};
//   co_spawn(strand, KeepAwake(src, *power, clock, stop), detached);
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "common/asio.hpp"
#include "common/clock.hpp"
#include "common/sync.hpp"
#include "platform/power_inhibitor.hpp"

namespace velm::app {

inline constexpr std::chrono::seconds kKeepAwakeEvery{15};
inline constexpr std::string_view kAwakeLine = "streams are online: keeping the computer awake";
inline constexpr std::string_view kSleepLine = "no streams are online: the computer can sleep again";

struct KeepAwakeSource {
  std::function<bool()> PreventSleep;
  std::function<common::Task<int>()> OnlineStreams;
  std::function<void(std::string_view line)> LogInfo;
};

// Runs until `stop` is set. A lock that cannot be taken is tried again at
// each look while it is wanted (the line is logged once). From a strand;
// timers on `clock`.
common::Task<void> KeepAwake(const KeepAwakeSource& source, platform::PowerInhibitor& power, common::Clock& clock,
                             common::Signal& stop);

}  // namespace velm::app
