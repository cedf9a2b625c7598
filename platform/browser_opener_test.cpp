#include "platform/browser_opener.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/test_util.hpp"
#include "tests/support/temp_dir.hpp"

namespace velm::platform {
namespace {

class BrowserOpenerTest : public testsupport::InTempDir {
 protected:
  BrowserOpenerTest() : InTempDir("opener") {}
};

// A stand-in xdg-open on PATH notes its arguments, one a line; without one
// the open fails with the lookup's error.
TEST_F(BrowserOpenerTest, TheAddressGoesToXdgOpenAsOneArgument) {
  struct restore {
    std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ~restore() { ::setenv("PATH", path.c_str(), 1); }
  } restore_path;
  const auto bin = dir_ / "bin";
  std::filesystem::create_directory(bin);
  ::setenv("PATH", bin.c_str(), 1);
  EXPECT_EQ(common::testing::ErrorOf(DesktopBrowser().Open("http://localhost:9990/")),
            R"(exec: "xdg-open": executable file not found in $PATH)");

  const auto noted = dir_ / "noted";
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nfor a; do echo \"$a\"; done > \"" << (dir_ / "part").string()
                                  << "\"\n/bin/mv \"" << (dir_ / "part").string() << "\" \"" << noted.string()
                                  << "\"\n";
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const std::string address = "http://localhost:9990/?a=1&b=$(touch x) 'q'";
  ASSERT_EQ(common::testing::ErrorOf(DesktopBrowser().Open(address)), "");
  ASSERT_TRUE(common::testing::Eventually([&] { return std::filesystem::exists(noted); }));
  std::stringstream got;
  got << std::ifstream(noted).rdbuf();
  EXPECT_EQ(got.str(), address + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "x"));
}

}  // namespace
}  // namespace velm::platform
