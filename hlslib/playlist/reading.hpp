// Reading tag lines: helpers of the playlist readers only.
#pragma once

#include <string_view>

namespace sundrel::playlist::detail {

// When line starts with prefix, sets value to the rest of the line.
inline bool CutPrefix(std::string_view line, std::string_view prefix, std::string_view& value) {
  if (line.substr(0, prefix.size()) != prefix) return false;
  value = line.substr(prefix.size());
  return true;
}

}  // namespace sundrel::playlist::detail
