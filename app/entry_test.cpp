/*
 * Checks how arguments are split between the app shell and the core, and how a first argument that
 * is a worker word picks the worker to run.
 */
#include "app/entry.hpp"

#include <gtest/gtest.h>

namespace velm::app {
namespace {

TEST(EntryArgs, AppShellFlagsAreTakenOutAndOneShotFlagsSeen) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> core;
    bool background, ensure, one_shot;
  };
  const std::vector<Case> cases = {
      {{}, {}, false, false, false},
      {{"conf.yml"}, {"conf.yml"}, false, false, false},
      {{"--background"}, {}, true, false, false},
      {{"--ensure"}, {}, true, true, false},
      {{"--background", "--version"}, {"--version"}, true, false, true},
      {{"conf.yml", "--background", "--ensure"}, {"conf.yml"}, true, true, false},
      {{""}, {""}, false, false, false},  // an empty argument is no flag
      {{"--validate-conf", "x.yml"}, {"--validate-conf", "x.yml"}, false, false, true},
  };
  for (const auto& c : cases) {
    const auto got = ParseEntryArgs(c.args);
    EXPECT_EQ(got.Core, c.core);
    EXPECT_EQ(got.Background, c.background);
    EXPECT_EQ(got.Ensure, c.ensure);
    EXPECT_EQ(got.OneShot, c.one_shot);
  }
}

TEST(Entry, WorkerWordsAreExactAndAnAbsentWorkerFails) {
  // Main returns from the worker table before it reaches the supervisor or the core, so calling it
  // here starts neither. The entry is empty, hence 1.
  EXPECT_EQ(Main({"ndi-worker", "x"}), 1);
  EXPECT_EQ(Main({"sound-worker"}), 1);
  bool ran = false;
  Workers().push_back({"test-worker", [&](const std::vector<std::string>& args) {
                         ran = args == std::vector<std::string>{"a"};
                         return 5;
                       }});
  EXPECT_EQ(Main({"test-worker", "a"}), 5);
  EXPECT_TRUE(ran);
  // The table is static and the entry refers to the local `ran`, so it must go before the test
  // returns.
  Workers().pop_back();
}

}  // namespace
}  // namespace velm::app
