// Fuzz target: a line of a day file of the history. What decodes writes a
// line that decodes to the same sample.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/dashboard/history.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto s = velm::dashboard::decodeHistoryLine(line);
  if (!s || s->P.empty()) return 0;
  std::string again;
  s->AppendJSON(again);
  const auto back = velm::dashboard::decodeHistoryLine(again);
  if (!back || back->T != s->T || back->V != s->V) std::abort();
  return 0;
}
