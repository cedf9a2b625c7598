#include "internal/externalcmd/cmd.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>

#include "common/test_util.hpp"
#include "internal/externalcmd/test_support.hpp"

namespace velm::externalcmd {
namespace {

using common::testing::Collected;
using namespace testing;
using namespace std::chrono_literals;

class CmdTest : public ::testing::Test {
 protected:
  CmdTest() {
    pool_.Clock = &clock_;
    pool_.Initialize();
  }
  ~CmdTest() override { pool_.Close(); }

  // A started command whose ends are collected.
  Cmd Start(const std::string& line, bool restart, Environment env = {}) {
    Cmd c;
    c.Pool = &pool_;
    c.Cmdstr = line;
    c.Restart = restart;
    c.Env = std::move(env);
    c.OnExit = [this](const common::Error& err) { exits_.Add(err.String()); };
    c.Start();
    return c;
  }

  ScratchDir dir_;
  common::ManualClock clock_;
  common::Runtime rt_{2};
  Pool pool_{rt_};
  Collected<std::string> exits_;
};

// Without restart an end with an error is reported once and the task ends;
// an end with code 0 is not reported.
TEST_F(CmdTest, EndsWithoutRestart) {
  struct Case {
    std::string line;
    std::string want;  // "" for no report
  };
  const Case cases[] = {
      {"sh -c 'exit 3'", "command exited with code 3"},
      {"true", ""},
      {"velm-no-such-program arg", "exec: \"velm-no-such-program\": executable file not found in $PATH"},
      {"sh -c 'kill -KILL $$'", "command exited with code 137"},
      {"  ", "command line is empty"},
      {"sh -c 'exit 3", "unterminated single-quoted string"},
  };
  for (const auto& c : cases) {
    const size_t before = exits_.Now().size();
    Start(c.line, false);
    pool_.Close();  // the task has ended
    const auto got = exits_.Now();
    if (c.want.empty()) {
      EXPECT_EQ(got.size(), before) << c.line;
    } else {
      ASSERT_EQ(got.size(), before + 1) << c.line;
      EXPECT_EQ(got.back(), c.want) << c.line;
    }
  }
  EXPECT_EQ(clock_.Armed(), 0u);
}

// With restart every end is reported and the command runs again once the
// pause has passed, a missing program too; a stop during the pause ends it.
TEST_F(CmdTest, RestartsAfterThePause) {
  pool_.RestartPause = 5s;
  const std::string runs = dir_.File("runs");
  struct Case {
    std::string line;
    std::string want;
  };
  const Case cases[] = {
      {"sh -c 'echo run >> " + runs + "; exit 3'", "command exited with code 3"},
      {"sh -c 'echo run >> " + runs + "'", "command exited with code 0"},
      {"velm-no-such-program", "exec: \"velm-no-such-program\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(runs);
    const size_t before = exits_.Now().size();
    Cmd cmd = Start(c.line, true);
    for (size_t run = 1; run <= 3; ++run) {
      ASSERT_EQ(exits_.WaitFor(before + run).size(), before + run) << c.line;
      EXPECT_EQ(exits_.Now().back(), c.want) << c.line;
      ASSERT_EQ(clock_.AwaitArmed(1), 1u);
      // Nothing runs before the pause is over.
      EXPECT_EQ(clock_.Advance(4999ms), 0u);
      EXPECT_EQ(exits_.Now().size(), before + run) << c.line;
      if (run < 3) {
        EXPECT_EQ(clock_.Advance(1ms), 1u);
      }
    }
    cmd.Close();
    pool_.Close();
    EXPECT_EQ(exits_.Now().size(), before + 3) << c.line;
    if (c.line.find(runs) != std::string::npos) {
      EXPECT_EQ(ReadAll(runs), "run\nrun\nrun\n");
    }
  }
}

// Closing kills the program with every process it started, and the pool's
// Close then returns; nothing is reported.
TEST_F(CmdTest, CloseKillsTheGroup) {
  const std::string sleeper = UniqueSleep();
  const std::string ready = dir_.File("ready");
  const std::string script = dir_.Script("hook.sh", sleeper + " &\necho started > " + ready + "\n" + sleeper);
  for (bool restart : {false, true}) {
    std::filesystem::remove(ready);
    Cmd cmd = Start(script, restart);
    ASSERT_EQ(AwaitLine(ready), "started\n");
    EXPECT_EQ(Pgrep(sleeper), 2);
    EXPECT_EQ(Pgrep(script), 1);
    cmd.Close();
    cmd.Close();  // again: nothing more
    pool_.Close();
    EXPECT_TRUE(Eventually([&] { return Pgrep(sleeper) == 0 && Pgrep(script) == 0; }));
    EXPECT_TRUE(exits_.Now().empty());
  }
}

// The command sees the server's environment with its own variables added
// (replacing the server's), never the configuration keys; its variables
// are replaced in the command line, the server's too.
TEST_F(CmdTest, Environment) {
  ::setenv("RTSP_CONFKEY", "secret1", 1);
  ::setenv("RLX_CONFKEY", "secret2", 1);
  ::setenv("VELM_TEST_SERVER", "server", 1);
  ::setenv("RLX_PATH", "from-server", 1);
  const std::string out = dir_.File("out");
  const std::string script =
      dir_.Script("env.sh", "env > " + out + ".env\nprintf '%s\\n' \"$@\" > " + out + ".tmp\nmv " + out + ".tmp " + out);
  Start(script + " $RLX_PATH \"$VELM_TEST_SERVER\" '$RLX_PATH' x${RLX_CONFKEY}x", false,
        {{"RLX_PATH", "cam1"}, {"RTSP_PORT", "8554"}});
  pool_.Close();
  ::unsetenv("RTSP_CONFKEY");
  ::unsetenv("RLX_CONFKEY");
  ::unsetenv("VELM_TEST_SERVER");
  ::unsetenv("RLX_PATH");
  EXPECT_EQ(ReadAll(out), "cam1\nserver\n$RLX_PATH\nxx\n");
  const std::string env = ReadAll(out + ".env");
  EXPECT_NE(env.find("\nRLX_PATH=cam1\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nRTSP_PORT=8554\n"), std::string::npos) << env;
  EXPECT_NE(env.find("VELM_TEST_SERVER=server\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("from-server"), std::string::npos) << env;
  EXPECT_EQ(env.find("CONFKEY"), std::string::npos) << env;
  EXPECT_TRUE(exits_.Now().empty());
}

// A line beginning with "cmd " or "cmd.exe " runs through /bin/sh with its
// variables replaced; the interpreter's "/c" is the shell's -c.
TEST_F(CmdTest, ShellForm) {
  const std::string out = dir_.File("out");
  const Environment env = {{"RLX_PATH", "cam1"}};
  const std::string lines[] = {
      "cmd echo $RLX_PATH '$RLX_PATH' > " + out + "; echo second >> " + out,
      "cmd.exe echo $RLX_PATH '$RLX_PATH' > " + out + " && echo second >> " + out,
      "cmd /c echo \"$RLX_PATH\" '$RLX_PATH' > " + out + " || true; echo second >> " + out,
  };
  for (const auto& line : lines) {
    std::filesystem::remove(out);
    Start(line, false, env);
    pool_.Close();
    EXPECT_EQ(ReadAll(out), "cam1 $RLX_PATH\nsecond\n") << line;
  }
  Start("cmd exit 4", false);
  pool_.Close();
  EXPECT_EQ(exits_.Now(), std::vector<std::string>{"command exited with code 4"});
}

}  // namespace
}  // namespace velm::externalcmd
