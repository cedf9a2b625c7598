/*
 * Tests positioned reads and writes, whole-file replacement and removal on real files in a
 * temporary directory made afresh for the running test. Contents, sizes and modes are checked
 * through the standard library and stat, not through the code under test. Failures are compared by
 * their exact text: operation, path, reason.
 */
#include "platform/positioned_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/test_util.hpp"

namespace velm::platform {
namespace {

using common::testing::ErrorOf;
namespace fs = std::filesystem;

std::string Content(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class PositionedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/velm-platform-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(PositionedFileTest, WritesAndReadsAtOffsets) {
  const std::string path = (dir_ / "f").string();
  std::ofstream(path) << "old content";
  auto f = PositionedFile::Create(path, 0666);
  ASSERT_TRUE(f) << ErrorOf(f);
  EXPECT_EQ(fs::file_size(path), 0U);  // emptied
  ASSERT_TRUE(f->WriteAt(common::AsBytes("0123456789"), 0));
  ASSERT_TRUE(f->WriteAt(common::AsBytes("ab"), 2));   // a patch
  ASSERT_TRUE(f->WriteAt(common::AsBytes("z"), 12));  // past the end: a gap of zeros
  // The explicit length keeps the two zero bytes: 10 digits, 2 zeros and "z" make 13. Without it
  // the string would end at the first zero.
  EXPECT_EQ(Content(path), std::string("01ab456789\0\0z", 13));

  auto r = PositionedFile::OpenRead(path);
  ASSERT_TRUE(r);
  uint8_t buf[4];
  EXPECT_EQ(*r->ReadAt(buf, 1), 4U);
  EXPECT_EQ(std::string(buf, buf + 4), "1ab4");
  // From offset 11 only 2 of the 13 bytes remain: a short read is a success, not an error.
  EXPECT_EQ(*r->ReadAt(buf, 11), 2U);
  EXPECT_EQ(*r->ReadAt(buf, 13), 0U);  // the end
  f->Close();
  f->Close();
  EXPECT_EQ(ErrorOf(f->WriteAt(common::AsBytes("x"), 0)), "write " + path + ": file already closed");
}

TEST_F(PositionedFileTest, Errors) {
  const std::string missing = (dir_ / "no" / "f").string();
  EXPECT_EQ(ErrorOf(PositionedFile::Create(missing, 0666)), "open " + missing + ": no such file or directory");
  EXPECT_EQ(ErrorOf(PositionedFile::OpenRead(missing)), "open " + missing + ": no such file or directory");
  EXPECT_EQ(ErrorOf(RemoveFile(missing)), "remove " + missing + ": no such file or directory");
  // The error names the ".tmp" file, which is opened before the target is touched.
  EXPECT_EQ(ErrorOf(ReplaceFile(missing, common::AsBytes("x"), 0644)),
            "open " + missing + ".tmp: no such file or directory");
}

TEST_F(PositionedFileTest, ReplaceFile) {
  const std::string path = (dir_ / "index.m3u8").string();
  // With a fixed mask the mode can be compared exactly: 0644 & ~022 is 0644, whatever mask the
  // test was started with.
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(ReplaceFile(path, common::AsBytes("first"), 0644));
  ASSERT_TRUE(ReplaceFile(path, common::AsBytes("second"), 0644));
  ::umask(old_mask);
  EXPECT_EQ(Content(path), "second");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644U);
  ASSERT_TRUE(RemoveFile(path));
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace velm::platform
