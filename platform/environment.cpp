/*
 * Copies the process's environment into strings of its own, so later setenv calls do not alter a
 * returned list.
 */
#include "platform/environment.hpp"

#include <string_view>

extern "C" char** environ;  // NOLINT(readability-redundant-declaration): POSIX, not declared by <unistd.h> in C++

namespace velm::platform {

std::vector<std::pair<std::string, std::string>> Environment() {
  std::vector<std::pair<std::string, std::string>> out;
  // environ itself may be null, after clearenv for instance, which gives an empty list.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

}  // namespace velm::platform
