/*
 * Runs the hooks against real scripts and checks three things: the variables a script saw, the
 * lines logged and the processes left behind. Scripts dump their environment or arguments into
 * scratch files, which the tests wait for before they call the closer. The fixture's pool runs on
 * a manual clock, so restart pauses pass only when a test advances it. Closing the pool is the
 * point of synchronisation: after it, files and log lines are compared as final.
 */
#include "internal/hooks/hooks.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>

#include "common/test_util.hpp"
#include "internal/conf/inputs.hpp"
#include "internal/externalcmd/test_support.hpp"

namespace velm::hooks {
namespace {

using common::testing::Collected;
using externalcmd::Environment;
using namespace externalcmd::testing;
using namespace std::chrono_literals;

// Every line logged, with its level checked.
class Lines final : public logger::Writer {
 public:
  // Nothing is filtered out, so a line at an unexpected level reaches the check in LogText instead
  // of vanishing.
  [[nodiscard]] bool Enabled(logger::Level) const override { return true; }
  void LogText(logger::Level level, std::string_view text) override {
    EXPECT_EQ(level, logger::Level::Info) << text;
    got.Add(std::string(text));
  }
  Collected<std::string> got;
};

// The hook variables of an env dump: RLX_*, RTSP_* and G<n>.
Environment HookVariables(const std::string& dump) {
  // A dump also holds what the test process itself passed on, such as PATH. The pattern picks out
  // the hook variables, so the comparison with the wanted map can be exact and shows extra
  // variables as well as absent ones.
  static const std::regex hook_name("^(RLX_[A-Z_]+|RTSP_[A-Z_]+|G[0-9]+)=(.*)$");
  Environment out;
  std::istringstream in(dump);
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, hook_name)) out[m[1]] = m[2];
  }
  return out;
}

class HooksTest : public ::testing::Test {
 protected:
  // Set before a command is started, so restart pauses are timed by the manual clock from the
  // beginning.
  HooksTest() { pool_.Clock = &clock_; }
  // Members are destroyed in reverse order, log_ before pool_. Closing the pool here ends the
  // commands while the log they report to still exists, also when a test left early through an
  // ASSERT.
  ~HooksTest() override { pool_.Close(); }

  // A command that writes its variables to the file, then runs until it is
  // stopped (or ends at once with `stay` false).
  std::string Dumper(const std::string& file, bool stay) {
    // The dump is written under another name and then renamed, so a waiting test sees either no
    // file or a whole one. With `stay`, exec replaces the shell by the sleep, leaving a single
    // process to stop.
    const std::string script = dir_.Script(
        std::filesystem::path(file).filename().string() + ".sh",
        "env > " + file + ".tmp\nmv " + file + ".tmp " + file + (stay ? "\nexec " + UniqueSleep() : ""));
    return script;
  }

  ScratchDir dir_;
  common::ManualClock clock_;
  common::Runtime rt_{2};
  externalcmd::Pool pool_{rt_};
  // The hooks keep a pointer to it, so it has to outlast the commands; the destructor's Close sees
  // to that.
  Lines log_;
};

