/*
 * Checks the file helpers against a real file system, along with the two functions that turn an
 * errno into text. Tests that need files use a fixture that makes a folder under the system's
 * temporary directory before the test and deletes it with its contents afterwards. Where an
 * error's text is checked, the whole string is compared, so operation, path and system text are
 * all pinned.
 */
#include "platform/file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/test_util.hpp"
#include "platform/errno_text.hpp"

namespace velm::platform {
namespace {

namespace fs = std::filesystem;
using common::testing::ErrorOf;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests of one fixture have distinct names, so the name part keeps their folders apart.
    dir_ = fs::temp_directory_path() / ("platform_file_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                        "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    const auto p = (dir_ / name).string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is returned.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  fs::path dir_;
};

TEST(AbsolutePath, JoinsAndCleans) {
  const std::string cwd = fs::current_path().string();
  const struct {
    std::string in, want;
  } cases[] = {
      {"/srv/rec/../rec/./cam/a.mp4", "/srv/rec/cam/a.mp4"},
      {"/srv/rec/", "/srv/rec"},
      {"/", "/"},
      {"rec/cam/a.mp4", cwd + "/rec/cam/a.mp4"},
      {"./rec/../a.mp4", cwd + "/a.mp4"},
  };
  // A failed call shows up as "?", which no case expects.
  for (const auto& c : cases) EXPECT_EQ(AbsolutePath(c.in).value_or("?"), c.want) << c.in;
}

TEST(ErrnoText, LowerCase) {
  EXPECT_EQ(SystemText(ENOENT), "No such file or directory");
  // The same errno through both functions differs only in its first letter; the lower-case
  // messages expected elsewhere here depend on that.
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
}

// Whole reads stop at the cap; errors name the operation and the path.
TEST_F(FileTest, ReadFile) {
  const auto small = Write("small.txt", "hello");
  struct Case {
    std::string path;
    size_t cap;
    std::string want;  // content, or "error: " and the message
  };
  // "hello" has 5 bytes, so a cap of 5 passes and 4 fails instead of cutting the text. A folder
  // can be opened for reading on Linux, which is why its error says "read" and not "open".
  const Case cases[] = {
      {small, 5, "hello"},
      {small, 4, "error: read " + small + ": file is larger than 4 bytes"},
      {(dir_ / "none").string(), 10, "error: open " + (dir_ / "none").string() + ": no such file or directory"},
      {dir_.string(), 10, "error: read " + dir_.string() + ": is a directory"},
  };
  for (const auto& c : cases) {
    auto got = ReadFile(c.path, c.cap);
    EXPECT_EQ(got ? *got : "error: " + ErrorOf(got), c.want) << c.path;
  }
}

TEST_F(FileTest, StatExistsAndLinks) {
  const auto target = Write("a.yml", "a: 1");
  fs::create_symlink(target, dir_ / "link.yml");
  EXPECT_TRUE(Exists(target));
  EXPECT_TRUE(Stat((dir_ / "link.yml").string()));
  // canonical() also resolves links in the temporary directory's own path, so the comparison holds
  // where that path contains one.
  EXPECT_EQ(RealPath((dir_ / "link.yml").string()), fs::canonical(target).string());
  const auto none = (dir_ / "none").string();
  EXPECT_FALSE(Exists(none));
  EXPECT_FALSE(RealPath(none));
  EXPECT_EQ(ErrorOf(Stat(none)), "stat " + none + ": no such file or directory");
  auto exe = Executable();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(Exists(*exe));
}

TEST_F(FileTest, AppendReadSeek) {
  const auto path = (dir_ / "log.txt").string();
  // Each pass opens the file anew: the second line follows the first only if opening keeps the old
  // content.
  for (const char* line : {"one\n", "two\n"}) {
    auto f = File::OpenAppend(path);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->WriteAll(line));
  }
  auto f = File::OpenRead(path);
  ASSERT_TRUE(f);
  // The file holds 8 bytes, "one\ntwo\n"; 4 back from the end is offset 4, counted from the start.
  ASSERT_EQ(f->Seek(-4, File::Whence::End), 4);
  uint8_t buf[16];
  auto n = f->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "two\n");
  EXPECT_EQ(*f->Read(buf), 0u);
  EXPECT_EQ(ErrorOf(File::OpenAppend((dir_ / "no" / "x").string())),
            "open " + (dir_ / "no" / "x").string() + ": no such file or directory");
}

TEST_F(FileTest, PrivateFilesRemoveAndChmod) {
  const auto path = Write("key.pem", "old content");
  // With every permission bit set beforehand, the check for owner read and write below also covers
  // a file that already existed.
  fs::permissions(path, fs::perms::all);
  {
    auto f = File::CreatePrivate(path);
    ASSERT_TRUE(f) << ErrorOf(f);
    ASSERT_TRUE(f->WriteAll("new"));
  }
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(*ReadFile(path, 100), "new");
  EXPECT_EQ(ErrorOf(File::CreatePrivate((dir_ / "no" / "x").string())),
            "open " + (dir_ / "no" / "x").string() + ": no such file or directory");

  // 0755 is everything for the owner (7) and read plus execute (5) for group and others.
  ASSERT_TRUE(Chmod(path, 0755));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
  ASSERT_TRUE(Remove(path));
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(ErrorOf(Remove(path)), "remove " + path + ": no such file or directory");
  EXPECT_EQ(ErrorOf(Chmod(path, 0600)), "chmod " + path + ": no such file or directory");
}

}  // namespace
}  // namespace velm::platform
