// Where the unit tests find their data files.
//
//   std::ifstream in(testsupport::SourcePath("internal/conf/testdata/defaults.json"));
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

// The path of a file of the source tree, given relative to its root: below
// $VELM_SOURCE_DIR when set (CTest sets it), else below the tree this test
// binary was built from.
std::string SourcePath(std::string_view relative);

// The whole content of such a file; fails the calling test (and returns "")
// when it cannot be read.
std::string ReadSourceFile(std::string_view relative);

}  // namespace testsupport