// Each hook starts its command with its variables, and its closer logs,
// stops it, and launches the closing command with the same variables.
TEST_F(HooksTest, PairsAndVariables) {
  const Environment base = PathEnvironment("cam7", {"cam7", "7"}, ":8554");
  const std::string start = dir_.File("start");
  const std::string close = dir_.File("close");
  conf::Path pc = conf::Path::WithDefaults();
  // One script serves all five settings, as the hooks run one after another and the files are
  // removed in between.
  pc.RunOnInit = pc.RunOnDemand = pc.RunOnAvailable = pc.RunOnOnline = pc.RunOnRead = Dumper(start, true);
  pc.RunOnUnDemand = pc.RunOnUnavailable = pc.RunOnOffline = pc.RunOnUnread = Dumper(close, false);
  const defs::APIPathSource source{"rtspSession", "6ba7b810-9dad-41d1-80b4-00c04fd430c8"};
  const defs::APIPathReader reader{"webRTCSession", "7ca7b810-9dad-41d1-80b4-00c04fd430c9"};
  const std::string query = "user=a b&token=x=y/~._-";
  // Written out by hand, so the test does not depend on the function that it checks: "=" is %3D,
  // the blank "+", "&" %26 and "/" %2F, while "~._-" stay as they are.
  const std::string escaped = "user%3Da+b%26token%3Dx%3Dy%2F~._-";

  Environment path_vars = base;
  path_vars["RLX_QUERY"] = escaped;
  Environment with_source = path_vars;
  with_source["RLX_SOURCE_TYPE"] = source.Type;
  with_source["RLX_SOURCE_ID"] = source.ID;
  Environment with_reader = path_vars;
  with_reader["RLX_READER_TYPE"] = reader.Type;
  with_reader["RLX_READER_ID"] = reader.ID;

  struct Case {
    std::string name;
    std::function<void()> run;  // starts the hook and returns once its command wrote; closes it
    Environment want;
    std::vector<std::string> lines;
  };
  // Expected lines number three where a closing command is set and two for init; the loop derives
  // from that count whether the closing script must have run.
  const Case cases[] = {
      {"init",
       [&] {
         auto c = OnInit({&log_, &pool_, &pc, base});
         AwaitLine(start);
         c();
       },
       base,
       {"runOnInit command started", "runOnInit command stopped"}},
      {"demand",
       [&] {
         auto c = OnDemand({&log_, &pool_, &pc, base, query});
         AwaitLine(start);
         c("not needed by anyone");
       },
       path_vars,
       {"runOnDemand command started", "runOnDemand command stopped: not needed by anyone",
        "runOnUnDemand command launched"}},
      {"available",
       [&] {
         auto c = OnAvailable({&log_, &pool_, &pc, base, source, query});
         AwaitLine(start);
         c();
       },
       with_source,
       {"runOnAvailable command started", "runOnAvailable command stopped", "runOnUnavailable command launched"}},
      {"available without source",
       [&] {
         auto c = OnAvailable({&log_, &pool_, &pc, base, std::nullopt, query});
         AwaitLine(start);
         c();
       },
       path_vars,
       {"runOnAvailable command started", "runOnAvailable command stopped", "runOnUnavailable command launched"}},
      {"online",
       [&] {
         auto c = OnOnline({&log_, &pool_, &pc, base, source, query});
         AwaitLine(start);
         c();
       },
       with_source,
       {"runOnOnline command started", "runOnOnline command stopped", "runOnOffline command launched"}},
      {"read",
       [&] {
         auto c = OnRead({&log_, &pool_, &pc, base, reader, query});
         AwaitLine(start);
         c();
       },
       with_reader,
       {"runOnRead command started", "runOnRead command stopped", "runOnUnread command launched"}},
      {"connect",
       [&] {
         // The wanted variables hold neither a path nor a query, and the bracketed address has to
         // yield 8322.
         auto c = OnConnect({&log_, &pool_, Dumper(start, true), false, Dumper(close, false), "[::]:8322",
                             {"rtspConn", "8ca7b810-9dad-41d1-80b4-00c04fd430ca"}});
         AwaitLine(start);
         c();
       },
       {{"RTSP_PORT", "8322"}, {"RLX_CONN_TYPE", "rtspConn"}, {"RLX_CONN_ID", "8ca7b810-9dad-41d1-80b4-00c04fd430ca"}},
       {"runOnConnect command started", "runOnConnect command stopped", "runOnDisconnect command launched"}},
  };
  for (const auto& c : cases) {
    // A dump left by the case before would satisfy AwaitLine at once and would make the check for
    // the closing file meaningless.
    std::filesystem::remove(start);
    std::filesystem::remove(close);
    // The log goes on growing across the cases, so each compares only what came after this mark:
    // init leaves two lines, and demand is compared from index 2.
    const size_t before = log_.got.Now().size();
    c.run();
    // The same pool serves the next case, so a closed pool has to accept new commands.
    pool_.Close();  // the starting command has been killed and the closing one has ended
    EXPECT_EQ(HookVariables(ReadAll(start)), c.want) << c.name;
    const bool closing = c.lines.size() == 3;
    EXPECT_EQ(std::filesystem::exists(close), closing) << c.name;
    if (closing) {
      EXPECT_EQ(HookVariables(ReadAll(close)), c.want) << c.name;
    }
    const auto lines = log_.got.Now();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()), c.lines) << c.name;
  }
}

