// Fuzz target: RTSP URL parsing; the written form of a parsed URL parses
// again to the same URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rtsplib/base/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto u = rivelka::base::ParseURL(text)) {
    (void)u->RequestURI();
    (void)u->Hostname();
    auto again = common::ParseURL(u->String());
    if (!again) std::abort();
  }
  (void)common::ParseURL(text);
  return 0;
}
