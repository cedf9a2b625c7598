// The body of the session actions, applied to a small metadata state.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/dashboard/rec_services.hpp"

// Feeds arbitrary bytes through decodeServiceRequest and cleanServiceName into applyServiceAction,
// on a state of one ended, kept session and one open session that began two hours before the fixed
// `now`. Input refused by the decoder or the name check ends the run early. After a successful
// action, more than one session with a zero End traps, which the fuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velm::dashboard;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto req = decodeServiceRequest(text);
  if (!req) return 0;
  auto name = cleanServiceName(req->name);
  if (!name) return 0;
  recMeta m;
  recService open;
  open.ID = "0123456789ab";
  open.Name = "Open";
  open.Start = recTime{std::chrono::system_clock::time_point(std::chrono::seconds(1765648800)), 0};
  open.Started = {"cam"};
  recService ended = open;
  ended.ID = "ba9876543210";
  ended.End = recTime{open.Start.Time + std::chrono::hours(1), 0};
  ended.Kept = true;
  m.Services = {ended, open};
  std::vector<std::string> stop;
  const auto now = recTime{open.Start.Time + std::chrono::hours(2), 0};
  if (applyServiceAction(m, *req, *name, now, {"cam", "side"}, stop)) {
    // At most one session is ever open.
    size_t opened = 0;
    for (const auto& s : m.Services) opened += isZeroTime(s.End) ? 1 : 0;
    if (opened > 1) __builtin_trap();
  }
  return 0;
}
