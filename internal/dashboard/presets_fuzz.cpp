// Fuzz target: the presets file and an imported preset. The input's first
// byte picks the reader; the rest is the text. What was read is written
// again and must read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/conf/jsonwrapper/jsonwrapper.hpp"
#include "internal/dashboard/presets.hpp"

namespace {

void roundTrip(const velm::dashboard::preset& p) {
  for (const bool indent : {false, true}) {
    const std::string text = p.Text(indent, 2);
    auto value = velm::conf::jsonwrapper::Parse(text);
    if (!value) std::abort();
    auto again = velm::dashboard::decodePreset(text, *value);
    if (!again || again->Name != p.Name || again->Settings.size() != p.Settings.size() ||
        again->Paths.has_value() != p.Paths.has_value()) {
      std::abort();
    }
  }
  (void)velm::dashboard::presetSummary(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    if (auto list = velm::dashboard::decodePresetsFile(text)) {
      for (const auto& p : *list) roundTrip(p);
    }
  } else if (auto value = velm::conf::jsonwrapper::Parse(text)) {
    if (auto p = velm::dashboard::decodePreset(text, *value)) roundTrip(*p);
  }
  return 0;
}
