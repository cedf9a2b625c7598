/*
 * SetUp makes a unique folder and enters it; TearDown goes back first, then deletes it.
 */
#include "tests/support/temp_dir.hpp"

#include <stdlib.h>

#include <vector>

namespace testsupport {

void InTempDir::SetUp() {
  std::string pattern = "/tmp/" + prefix_ + "_XXXXXX";
  // mkdtemp overwrites the X's in place, so it gets a writable, NUL-terminated copy.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  ASSERT_NE(::mkdtemp(name.data()), nullptr);
  dir_ = name.data();
  old_ = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
}

void InTempDir::TearDown() {
  if (dir_.empty()) return;  // the folder could not be made
  std::filesystem::current_path(old_);
  std::filesystem::remove_all(dir_);
}

}  // namespace testsupport
