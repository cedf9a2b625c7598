// Fuzz target: the body of the slate switch and the slate format file read
// back from the slates folder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/dashboard/slatevideo.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)velm::dashboard::decodePlaceholderRequest(text);
  if (auto f = velm::dashboard::slateFormat::UnmarshalJSON(text)) (void)f->describe();
  return 0;
}
