/*
 * Runs the platform code against the real system: locks and sockets in a temporary folder, shells
 * as children, and copies of sleep to find and kill. The first fixture points XDG_RUNTIME_DIR at
 * its own folder, which keeps its lock and socket apart from those of a running copy. The
 * environment belongs to the whole process, so tests that change it cannot share the process with
 * others running at the same time.
 */
#include "platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "common/sync.hpp"
#include "common/test_util.hpp"
#include "platform/process_group.hpp"
#include "platform/supervised_child.hpp"
#include "tests/support/temp_dir.hpp"

namespace velm::platform {
namespace {

class SingleInstanceTest : public testsupport::InTempDir {
 protected:
  SingleInstanceTest() : InTempDir("instance") {}
  void SetUp() override {
    InTempDir::SetUp();
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    // Unset and empty both become "", and TearDown unsets the variable for either.
    old_ = old != nullptr ? old : "";
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (old_.empty()) {
      ::unsetenv("XDG_RUNTIME_DIR");
    } else {
      ::setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
    }
    InTempDir::TearDown();
  }
  std::string old_;
};

TEST_F(SingleInstanceTest, OneHolderAndShowRequestsReachIt) {
  auto first = SingleInstance::Acquire("Test");
  ASSERT_TRUE(first);
  ASSERT_NE(*first, nullptr);
  // An flock belongs to the open file, not to the process, so one process can play both copies. A
  // lock held elsewhere is a success holding nullptr, not an error.
  auto second = SingleInstance::Acquire("Test");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, nullptr);

  EXPECT_FALSE(SingleInstance::RequestShow("Test"));  // nobody listens yet
  common::Signal shown;
  std::atomic<int> shows{0};
  auto listening = ShowRequests::Listen("Test", [&] {
    shows++;
    shown.Set();
  });
  ASSERT_NE(listening, nullptr);
  EXPECT_TRUE(SingleInstance::RequestShow("Test"));
  // The callback runs on the listener's thread, so the test waits for it before destroying the
  // listener.
  shown.WaitBlocking();
  listening.reset();
  EXPECT_FALSE(SingleInstance::RequestShow("Test"));

  first->reset();
  auto third = SingleInstance::Acquire("Test");
  ASSERT_TRUE(third);
  EXPECT_NE(*third, nullptr);
}

TEST(UserRuntimeFolder, FallsBackToAPrivateFolder) {
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("XDG_RUNTIME_DIR", "relative", 1);  // not absolute: ignored
  auto folder = UserRuntimeFolder();
  if (!saved.empty()) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  ASSERT_TRUE(folder) << folder.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(SupervisedChild, CodesSignalsAndEnvironment) {
  EXPECT_EQ(*RunSupervisedChild("/bin/sh", {"-c", "exit 3"}, {}), 3);
  // $$ is the shell's own id. A child ended by a signal has no exit code and gives -1 here, not
  // 137 (128 + 9) as Reap would.
  EXPECT_EQ(*RunSupervisedChild("/bin/sh", {"-c", "kill -9 $$"}, {}), -1);
  EXPECT_EQ(*RunSupervisedChild("/bin/sh", {"-c", "test \"$X\" = new"}, {"X=new"}), 0);
  auto missing = RunSupervisedChild("/nonexistent/program", {}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "fork/exec /nonexistent/program: no such file or directory");

  ::setenv("VELM_TEST_VARIABLE", "old", 1);
  const auto env = EnvironmentWith({"VELM_TEST_VARIABLE=new"});
  ::unsetenv("VELM_TEST_VARIABLE");
  EXPECT_EQ(std::count(env.begin(), env.end(), "VELM_TEST_VARIABLE=new"), 1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "VELM_TEST_VARIABLE=old"), 0);
  EXPECT_EQ(env.back(), "VELM_TEST_VARIABLE=new");
}

class LegacyProcesses : public testsupport::InTempDir {
 protected:
  LegacyProcesses() : InTempDir("legacy") {}
};

TEST_F(LegacyProcesses, FoundByProgramNameAnyCaseAndKilled) {
  // Two copies of sleep under an older program's name, and one under another.
  const auto copy = [&](const char* name) {
    // A real copy, since /proc/PID/exe resolves symbolic links and would name sleep itself.
    std::filesystem::copy_file("/bin/sleep", dir_ / name);
    std::filesystem::permissions(dir_ / name, std::filesystem::perms::owner_all);
    return (dir_ / name).string();
  };
  const std::string legacy = copy("RelayNox");
  const std::string other = copy("relaynox2");
  std::vector<std::unique_ptr<ProcessGroup>> running;
  for (const auto& program : {legacy, legacy, other}) {
    auto g = ProcessGroup::Start({program, "1000"}, {});
    ASSERT_TRUE(g);
    running.push_back(std::move(*g));
  }
  // Names are compared whole, in lower case and without .exe: "relaynox.exe" and "RelayNox" both
  // become "relaynox", while "relaynox2" stays different.
  ASSERT_TRUE(common::testing::Eventually([&] { return FindProcesses({"relaynox.exe"}).size() == 2; }));
  const auto found = FindProcesses({"relaynox.exe"});
  // Results are sorted by id, so comparing by index relies on the first start having the lower id.
  EXPECT_EQ(found[0].Pid, running[0]->Pid());
  EXPECT_EQ(found[1].Pid, running[1]->Pid());
  EXPECT_EQ(found[0].Name, "RelayNox");
  for (const auto& p : found) EXPECT_TRUE(KillProcess(p.Pid));
  // KillProcess waits up to 5 seconds for the end, and an ended process has no readable exe link
  // even before it is reaped.
  EXPECT_TRUE(FindProcesses({"relaynox.exe"}).empty());
  EXPECT_EQ(FindProcesses({"relaynox2"}).size(), 1u);
}

}  // namespace
}  // namespace velm::platform
