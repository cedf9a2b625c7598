// Fuzz target: structured log lines of arbitrary messages. Whatever the
// message holds, the line is one line: it ends with its only line feed and
// carries no other control byte, and every byte of the quoted message is
// printable ASCII or part of a valid UTF-8 sequence.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/logger/logger.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  std::string line;
  velm::logger::AppendStructuredLine(line, common::LocalTime{}, velm::logger::Level::Info, message);
  if (line.empty() || line.back() != '\n') __builtin_trap();
  for (size_t i = 0; i + 1 < line.size(); ++i) {
    const auto c = static_cast<uint8_t>(line[i]);
    if (c < 0x20 || c == 0x7F) __builtin_trap();
  }
  // Every byte at or above 0x80 belongs to a well-formed sequence.
  for (size_t i = 0; i < line.size();) {
    const auto c = static_cast<uint8_t>(line[i]);
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > line.size()) __builtin_trap();
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<uint8_t>(line[i + k]) & 0xC0) != 0x80) __builtin_trap();
    }
    i += len;
  }
  return 0;
}
