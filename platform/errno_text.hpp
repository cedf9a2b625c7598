// The operating system's texts of its error numbers.
#pragma once

#include <string>

namespace velm::platform {

// The system's text of an error number as it writes it ("No such file or
// directory").
[[nodiscard]] std::string SystemText(int err);

// The same starting in lower case, like the system's other messages ("no
// such file or directory").
[[nodiscard]] std::string ErrnoText(int err);

}  // namespace velm::platform
