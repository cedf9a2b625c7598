// The process's environment variables.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace velm::platform {

// Every "NAME=value" entry of the environment, split at its first "=", in
// the environment's order (entries without "=" are left out).
[[nodiscard]] std::vector<std::pair<std::string, std::string>> Environment();

}  // namespace velm::platform
