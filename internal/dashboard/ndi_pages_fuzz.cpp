// Fuzz target: the body of a path's NDI output settings with the checks of
// each key, the duration reader, and the NDI worker's list of sources with
// the removal of this computer's own outputs.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/dashboard/ndi_pages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto r = velm::dashboard::decodeNDIRequest(text)) {
    (void)velm::dashboard::ndiChange(*r, [](std::string_view n) { return n == "cam"; });
  }
  (void)velm::dashboard::parseDurationSetting(text);
  if (auto s = velm::dashboard::decodeNDISources(text)) {
    (void)velm::dashboard::dropOwnOutputs(s->sources, {"Stage", "VELM Live - cam"});
  }
  return 0;
}
