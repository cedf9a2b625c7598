#include "platform/child_output.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/use_future.hpp>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "common/runtime.hpp"
#include "common/test_util.hpp"

namespace velm::platform {
namespace {

using common::testing::ErrorOf;
using namespace std::chrono_literals;

struct Output {
  std::vector<std::string> lines;
  int code = -1;
  std::string last;
  bool timedOut = false;
};

// Reads every line, then the exit code.
Output ReadOutput(const common::Strand& strand, ChildOutput& c) {
  return common::asio::co_spawn(
             strand,
             [&]() -> common::Task<Output> {
               Output out;
               while (auto line = co_await c.ReadLine()) out.lines.push_back(*line);
               out.code = co_await c.Wait();
               out.last = c.LastLine();
               out.timedOut = c.TimedOut();
               co_return out;
             },
             common::asio::use_future)
      .get();
}

std::unique_ptr<ChildOutput> StartChild(const common::Strand& strand, ChildOutput::Options o) {
  auto c = ChildOutput::Start(strand, std::move(o));
  EXPECT_TRUE(c) << ErrorOf(c);
  return c ? std::move(*c) : nullptr;
}

ChildOutput::Options Script(const std::string& script) {
  ChildOutput::Options o;
  o.Argv = {"/bin/sh", "-c", script};
  return o;
}

bool ExitedOrZombie(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream s;
  s << in.rdbuf();
  const std::string text = s.str();
  const size_t close = text.rfind(')');
  return close == std::string::npos || text.compare(close + 2, 1, "Z") == 0;
}

class ChildOutputTest : public ::testing::Test {
 protected:
  common::Runtime rt_{2};
  common::Strand strand_ = rt_.MakeStrand();
};

// Line ends of both kinds, empty and blank lines, a last line without its
// end; standard error discarded or merged.
TEST_F(ChildOutputTest, Lines) {
  const std::string script = "printf 'a\\r\\nb\\n\\n  \\n'; echo err >&2; printf 'tail'; exit 3";
  struct Case {
    bool merge;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {false, {"a", "b", "", "  ", "tail"}},
      {true, {"a", "b", "", "  ", "err", "tail"}},
  };
  for (const auto& c : cases) {
    auto o = Script(script);
    o.MergeStderr = c.merge;
    auto child = StartChild(strand_, std::move(o));
    ASSERT_TRUE(child);
    const auto out = ReadOutput(strand_, *child);
    EXPECT_EQ(out.lines, c.want) << c.merge;
    EXPECT_EQ(out.code, 3);
    EXPECT_EQ(out.last, "tail");
    EXPECT_FALSE(out.timedOut);
  }
}

// A line of kMaxLine bytes is read; one byte more and it is skipped whole,
// and reading goes on after it.
TEST_F(ChildOutputTest, LongLines) {
  const std::string script =
      "head -c 65536 /dev/zero | tr '\\0' x; echo; head -c 65537 /dev/zero | tr '\\0' y; "
      "echo; echo after; echo 'last words  '; echo '   '";
  auto child = StartChild(strand_, Script(script));
  ASSERT_TRUE(child);
  const auto out = ReadOutput(strand_, *child);
  ASSERT_EQ(out.lines.size(), 4u);
  EXPECT_EQ(out.lines[0], std::string(ChildOutput::kMaxLine, 'x'));
  EXPECT_EQ(out.lines[1], "after");
  EXPECT_EQ(out.last, "last words  ");
}

// The context's end and the time limit kill the program (its group too);
// destroying the object kills and reaps it.
TEST_F(ChildOutputTest, StopTimeLimitAndDestruction) {
  {
    auto o = Script("echo started; sleep 1000 & sleep 1000");
    o.Stop = std::make_shared<common::Signal>();
    auto stop = o.Stop;
    auto child = StartChild(strand_, std::move(o));
    ASSERT_TRUE(child);
    auto reading = std::async(std::launch::async, [&] { return ReadOutput(strand_, *child); });
    ASSERT_TRUE(common::testing::Eventually([&] { return child->LastLine() == "started"; }));
    stop->Set();
    const auto out = reading.get();
    EXPECT_EQ(out.lines, std::vector<std::string>{"started"});
    EXPECT_EQ(out.code, 128 + SIGKILL);
    EXPECT_FALSE(out.timedOut);
  }
  {
    common::ManualClock clock;
    auto o = Script("exec sleep 1000");
    o.TimeLimit = 10s;
    o.Clock = &clock;
    auto child = StartChild(strand_, std::move(o));
    ASSERT_TRUE(child);
    // The limit is watched once someone waits.
    auto reading = std::async(std::launch::async, [&] { return ReadOutput(strand_, *child); });
    ASSERT_EQ(clock.AwaitArmed(1), 1u);
    EXPECT_EQ(clock.Advance(9s), 0u);
    EXPECT_EQ(clock.Advance(1s), 1u);
    const auto out = reading.get();
    EXPECT_EQ(out.code, 128 + SIGKILL);
    EXPECT_TRUE(out.timedOut);
  }
  {
    // The killer of an owner elsewhere, also once the object is gone.
    auto child = StartChild(strand_, Script("echo started; exec sleep 1000"));
    ASSERT_TRUE(child);
    auto kill = child->Killer();
    auto reading = std::async(std::launch::async, [&] { return ReadOutput(strand_, *child); });
    ASSERT_TRUE(common::testing::Eventually([&] { return child->LastLine() == "started"; }));
    std::thread(kill).join();
    EXPECT_EQ(reading.get().code, 128 + SIGKILL);
    child.reset();
    kill();
  }
  {
    auto child = StartChild(strand_, Script("exec sleep 1000"));
    ASSERT_TRUE(child);
    const int pid = child->Pid();
    child.reset();
    EXPECT_TRUE(common::testing::Eventually([&] { return ExitedOrZombie(pid); }));
  }
}

// Bytes through standard input and back whole; a program that reads none
// of its input; an output beyond the bound.
TEST_F(ChildOutputTest, StdinAndWholeOutput) {
  auto readAll = [&](ChildOutput& c, size_t max) {
    return common::asio::co_spawn(
               strand_, [&]() -> common::Task<std::optional<std::string>> { co_return co_await c.ReadAll(max); },
               common::asio::use_future)
        .get();
  };
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 3);
  auto o = Script("cat");
  o.Stdin = data;
  auto c = StartChild(strand_, std::move(o));
  ASSERT_TRUE(c);
  auto got = readAll(*c, 2 << 20);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == data);

  // The program leaves without reading: the feeder sees a broken pipe.
  o = Script("printf done");
  o.Stdin = std::string(8 << 20, 'x');
  c = StartChild(strand_, std::move(o));
  ASSERT_TRUE(c);
  got = readAll(*c, 100);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "done");
  c.reset();

  o = Script("cat");
  o.Stdin = data;
  c = StartChild(strand_, std::move(o));
  ASSERT_TRUE(c);
  EXPECT_FALSE(readAll(*c, 1000));
  c.reset();
}

TEST_F(ChildOutputTest, StartErrors) {
  ChildOutput::Options o;
  o.Argv = {"velm-no-such-program"};
  EXPECT_EQ(ErrorOf(ChildOutput::Start(rt_.MakeStrand(), o)),
            "exec: \"velm-no-such-program\": executable file not found in $PATH");
  o.Argv = {"/velm/no/such/program"};
  EXPECT_EQ(ErrorOf(ChildOutput::Start(rt_.MakeStrand(), o)),
            "fork/exec /velm/no/such/program: no such file or directory");
}

}  // namespace
}  // namespace velm::platform
