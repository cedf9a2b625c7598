// A test that works in a folder of its own: a fresh folder under /tmp is
// the working folder while the test runs, then removed with all it holds
// and the previous working folder restored. For tests of components that
// write files named relative to the working folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

namespace testsupport {

class InTempDir : public ::testing::Test {
 protected:
  // The folder's name starts with `prefix`.
  explicit InTempDir(std::string prefix) : prefix_(std::move(prefix)) {}
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path dir_;

 private:
  std::string prefix_;
  std::filesystem::path old_;
};

}  // namespace testsupport
