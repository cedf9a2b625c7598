// Fuzz target: a line of a level meter's output. What parses is a channel of
// 1 to 16 and a finite level of at least -120, which a frame can hold.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/dashboard/levels.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto l = velm::dashboard::parseLevelLine(line);
  if (!l) return 0;
  if (l->Channel < 1 || l->Channel > 16 || !std::isfinite(l->Value) || l->Value < velm::dashboard::kNoSignal) {
    std::abort();
  }
  velm::dashboard::levelBatch b;
  b.Add(*l);
  if (b.Peak.size() != static_cast<size_t>(l->Channel) || b.RMS.size() != b.Peak.size()) std::abort();
  return 0;
}
