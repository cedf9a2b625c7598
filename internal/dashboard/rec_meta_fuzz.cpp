// "recording.json" (written by other computers of a cluster, or edited by
// hand) and the bodies of the marker, keep and rename requests.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/dashboard/rec_marks.hpp"
#include "internal/dashboard/rec_meta.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = velm::dashboard::decodeRecMeta(text)) {
    // What was read is written again and reads back the same.
    const std::string once = velm::dashboard::encodeRecMeta(*m);
    auto again = velm::dashboard::decodeRecMeta(once);
    if (!again || velm::dashboard::encodeRecMeta(*again) != once) __builtin_trap();
  }
  (void)velm::dashboard::decodeMarkerRequest(text);
  (void)velm::dashboard::decodeStretchRequest(text);
  return 0;
}
