// Fuzz target: what the settings page reads of outside input. The input's
// first byte picks the reader: a tunnel client file, a settings post or a
// password post; the rest is the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "internal/dashboard/import.hpp"
#include "internal/dashboard/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      (void)velm::dashboard::parseTunnelClientFile(text);
      (void)velm::dashboard::trimPastedPath(text);
      break;
    case 1:
      if (auto req = velm::dashboard::decodeSettingsRequest(text)) {
        (void)velm::dashboard::settingsChanges(*req, velm::defs::JSON::object(), common::Fail("standby"));
      }
      break;
    default: (void)velm::dashboard::decodePasswordRequest(text); break;
  }
  return 0;
}
