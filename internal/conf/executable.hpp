// The program's own executable, which the worker command lines of local and
// NDI inputs start again in a worker mode.
#pragma once

#include <optional>
#include <string>

#include "common/error.hpp"

namespace velm::conf {

// The absolute path of the running program's executable; fails with
// "readlink /proc/self/exe: <reason>" when the system cannot tell it.
[[nodiscard]] common::Result<std::string> Executable();

// Makes `Executable` give `path` (or, with nullopt, the real executable
// again). For tests, which build command lines for a known program path.
void SetExecutableForTesting(std::optional<std::string> path);

}  // namespace velm::conf
