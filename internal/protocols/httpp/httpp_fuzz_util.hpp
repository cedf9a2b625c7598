// Helpers of the HTTP fuzz targets (included by *_fuzz.cpp files only).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velm::protocols::httpp::fuzzing {

// The first `n` lines of the input; missing lines are empty.
inline std::vector<std::string> Lines(const uint8_t* data, size_t size, size_t n) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (size_t start = 0; start <= text.size() && lines.size() < n;) {
    const size_t end = std::min(text.find('\n', start), text.size());
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  lines.resize(n);
  return lines;
}

}  // namespace velm::protocols::httpp::fuzzing
