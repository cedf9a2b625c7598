/*
 * Runs real shell commands in process groups and checks exit codes, start errors, isolation from
 * this process and the reach of a kill. Scripts report through files in the test's directory,
 * which the test polls or reads after the program has ended, while /proc shows a process's state,
 * parent, group and session. Exit codes come from awaiting the group's coroutine on the fixture's
 * runtime.
 */
#include "platform/process_group.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/use_future.hpp>

#include "common/runtime.hpp"
#include "common/test_util.hpp"

namespace velm::platform {
namespace {

namespace fs = std::filesystem;
using common::testing::ErrorOf;
using namespace std::chrono_literals;

// Blocks the calling thread until the program ends, so the coroutine has to run on the runtime's
// threads. An exception from the wait is rethrown here by get.
int WaitCode(common::Runtime& rt, ProcessGroup& g) {
  return common::asio::co_spawn(rt.MakeStrand(), g.Wait(), common::asio::use_future).get();
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits (generously) until the file exists and is not empty.
std::string AwaitFile(const fs::path& p) {
  // Holds what the last poll read, so a file that never appears gives an empty string. The scripts
  // write these files with one short echo, so text that is there is complete.
  std::string text;
  common::testing::Eventually([&] {
    text = ReadAll(p);
    return !text.empty();
  });
  return text;
}

// Fields of /proc/<pid>/stat after the command name: state, parent, group,
// session. Empty when the process is gone.
std::vector<std::string> StatFields(int pid) {
  const std::string text = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  // The command name may itself hold spaces and parentheses, so the last ")" ends it: "12 (a) b) S
  // 1 12 12" gives S, 1, 12, 12.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream in(text.substr(close + 2));
  std::vector<std::string> out(4);
  for (auto& f : out) in >> f;
  return out;
}

// Gone, or a zombie that nobody has reaped yet.
bool Dead(int pid) {
  const auto f = StatFields(pid);
  return f.empty() || f[0] == "Z" || f[0] == "X";
}

bool AwaitDead(int pid) {
  return common::testing::Eventually([&] { return Dead(pid); });
}

class ProcessGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test programs that run at the same time out of each
    // other's files.
    dir_ = fs::temp_directory_path() /
           ("platform_process_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  common::Runtime rt_{2};
};

TEST_F(ProcessGroupTest, ExitCodes) {
  struct Case {
    const char* script;
    int want;
  };
  // In the last script the shell signals itself, so the result is 128 + 15 = 143.
  const Case cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -TERM $$", 128 + SIGTERM}};
  for (const auto& c : cases) {
    auto g = ProcessGroup::Start({"sh", "-c", c.script}, {});
    ASSERT_TRUE(g) << ErrorOf(g);
    EXPECT_EQ(WaitCode(rt_, **g), c.want) << c.script;
    // Waiting again gives the same.
    EXPECT_EQ(WaitCode(rt_, **g), c.want) << c.script;
  }
}

TEST_F(ProcessGroupTest, StartErrors) {
  const auto plain = dir_ / "plain.txt";
  std::ofstream(plain) << "not a program\n";
  struct Case {
    std::string program;
    std::string want;
  };
  // The first name has no slash and fails in the PATH search. The other two hold one, so the
  // lookup passes them on and the failure comes from running them; the plain file lacks execute
  // permission.
  const Case cases[] = {
      {"velm-no-such-program", "exec: \"velm-no-such-program\": executable file not found in $PATH"},
      {"/velm/no/such/program", "fork/exec /velm/no/such/program: no such file or directory"},
      {plain.string(), "fork/exec " + plain.string() + ": permission denied"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(ProcessGroup::Start({c.program}, {})), c.want);
  EXPECT_EQ(ErrorOf(ProcessGroup::Start({}, {})), "exec: no command");
}

// The program leads a session and a group of its own, gets exactly the
// environment given, reads an empty standard input and inherits no other
// descriptor of this process.
TEST_F(ProcessGroupTest, IsolatedChild) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // without close-on-exec
  ASSERT_GE(leaked, 3);
  const auto out = dir_ / "out.txt";
  // The cat ends only if standard input does, so an inherited terminal could hang the script.
  // "ready" is written after the output is complete, and the exec keeps the process id alive for
  // the checks below.
  const std::string script = "{ env; cat; [ -e /proc/$$/fd/" + std::to_string(leaked) +
                             " ] && echo leaked || echo closed; } > " + out.string() + "; echo done > " +
                             (dir_ / "ready").string() + "; exec sleep 1000";
  auto g = ProcessGroup::Start({"/bin/sh", "-c", script}, {"A=1", "B=two words"});
  ::close(leaked);
  ASSERT_TRUE(g) << ErrorOf(g);
  ASSERT_EQ(AwaitFile(dir_ / "ready"), "done\n");
  const auto text = ReadAll(out);
  // A shell may add variables of its own, such as PWD, so the output is searched rather than
  // compared as a whole.
  EXPECT_NE(text.find("A=1\nB=two words\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("HOME="), std::string::npos) << text;
  EXPECT_NE(text.find("\nclosed\n"), std::string::npos) << text;

  const int pid = (*g)->Pid();
  const auto stat = StatFields(pid);
  ASSERT_EQ(stat.size(), 4u);
  // The waiter thread does the fork, yet the parent is this process as a whole.
  EXPECT_EQ(stat[1], std::to_string(::getpid()));
  EXPECT_EQ(stat[2], std::to_string(pid));  // group
  EXPECT_EQ(stat[3], std::to_string(pid));  // session

  (*g)->Kill();
  EXPECT_EQ(WaitCode(rt_, **g), 128 + SIGKILL);
}

// The program starts with every signal at its default and none blocked,
// whatever this process handles, ignores or blocks meanwhile.
TEST_F(ProcessGroupTest, DefaultSignals) {
  struct sigaction caught {};
  caught.sa_handler = [](int) {};
  struct sigaction ignored {};
  ignored.sa_handler = SIG_IGN;
  struct sigaction oldCaught {
  }, oldIgnored{};
  ASSERT_EQ(::sigaction(SIGUSR1, &caught, &oldCaught), 0);
  ASSERT_EQ(::sigaction(SIGUSR2, &ignored, &oldIgnored), 0);
  sigset_t block, oldMask;
  ::sigemptyset(&block);
  ::sigaddset(&block, SIGHUP);
  // A new thread inherits its creator's mask, so the block reaches the thread that forks inside
  // Start, and would reach the child if it were not cleared there.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);

  const auto out = dir_ / "status.txt";
  // Ignored and blocked signals survive an exec, so cat, taking over the shell's process, would
  // still show them.
  auto g = ProcessGroup::Start({"/bin/sh", "-c", "exec cat /proc/self/status > " + out.string()}, {});
  (void)::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  (void)::sigaction(SIGUSR1, &oldCaught, nullptr);
  (void)::sigaction(SIGUSR2, &oldIgnored, nullptr);
  ASSERT_TRUE(g) << ErrorOf(g);
  ASSERT_EQ(WaitCode(rt_, **g), 0);
  const auto text = ReadAll(out);
  // The masks are hexadecimal with signal 1 in the lowest bit: SIGHUP left blocked would end
  // SigBlk in 1.
  for (const char* field : {"SigBlk:", "SigIgn:", "SigCgt:"}) {
    EXPECT_NE(text.find(std::string(field) + "\t0000000000000000\n"), std::string::npos) << field << "\n" << text;
  }
}

// Kill ends the program and what it started, also once the program itself
// has ended; destroying the group kills and reaps it.
TEST_F(ProcessGroupTest, KillTakesTheWholeGroup) {
  // The first round kills while the shell waits for its sleep, the second after the shell has
  // exited and left the sleep running.
  for (bool leader_first : {false, true}) {
    const auto pids = dir_ / ("pids" + std::to_string(leader_first));
    const std::string tail = leader_first ? "exit 0" : "wait";
    auto g = ProcessGroup::Start(
        {"/bin/sh", "-c", "sleep 1000 & echo $! > " + pids.string() + "; " + tail}, {});
    ASSERT_TRUE(g) << ErrorOf(g);
    const int child = std::stoi(AwaitFile(pids));
    if (leader_first) {
      // Waiting first makes sure that the shell has been reaped before the kill, so the signal
      // must reach the group without its leader.
      EXPECT_EQ(WaitCode(rt_, **g), 0);
      EXPECT_FALSE(Dead(child));
    }
    (*g)->Kill();
    // A kill after the end does not change the recorded code: it stays 0, against 128 + 9 = 137
    // for a shell killed while waiting.
    EXPECT_EQ(WaitCode(rt_, **g), leader_first ? 0 : 128 + SIGKILL);
    // The sleep is the shell's child, not ours, so its reaping is up to another process: poll, and
    // accept a zombie.
    EXPECT_TRUE(AwaitDead(child));
  }

  auto g = ProcessGroup::Start({"sleep", "1000"}, {});
  ASSERT_TRUE(g) << ErrorOf(g);
  const int pid = (*g)->Pid();
  // Destroys the group object; its destructor joins the waiter thread, which reaps the program, so
  // the next check needs no polling.
  g->reset();
  EXPECT_TRUE(StatFields(pid).empty());  // reaped, not a zombie
}

TEST(LookPath, FindsProgramsInPath) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh);
  EXPECT_EQ(fs::path(*sh).filename(), "sh");
  // A name with a slash comes back unchanged, even if no such file exists.
  EXPECT_EQ(LookPath("./x/y").value(), "./x/y");
  EXPECT_EQ(ErrorOf(LookPath("")), "exec: \"\": executable file not found in $PATH");
}

}  // namespace
}  // namespace velm::platform
