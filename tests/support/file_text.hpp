// The whole content of a file, for tests that look at what a component
// wrote ("" when the file cannot be read).
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace testsupport {

inline std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace testsupport
