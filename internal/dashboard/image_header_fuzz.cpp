// Fuzz target: the header reader of uploaded pictures (PNG, JPEG, WebP).
#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/dashboard/image_header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto h = velm::dashboard::readImageHeader(std::span<const uint8_t>(data, size));
  if (h && (h->Width <= 0 || h->Height <= 0)) __builtin_trap();
  return 0;
}
