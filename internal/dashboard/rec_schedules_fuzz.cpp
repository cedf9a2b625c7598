// The body of a schedules save: decoded, then each schedule validated; a
// schedule that passes holds what the loop relies on.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/dashboard/rec_schedules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velm::dashboard;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto req = decodeRecSchedulesRequest(text);
  if (!req) return 0;
  for (auto& s : req->schedules) {
    if (!validateRecSchedule(s)) continue;
    if (s.ID.empty() || s.ID.size() > 40 || s.ID.find_first_of("@:") != std::string::npos) __builtin_trap();
    if (!velm::golive::ParseClock(s.Start) || !velm::golive::ParseClock(s.End) || s.Start == s.End) __builtin_trap();
    if (!s.Date.empty() && !s.Days.empty()) __builtin_trap();
  }
  return 0;
}
