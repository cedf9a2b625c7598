/*
 * Tests the restart rules alone, the supervisor loop with real child processes, and the crash
 * log's rotation. Time comes from a manual clock, so runs of twenty minutes and waits of a minute
 * pass at once. In the loop tests Supervise runs on its own thread, while the test thread decides
 * through a pipe when a child ends and with which code, and moves the clock in between.
 */
#include "app/supervisor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "app/crash_log.hpp"
#include "common/test_util.hpp"
#include "internal/selfupdate/swap.hpp"
#include "tests/support/temp_dir.hpp"

namespace velm::app {
namespace {

using namespace std::chrono_literals;
using Action = RestartRules::Action;

// Each case feeds a series of ends to one RestartRules, since the outcome depends on what came
// before: code 1 after 2 s ends a fresh supervisor, but is rolled back after a 75.
TEST(RestartRules, DecideOnCodeAndRunTime) {
  struct End {
    int code;
    std::chrono::seconds ran;
    bool rollback_works;
    Action what;
    int exit_code;
    std::chrono::seconds delay;
  };
  struct Case {
    const char* name;
    std::vector<End> ends;
  };
  const auto kRestart = Action::kRestartAfter;
  const std::vector<Case> cases = {
      {"normal end", {{0, 3600s, false, Action::kExit, 0, 0s}}},
      {"bad file at first start", {{1, 2s, false, Action::kExit, 1, 0s}}},
      {"crash after a long run, then a quick one",
       {{-1, 1200s, false, kRestart, -1, 2s}, {-1, 5s, false, kRestart, -1, 2s}}},
      {"update, then a failing start is rolled back",
       {{75, 1s, false, Action::kRestartNow, 75, 0s},
        {1, 1s, true, Action::kRestartNow, 1, 0s},
        {0, 1s, false, Action::kExit, 0, 0s}}},
      {"update whose start fails and cannot be rolled back",
       {{75, 1s, false, Action::kRestartNow, 75, 0s}, {1, 1s, false, Action::kExit, 1, 0s}}},
      {"update that ends normally",
       {{75, 1s, false, Action::kRestartNow, 75, 0s}, {0, 1s, true, Action::kExit, 0, 0s}}},
      {"update failing after 20 s", {{75, 1s, false, Action::kRestartNow, 75, 0s}, {1, 20s, true, kRestart, 1, 2s}}},
  };
  for (const auto& c : cases) {
    common::ManualClock clock;
    RestartRules rules(clock);
    for (size_t i = 0; i < c.ends.size(); i++) {
      const auto& e = c.ends[i];
      clock.Advance(e.ran);
      bool asked = false;
      const auto d = rules.OnEnd(e.code, e.ran, [&] {
        asked = true;
        return e.rollback_works;
      });
      EXPECT_EQ(d.What, e.what) << c.name << " #" << i;
      EXPECT_EQ(d.Code, e.exit_code) << c.name << " #" << i;
      if (d.What == kRestart) EXPECT_EQ(d.Delay, e.delay) << c.name << " #" << i;
      // A rollback that would work must not be reported when it was not asked for, as after code 0
      // or a run of 20 s.
      EXPECT_EQ(d.RolledBack, e.rollback_works && asked) << c.name << " #" << i;
      clock.Advance(d.Delay);
    }
  }
}

TEST(RestartRules, DelaysGrowWithinTenMinutes) {
  common::ManualClock clock;
  RestartRules rules(clock);
  const auto none = [] { return false; };
  clock.Advance(20min);
  // This long run is what lets the 1 s crashes below be restarted; without it the first of them
  // would give kExit.
  auto d = rules.OnEnd(-1, 20min, none);
  std::vector<std::chrono::steady_clock::duration> delays;
  for (int i = 0; i < 7; i++) {
    delays.push_back(d.Delay);
    EXPECT_EQ(d.Restarts, static_cast<size_t>(i + 1));
    // The delay plus the 1 s run. Over the seven rounds this adds up to 181 s, so no restart
    // leaves the ten-minute window.
    clock.Advance(d.Delay + 1s);
    d = rules.OnEnd(-1, 1s, none);
  }
  EXPECT_EQ(delays, (std::vector<std::chrono::steady_clock::duration>{2s, 2s, 5s, 15s, 30s, 60s, 60s}));
  // Ten quiet minutes later the count starts again.
  clock.Advance(10min);
  // The newest recorded restart is now exactly ten minutes old, and the window drops entries at
  // that age, so this one counts as the first.
  d = rules.OnEnd(-1, 1s, none);
  EXPECT_EQ(d.Restarts, 1u);
  EXPECT_EQ(d.Delay, 2s);
}

// Answers every box with OK and remembers its text.
class RecordingPrompter final : public platform::Prompter {
 public:
  int Ask(std::string_view, std::string_view text, const std::vector<platform::PromptButton>&) override {
    texts.Add(std::string(text));
    return platform::kButtonOK;
  }
  common::testing::Collected<std::string> texts;
};

// The child is a shell script that notes each start, then ends with the
// code the test writes into a pipe, after the test has moved the clock by
// the time it "ran".
class SupervisorLoop : public testsupport::InTempDir {
 protected:
  SupervisorLoop() : InTempDir("supervisor") {}

