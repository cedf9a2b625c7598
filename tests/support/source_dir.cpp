/*
 * Joins relative paths to a source root taken from the environment or the build, and reads files
 * there as unchanged bytes.
 */
#include "tests/support/source_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace testsupport {

std::string SourcePath(std::string_view relative) {
  const char* root = std::getenv("VELM_SOURCE_DIR");
  // An empty variable counts as unset; otherwise "a.json" would become "/a.json".
  std::string path = root && *root ? root : VELM_SOURCE_DIR;
  path += '/';
  path += relative;
  return path;
}

std::string ReadSourceFile(std::string_view relative) {
  const std::string path = SourcePath(relative);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace testsupport
