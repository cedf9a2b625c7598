#include "platform/detached_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/test_util.hpp"

namespace velm::platform {
namespace {

namespace fs = std::filesystem;
using common::testing::ErrorOf;

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The fields after the command name of /proc/<pid>/stat: state, parent,
// group, session; empty once the process is gone (reaped).
std::vector<std::string> DetachedStat(int pid) {
  const std::string text = ReadText("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream in(text.substr(close + 2));
  std::vector<std::string> out(4);
  for (auto& f : out) in >> f;
  return out;
}

// The program runs in a session of its own with exactly the arguments and
// environment given, lives on after the thread that started it ended (no
// parent-death signal), and once it exits it is reaped: no zombie stays.
TEST(StartDetached, RunsApartAndIsReaped) {
  const fs::path dir = fs::temp_directory_path() / ("platform_detached_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path gate = dir / "gate";
  const std::string script = "while [ ! -e " + gate.string() + " ]; do sleep 0.05; done; printf '%s|' \"$@\" > " +
                             (dir / "args").string() + "; env > " + (dir / "env").string() + "; exec sleep 1000";
  common::Result<int> pid = common::Fail("not started");
  std::thread([&] {
    pid = StartDetached({"/bin/sh", "-c", script, "sh", "--meta-title=VELM Live - cam (rtsp)", "two words"}, {"A=1"});
  }).join();
  ASSERT_TRUE(pid) << ErrorOf(pid);
  std::ofstream(gate) << "go\n";
  ASSERT_TRUE(common::testing::Eventually([&] { return !ReadText(dir / "env").empty(); }));
  EXPECT_EQ(ReadText(dir / "args"), "--meta-title=VELM Live - cam (rtsp)|two words|");
  EXPECT_EQ(ReadText(dir / "env").find("HOME="), std::string::npos);
  const auto stat = DetachedStat(*pid);
  ASSERT_EQ(stat.size(), 4u);
  EXPECT_EQ(stat[1], std::to_string(::getpid()));
  EXPECT_EQ(stat[3], std::to_string(*pid));  // a session of its own
  EXPECT_NE(stat[3], DetachedStat(::getpid())[3]);
  ASSERT_EQ(::kill(*pid, SIGTERM), 0);
  EXPECT_TRUE(common::testing::Eventually([&] { return DetachedStat(*pid).empty(); }));
  fs::remove_all(dir);
}

TEST(StartDetached, StartErrors) {
  EXPECT_EQ(ErrorOf(StartDetached({"velm-no-such-program"}, {})),
            "exec: \"velm-no-such-program\": executable file not found in $PATH");
  EXPECT_EQ(ErrorOf(StartDetached({"/velm/no/such/program"}, {})),
            "fork/exec /velm/no/such/program: no such file or directory");
  EXPECT_EQ(ErrorOf(StartDetached({}, {})), "exec: no command");
}

}  // namespace
}  // namespace velm::platform