  void SetUp() override {
    InTempDir::SetUp();
    program_ = (dir_ / "velmlive").string();
    WriteScript(program_, "new");
    // Opening a named pipe to read blocks until a writer opens it, which keeps the script running
    // until Child writes its exit code.
    ASSERT_EQ(::mkfifo((dir_ / "ctl").c_str(), 0600), 0);
    opts_.Program = program_;
    opts_.Env = {"DIR=" + dir_.string(), "PATH=/usr/bin:/bin"};
    opts_.CrashLog = (dir_ / "velmlive-crash.log").string();
    opts_.Clock = &clock_;
    opts_.Wall = &clock_;
    opts_.Prompter = &prompter_;
    // The real rollback works on the script files, so the name a script writes to "runs" shows
    // which program was started.
    opts_.RollBack = [this] { return static_cast<bool>(selfupdate::Rollback(program_)); };
    opts_.Out = &out_;
  }

  void WriteScript(const std::string& path, const std::string& name) {
    std::ofstream(path) << "#!/bin/sh\necho " << name << " >> \"$DIR/runs\"\nread code < \"$DIR/ctl\"\nexit $code\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  std::vector<std::string> Runs() {
    std::ifstream in(dir_ / "runs");
    std::vector<std::string> runs;
    for (std::string line; std::getline(in, line);) runs.push_back(line);
    return runs;
  }

  void Start() {
    result_ = std::async(std::launch::async, [this] { return Supervise(opts_); });
  }

  // Waits for start number `n`, lets it run for `ran` and end with `code`.
  void Child(size_t n, std::chrono::steady_clock::duration ran, int code) {
    // The supervisor reads its start time before it launches the script, and its end time after
    // the script exits. Moving the clock after the start is noted and before the code is written
    // therefore makes the measured run exactly `ran`.
    ASSERT_TRUE(common::testing::Eventually([&] { return Runs().size() >= n; })) << "start " << n;
    clock_.Advance(ran);
    std::ofstream(dir_ / "ctl") << code << "\n";
  }

  // Waits until the supervisor waits `delay` before the next start, and
  // lets that time pass.
  void Delay(std::chrono::steady_clock::duration delay) {
    // The timer is armed on the supervisor's thread, so the deadline can be read only after
    // waiting for it.
    clock_.AwaitArmed(1);
    EXPECT_EQ(*clock_.NextDeadline() - clock_.Now(), delay);
    clock_.Advance(delay);
  }

