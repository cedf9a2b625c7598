// Time points as integer nanoseconds since their clock's epoch (the muxer's
// and the sessions' activity stamps and the API's times).
#pragma once

#include <chrono>
#include <cstdint>

#include "common/clock.hpp"

namespace velm::servers::hls::detail {

inline int64_t Nanos(common::SteadyTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

inline int64_t Nanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace velm::servers::hls::detail
