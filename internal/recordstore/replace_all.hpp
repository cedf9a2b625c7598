// Text replacement for the record path patterns.
#pragma once

#include <string>
#include <string_view>

namespace velm::recordstore::detail {

// s with every occurrence of `from` replaced by `to`, left to right.
inline std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

}  // namespace velm::recordstore::detail