  std::string Log() {
    std::ifstream in(opts_.CrashLog);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  common::ManualClock clock_;
  RecordingPrompter prompter_;
  std::string program_;
  std::ostringstream out_;
  SupervisorOptions opts_;
  // Declared last, so destroyed first: a future from std::async waits in its destructor until
  // Supervise returns, while the clock, prompter and options it uses still exist.
  std::future<int> result_;
};

TEST_F(SupervisorLoop, AFailingUpdateIsRolledBackAndTheOldProgramStartsAtOnce) {
  WriteScript(program_ + ".old", "old");
  Start();
  Child(1, 1s, 75);
  Child(2, 1s, 1);
  Child(3, 1s, 0);
  EXPECT_EQ(result_.get(), 0);
  EXPECT_EQ(Runs(), (std::vector<std::string>{"new", "new", "old"}));
  EXPECT_TRUE(std::filesystem::exists(program_ + ".bad"));
  EXPECT_FALSE(std::filesystem::exists(program_ + ".old"));
  EXPECT_EQ(clock_.Armed(), 0u);  // no wait before either start
  // The box is shown from a detached thread, so its text may arrive after Supervise has returned.
  prompter_.texts.WaitFor(1);
  EXPECT_EQ(prompter_.texts.Now()[0], "The update of VELM Live didn't start: the previous version is back.");
  EXPECT_EQ(out_.str(), "VELM Live: update installed, restarting\n");
}

TEST_F(SupervisorLoop, AFreshUpdateFailingAfter20SecondsRestartsNormally) {
  WriteScript(program_ + ".old", "old");
  Start();
  Child(1, 1s, 75);
  // 20 s is over the 15 s limit for a short run, so this is an ordinary crash: the ".old" program
  // is there but is not put back.
  Child(2, 20s, 1);
  Delay(2s);
  Child(3, 1s, 0);
  EXPECT_EQ(result_.get(), 0);
  EXPECT_EQ(Runs(), (std::vector<std::string>{"new", "new", "new"}));
  EXPECT_FALSE(std::filesystem::exists(program_ + ".bad"));
  EXPECT_NE(
      Log().find(" the server stopped unexpectedly (exit code 1, ran 20s): restarting in 2s (restart 1 in 10m0s)\n"),
      std::string::npos)
      << Log();
}

TEST_F(SupervisorLoop, CrashesWaitLongerEachTimeAndABadFirstStartEnds) {
  Start();
  Child(1, 20min, 3);
  const std::chrono::seconds delays[] = {2s, 2s, 5s, 15s, 30s, 60s, 60s};
  for (size_t i = 0; i < std::size(delays); i++) {
    Delay(delays[i]);
    Child(i + 2, 1s, 3);
  }
  // Child 8 crashed 181 s after the first crash, so all eight restarts are in the window. The
  // table has six delays, and the last one holds.
  Delay(60s);
  Child(9, 1s, 0);
  EXPECT_EQ(result_.get(), 0);
  EXPECT_NE(out_.str().find("VELM Live stopped unexpectedly (exit code 3), restarting in 15s\n"), std::string::npos);
  EXPECT_NE(Log().find("(exit code 3, ran 20m0s): restarting in 2s (restart 1 in 10m0s)"), std::string::npos);
  EXPECT_NE(Log().find("(exit code 3, ran 1s): restarting in 1m0s (restart 8 in 10m0s)"), std::string::npos) << Log();

  // A new supervisor whose first child fails at once ends with its code.
  std::filesystem::remove(dir_ / "runs");
  // "runs" was removed because Child counts its lines: nine old ones would pass for a start. The
  // new Supervise call also has new rules, so the earlier 20-minute run no longer earns a restart.
  Start();
  Child(1, 2s, 1);
  EXPECT_EQ(result_.get(), 1);
  EXPECT_EQ(clock_.Armed(), 0u);
}

TEST_F(SupervisorLoop, AProgramThatCannotStartIsReported) {
  opts_.Program = (dir_ / "missing").string();
  Start();
  EXPECT_EQ(result_.get(), 1);
  // No child has had a long run, so the failure is told in a box and ends the loop instead of
  // being retried.
  ASSERT_EQ(prompter_.texts.Now().size(), 1u);
  EXPECT_EQ(prompter_.texts.Now()[0].rfind("unable to start the server: fork/exec ", 0), 0u);
}

class CrashLogTest : public testsupport::InTempDir {
 protected:
  CrashLogTest() : InTempDir("crashlog") {}
};

TEST_F(CrashLogTest, RotatesPastFiveMebibytes) {
  const std::string path = (dir_ / "velmlive-crash.log").string();
  common::ManualClock clock;
  // One size on each side of the rule: a log of exactly the limit is still appended to, and one
  // byte more moves it away.
  for (const int64_t size : {kCrashLogLimit, kCrashLogLimit + 1}) {
    // Clears what an earlier pass may have left, so that the check below sees this pass's
    // rotation.
    std::filesystem::remove(path + ".old");
    std::ofstream(path, std::ios::trunc) << std::string(static_cast<size_t>(size), 'x');
    LogCrash(path, clock, "server started (pid 7)");
    const bool rotated = size > kCrashLogLimit;
    EXPECT_EQ(std::filesystem::exists(path + ".old"), rotated) << size;
    const auto expected_size = rotated ? 0 : size;
    EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(path)), expected_size + 43) << size;
  }
  // The last pass rotated the log, so this file was newly created and had its mode set explicitly,
  // whatever the umask.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all, std::filesystem::perms(0644));
  const std::string line = CrashLogLine(clock.WallNow(), "server started (pid 7)");
  // 19 characters of date and time, a space, 22 of message and the newline make 43.
  ASSERT_EQ(line.size(), 43u);
  // The digits depend on the local time zone, so only the separators are compared.
  EXPECT_EQ(line.substr(4, 1) + line.substr(7, 1) + line.substr(10, 1) + line.substr(13, 1) + line.substr(16, 1),
            "-- ::");
  EXPECT_EQ(line.substr(19), " server started (pid 7)\n");
}

}  // namespace
}  // namespace velm::app
