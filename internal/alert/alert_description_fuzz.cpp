// Fuzz target: reading the description of a Telegram answer from arbitrary
// bytes (at most what the sender reads of a body): never a crash, and never
// a text longer than the body it came from.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/alert/alert.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto description = velm::alert::TelegramDescription(body);
  // A text taken from the body is never longer than the body.
  if (description.size() > size) __builtin_trap();
  return 0;
}