// An empty setting starts nothing and logs nothing; the closing command
// still runs.
TEST_F(HooksTest, EmptySettings) {
  conf::Path pc = conf::Path::WithDefaults();
  const std::string close = dir_.File("close");
  pc.RunOnUnread = Dumper(close, false);
  // Neither command is set, so this closer does nothing, and no line of it may appear in the log.
  auto on_init = OnInit({&log_, &pool_, &pc, {}});
  // Only the closing command is set: there is a launch line, but no started or stopped line for
  // runOnRead. The empty query and reader ID must still arrive as empty variables.
  auto on_read = OnRead({&log_, &pool_, &pc, {{"RLX_PATH", "p"}}, {"hlsMuxer", ""}, ""});
  on_init();
  on_read();
  pool_.Close();
  EXPECT_EQ(log_.got.Now(), std::vector<std::string>{"runOnUnread command launched"});
  EXPECT_EQ(HookVariables(ReadAll(close)),
            (Environment{{"RLX_PATH", "p"}, {"RLX_QUERY", ""}, {"RLX_READER_TYPE", "hlsMuxer"}, {"RLX_READER_ID", ""}}));
}

// A hook script that leaves a process running dies together with it when
// the closer runs, and the pool's Close returns.
TEST_F(HooksTest, CloserKillsWhatTheCommandStarted) {
  const std::string sleeper = UniqueSleep();
  const std::string ready = dir_.File("ready");
  conf::Path pc = conf::Path::WithDefaults();
  // The script puts one sleep in the background, reports ready, then runs a second one in the
  // foreground. Killing just the script would leave the sleeps alive.
  pc.RunOnInit = dir_.Script("hook.sh", sleeper + " &\necho started > " + ready + "\n" + sleeper);
  auto closer = OnInit({&log_, &pool_, &pc, {}});
  ASSERT_EQ(AwaitLine(ready), "started\n");
  EXPECT_EQ(Pgrep(sleeper), 2);
  closer();
  pool_.Close();
  // Polled, since killed processes may take a moment to vanish from the process list. The script
  // itself is looked for too.
  EXPECT_TRUE(Eventually([&] { return Pgrep(sleeper) == 0 && Pgrep(pc.RunOnInit) == 0; }));
  EXPECT_EQ(log_.got.Now(), (std::vector<std::string>{"runOnInit command started", "runOnInit command stopped"}));
}

// The worker command line that validation writes reaches the worker word
// for word, whatever quotes, "$" and backslashes its values hold.
TEST_F(HooksTest, WorkerCommandLine) {
  // Quotes, a dollar sign, a backslash and blanks in the program's own path, so the quoting of the
  // command word is tested along with that of the arguments.
  const std::string odd = dir_.File("it's $HOME \\x \"q\"");
  std::filesystem::create_directories(odd);
  const std::string args = dir_.File("args");
  const std::string worker = odd + "/worker";
  // Prints one argument per line, which makes a wrongly split or joined argument visible. The
  // rename again keeps the test from reading half a file.
  std::ofstream(worker) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << args << ".tmp\nmv " << args << ".tmp " << args
                        << "\n";
  std::filesystem::permissions(worker, std::filesystem::perms::owner_all);
  const std::string device = "Cam \"1\" $RLX_PATH ${RTSP_PORT} \\x 'q'";

  conf::Path pc = conf::Path::WithDefaults();
  // Quoted values must pass untouched even where they contain $RLX_PATH. The bare and
  // double-quoted variables must be replaced by 8554 and cam1, and the single-quoted one must stay
  // literal.
  pc.RunOnInit = conf::ShellQuote(worker) + " ndi-worker --capture --video " + conf::ShellQuote(device) +
                 " --url rtsp://127.0.0.1:$RTSP_PORT/$RLX_PATH \"$RTSP_PORT\" \"${RTSP_PORT}\" '$RTSP_PORT'";
  auto closer = OnInit({&log_, &pool_, &pc, PathEnvironment("cam1", {"cam1"}, "127.0.0.1:8554")});
  EXPECT_EQ(AwaitLine(args), "ndi-worker\n--capture\n--video\n" + device +
                                 "\n--url\nrtsp://127.0.0.1:8554/cam1\n8554\n8554\n$RTSP_PORT\n");
  // The opposite order to the other tests: the worker ends by itself, so the closer meets a
  // command that is already over and still has to return.
  pool_.Close();
  closer();
}

