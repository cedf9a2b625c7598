// The golden JSON files of the record tests (testdata/).
#pragma once

#include <string>

#include "tests/support/source_dir.hpp"

namespace velm::defs {

// The golden JSON of a record: testdata/<name>.json, one line (without its
// line break).
inline std::string Golden(const std::string& name) {
  std::string s = testsupport::ReadSourceFile("internal/defs/testdata/" + name + ".json");
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace velm::defs
