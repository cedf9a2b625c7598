// Fuzz target: a what-is-my-IP answer, as far as it is read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/dashboard/monitor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data),
                              size < velm::dashboard::kPublicIPMaxAnswer ? size : velm::dashboard::kPublicIPMaxAnswer);
  auto ip = velm::dashboard::parsePublicIPAnswer(body, "https://ip.test/");
  // A parsed address parses again to itself.
  if (ip && velm::dashboard::parsePublicIPAnswer(*ip, "https://ip.test/").value_or("") != *ip) __builtin_trap();
  return 0;
}