// An end with an error is logged once without restart; with restart the
// command runs again after the pause, a missing program too; "cmd " lines
// run through the shell.
TEST_F(HooksTest, ExitLines) {
  struct Case {
    std::string line;
    bool restart;
    std::string exited;
  };
  // Direct commands, shell lines and a program that cannot be found. "cmd true" shows that with
  // restart an end with code 0 is reported as well.
  const Case cases[] = {
      {"sh -c 'exit 3'", false, "runOnInit command exited: command exited with code 3"},
      {"cmd exit 3", false, "runOnInit command exited: command exited with code 3"},
      {"sh -c 'exit 3'", true, "runOnInit command exited: command exited with code 3"},
      {"cmd true", true, "runOnInit command exited: command exited with code 0"},
      {"velm-missing-program", true,
       "runOnInit command exited: exec: \"velm-missing-program\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    conf::Path pc = conf::Path::WithDefaults();
    pc.RunOnInit = c.line;
    pc.RunOnInitRestart = c.restart;
    const size_t before = log_.got.Now().size();
    auto closer = OnInit({&log_, &pool_, &pc, {}});
    std::vector<std::string> want = {"runOnInit command started", c.exited};
    if (c.restart) {
      ASSERT_EQ(log_.got.WaitFor(before + 2).size(), before + 2) << c.line;
      // Waits until the restart pause is armed; advancing the clock earlier would pass no timer,
      // and the second run would never come.
      ASSERT_EQ(clock_.AwaitArmed(1), 1u);
      EXPECT_EQ(clock_.Advance(5s), 1u);
      // A second exit but no second started line: runHook logs the start once, and the rerun
      // happens inside the command.
      want.push_back(c.exited);
      ASSERT_EQ(log_.got.WaitFor(before + 3).size(), before + 3) << c.line;
      // The closer is then called during a pause and not in the middle of a run, which keeps the
      // list of lines fixed.
      ASSERT_EQ(clock_.AwaitArmed(1), 1u);
    } else {
      // Lets the command end by itself first; a closer called at once could stop it before its
      // exit line.
      pool_.Close();
    }
    closer();
    pool_.Close();
    // Expected even though the command has ended already, because the closer goes by whether a
    // command was started, not by whether it still runs.
    want.push_back("runOnInit command stopped");
    const auto lines = log_.got.Now();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()), want) << c.line;
  }
}

TEST(PathEnvironment, Variables) {
  // The last group matched nothing and must still appear, as an empty G3.
  EXPECT_EQ(PathEnvironment("cam12", {"cam12", "1", "2", ""}, ":8554"),
            (Environment{{"RLX_PATH", "cam12"},
                         {"RTSP_PATH", "cam12"},
                         {"RTSP_PORT", "8554"},
                         {"G1", "1"},
                         {"G2", "2"},
                         {"G3", ""}}));
  struct Case {
    std::string address;
    std::string port;
  };
  // The first row holds readable addresses, one with a zone inside its brackets. The second holds
  // those without a port, which give an empty text.
  const Case cases[] = {{":8554", "8554"}, {"0.0.0.0:554", "554"}, {"[::]:8322", "8322"}, {"[fe80::1%eth0]:1", "1"},
                        {"8554", ""},      {"::1", ""},            {"[::1]", ""},          {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(AddressPort(c.address), c.port) << c.address;
}

}  // namespace
}  // namespace velm::hooks
