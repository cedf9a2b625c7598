// "clip.json" (a file the operator may edit or damage) and the bodies of
// the clip routes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/dashboard/clips.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = velm::dashboard::decodeClipMeta(text)) {
    // What was read is written again and reads back the same.
    const std::string once = velm::dashboard::encodeClipMeta(*m);
    auto again = velm::dashboard::decodeClipMeta(once);
    if (!again || velm::dashboard::encodeClipMeta(*again) != once) __builtin_trap();
  }
  if (auto r = velm::dashboard::decodeClipRequest(text)) {
    if (auto name = velm::dashboard::cleanClipName(r->Name)) {
      (void)velm::dashboard::multiClipName(*name, velm::dashboard::truncRunes(r->Path, 40));
    }
  }
  (void)velm::dashboard::decodeClipEditRequest(text);
  return 0;
}
