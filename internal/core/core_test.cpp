/*
 * Runs whole cores against temporary configuration files, with fake components put in through the
 * factories in Options. The fakes write their builds and closes to a journal, which shows the
 * order of startup, reload and shutdown. Change requests are coroutines that run on a runtime of
 * the test's own, while the core applies them in its run loop. Further tests check log routing,
 * the derived configuration and the services for the dashboard and Go Live. A journal or list that
 * a fake refers to must outlive the core, so each test declares it before the core.
 */
#include "internal/core/core.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <vector>

#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "common/blocking.hpp"
#include "common/runtime.hpp"
#include "internal/conf/conf.hpp"
#include "internal/core/test_util.hpp"
#include "internal/defs/api_servers.hpp"
#include "internal/loghub/loghub.hpp"

namespace velm::core {
namespace {

// Records what the core builds and closes, in order.
struct Journal {
  // Guards the writes, since components can be built and closed away from the test's thread. Tests
  // that read the events without it do so after the start, the change or the close has returned.
  std::mutex mutex;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
};

// Reports its own closing, so a component that was built but not closed is missing from the
// journal.
class FakeComponent final : public Component {
 public:
  FakeComponent(Journal& j, std::string name) : journal_(j), name_(std::move(name)) {}
  void Close() override { journal_.Add("close " + name_); }

 private:
  Journal& journal_;
  std::string name_;
};

Factory Fake(Journal& j, Slot s, std::string fail = {}) {
  // The journal is captured by reference and the rest by copy, as the factory is called again on
  // each rebuild, long after Fake has returned.
  return [&j, s, fail](const Services& sv) -> common::Result<std::unique_ptr<Component>> {
    std::string name(SlotName(s));
    // What a component finds when it is built.
    bool pm = sv.PathManager != nullptr;
    // Notes which services exist at this moment, which turns the build order into text: "build
    // metrics" has no " pm" because metrics is built before the path manager.
    bool metrics = sv.Get(Slot::Metrics) != nullptr;
    j.Add("build " + name + (pm ? " pm" : "") + (metrics && s != Slot::Metrics ? " metrics" : ""));
    // Fails after the build has been noted, so a failing component leaves a "build" event with no
    // matching "close".
    if (!fail.empty()) return common::Fail(fail);
    return std::make_unique<FakeComponent>(j, name);
  };
}

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process number and the test's name keep parallel runs and different tests out of each
    // other's folders.
    dir_ = std::filesystem::temp_directory_path() / ("velm-core-test-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string WriteConf(const std::string& text) {
    auto p = (dir_ / "velmlive.yml").string();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a core reads it. A second call in the same test overwrites the first file.
    std::ofstream(p) << text;
    return p;
  }

  Options MakeOptions(Journal& j, std::string rtsp_fails = {}) {
    Options o;
    o.Threads = 2;
    // HLS gets a factory although kConf switches it off: its absence from the journal then shows
    // that the switch decides, not a missing factory.
    for (Slot s : {Slot::Metrics, Slot::SoundManager, Slot::API, Slot::HLS}) o.Factories[s] = Fake(j, s);
    o.Factories[Slot::RTSP] = Fake(j, Slot::RTSP, std::move(rtsp_fails));
    return o;
  }

  std::filesystem::path dir_;
};

// A small base with metrics, API and RTSP on and the listed rest off. Several tests search for
// exact pieces such as "netlog: no" and replace or erase them. Changing the spelling or spacing
// here makes the search fail, and the string call then throws.
constexpr const char* kConf =
    "logLevel: error\n"
    "metrics: yes\napi: yes\nrtsp: yes\nhls: no\nrtmp: no\nwebrtc: no\nsrt: no\nmoq: no\n"
    "dashboard: no\ntunnel: no\nedge: no\nnetlog: no\nupdateCheck: no\ngoLive: no\nndi: no\n";

// The sound manager has no switch in kConf and is built all the same. Each component sees the ones
// before it, and closing runs backwards so that nothing outlives a component it was built on.
TEST_F(CoreTest, BuildsInOrderAndClosesInReverse) {
  Journal j;
  auto started = Core::New({WriteConf(kConf)}, MakeOptions(j));
  ASSERT_TRUE(started.Instance);
  EXPECT_NE(started.Instance->Get(Slot::RTSP), nullptr);
  EXPECT_EQ(started.Instance->Get(Slot::HLS), nullptr);  // switched off
  EXPECT_NE(started.Instance->GetPathManager(), nullptr);
  started.Instance->Close();
  // The instance outlives its components: after Close the getters answer null and can still be
  // called.
  EXPECT_EQ(started.Instance->Get(Slot::RTSP), nullptr);
  EXPECT_EQ(started.Instance->GetPathManager(), nullptr);
  // The event list below has each close once, so the second call closes nothing again.
  started.Instance->Close();  // again: returns at once
  EXPECT_FALSE(started.Instance->RestartForUpdate());

  EXPECT_EQ(j.events, (std::vector<std::string>{
                          "build metrics",
                          "build sound manager pm metrics",
                          "build RTSP server pm metrics",
                          "build API pm metrics",
                          "close API",
                          "close RTSP server",
                          "close sound manager",
                          "close metrics",
                      }));
}

// The third build fails. The API after it is not attempted, the failing server has nothing to
// close, and the two components already built are closed in reverse order.
TEST_F(CoreTest, FailedBuildClosesWhatWasBuilt) {
  Journal j;
  // The capture starts before the core exists, because the error is printed during New, before
  // there is an instance to ask.
  testing::internal::CaptureStdout();
  auto started =
      Core::New({WriteConf(kConf)}, MakeOptions(j, "listen tcp 127.0.0.1:8554: bind: address already in use"));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(started.Instance);
  EXPECT_EQ(started.ExitCode, kExitFailure);
  EXPECT_NE(out.find("ERR listen tcp 127.0.0.1:8554: bind: address already in use"), std::string::npos) << out;
  EXPECT_EQ(j.events, (std::vector<std::string>{
                          "build metrics",
                          "build sound manager pm metrics",
                          "build RTSP server pm metrics",
                          "close sound manager",
                          "close metrics",
                      }));
}

// None of these command lines yields an instance, and the empty journal shows that no component
// was built on the way. Adding "--check-version" to "--version" turns the result into a failure
// here, and an unknown flag has an exit code of its own.
TEST_F(CoreTest, OneShotFlagsEndWithTheirCodes) {
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  const std::string good = WriteConf(kConf);
  for (const auto& tc : std::vector<Case>{{{"--version"}, kExitOK},
                                          {{"--version", "--check-version"}, kExitFailure},
                                          {{"--validate-conf", good}, kExitOK},
                                          {{"--no-such-flag"}, kExitUsage},
                                          {{(dir_ / "missing.yml").string()}, kExitFailure}}) {
    Journal j;
    // Both streams are captured just to keep the texts out of the test's output; the results are
    // dropped.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto started = Core::New(tc.args, MakeOptions(j));
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(started.Instance) << tc.args[0];
    EXPECT_EQ(started.ExitCode, tc.code) << tc.args[0];
    EXPECT_TRUE(j.events.empty()) << tc.args[0];
  }
}

// A journal that keeps the lines it is handed.
class FakeJournal final : public Component, public LogCapture {
 public:
  void Close() override {}
  // Stores the level's name before the message, as in "info an info line", so that one string
  // comparison checks both. The lock is needed because lines can arrive from the core's threads.
  void Capture(logger::Level level, std::string_view message) override {
    std::lock_guard lock(mutex);
    lines.push_back(std::string(logger::String(level)) + " " + std::string(message));
  }
  // Public, so a test can hold it while it reads or clears the lines.
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST_F(CoreTest, LogLinesReachHubAndJournalByLevel) {
  Journal j;
  // Lets the factory hand out a raw pointer to the fake that the core comes to own. It may be used
  // only while the core still holds that component, hence before Close.
  auto journal = std::make_shared<FakeJournal*>(nullptr);
  Options o = MakeOptions(j);
  o.Factories[Slot::Journal] = [journal](const Services&) -> common::Result<std::unique_ptr<Component>> {
    auto c = std::make_unique<FakeJournal>();
    *journal = c.get();
    return c;
  };
  std::string text = kConf;
  text.replace(text.find("netlog: no"), 10, "netlog: yes");
  auto started = Core::New({WriteConf(text)}, std::move(o));
  ASSERT_TRUE(started.Instance);
  ASSERT_NE(*journal, nullptr);
  Core& c = *started.Instance;
  {
    std::lock_guard lock((*journal)->mutex);
    (*journal)->lines.clear();  // the banner and the configuration line
  }
  testing::internal::CaptureStdout();
  // The three levels separate the two thresholds. Debug reaches neither target, info reaches the
  // journal alone, and error reaches the output, the hub and the journal.
  c.Log(logger::Level::Debug, "a debug line");
  c.Log(logger::Level::Info, "an info line");
  c.Log(logger::Level::Error, "an error line %d", 7);
  std::string out = testing::internal::GetCapturedStdout();
  // logLevel error: only the error line is written and kept in the hub; the
  // journal also takes the info line.
  EXPECT_EQ(out.find("info line"), std::string::npos) << out;
  EXPECT_NE(out.find("ERR an error line 7"), std::string::npos) << out;
  auto counts = c.LogHub().Counts();
  EXPECT_EQ(counts["info"], 0u);
  EXPECT_EQ(counts["debug"], 0u);
  EXPECT_EQ(counts["error"], 1u);
  {
    std::lock_guard lock((*journal)->mutex);
    EXPECT_EQ((*journal)->lines, (std::vector<std::string>{"info an info line", "error an error line 7"}));
  }
  c.Close();
}

// A sound manager that counts the configurations it is told.
class CountingManager final : public Component {
 public:
  void Close() override {}
  void ReloadConf(const std::shared_ptr<const conf::Conf>&) override {
    // The count changes under the mutex, although it is atomic. Otherwise a waiter could test the
    // old count, miss the notification and sleep until the time limit.
    std::lock_guard lock(mutex_);
    reloads.fetch_add(1);
    cv_.notify_all();
  }
  // Waits (at most a minute) until n configurations were told.
  int WaitReloads(int n) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping, so reloads that came earlier count too. After a
    // timeout the true count is returned, and the caller's comparison fails with that number.
    cv_.wait_for(lock, std::chrono::minutes(1), [&] { return reloads.load() >= n; });
    return reloads.load();
  }
  // Atomic, because tests also read it directly, without the mutex.
  std::atomic<int> reloads{0};

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
};

// Counts two things: how often the cluster's view of the configuration is asked for, and how often
// a running component is told the result. The start accounts for one view and no reload, and an
// apply adds one of each.
TEST_F(CoreTest, ClusterApplyDerivesAgain) {
  Journal j;
  Options o = MakeOptions(j);
  auto sound = std::make_shared<CountingManager*>(nullptr);
  o.Factories[Slot::SoundManager] = [sound](const Services&) -> common::Result<std::unique_ptr<Component>> {
    auto c = std::make_unique<CountingManager>();
    *sound = c.get();
    return c;
  };
  auto views = std::make_shared<std::atomic<int>>(0);
  // Returns the configuration unchanged, so the reload counted below shows that components are
  // told even when the view has no difference.
  o.ClusterConf = [views](const std::shared_ptr<const conf::Conf>& c) {
    views->fetch_add(1);
    return c;
  };
  std::string text = kConf;
  text.replace(text.find("edge: no"), 8, "edge: yes\nedgeAddress: 127.0.0.1\nedgePass: testpass");
  text += "cluster: standby\nclusterKey: " + std::string(43, 'A') + "=\n";
  auto started = Core::New({WriteConf(text)}, std::move(o));
  ASSERT_TRUE(started.Instance);
  EXPECT_EQ(views->load(), 1);

  // The requests run on a runtime apart from the core's, which is what allows one to be made after
  // the core has closed.
  common::Runtime other(1);
  // Waiting on the future means that the apply has finished, so the counts can be compared at once
  // without polling.
  common::asio::co_spawn(other.Context(), started.Instance->ClusterApply(), common::asio::use_future).get();
  EXPECT_EQ(views->load(), 2);
  EXPECT_EQ((*sound)->reloads.load(), 1);

  started.Instance->Close();
  // Once the core has ended, a request returns at once.
  common::asio::co_spawn(other.Context(), started.Instance->ClusterApply(), common::asio::use_future).get();
  EXPECT_EQ(views->load(), 2);
  other.Stop();
}

using test_util::Sync;

// An empty text stands for success, which lets one comparison check both the outcome and the
// message.
std::string ErrorOf(const common::Status& st) { return st ? "" : std::string(st.error().Message()); }

// Sends a series of changes to one running core. Each step relies on the paths left by the one
// before, so the order matters: the file starts with cam1, and cam2 and cam3 remain at the end.
TEST_F(CoreTest, ChangeRequests) {
  Journal j;
  auto started = Core::New({WriteConf(std::string(kConf) + "paths:\n  cam1:\n")}, MakeOptions(j));
  ASSERT_TRUE(started.Instance);
  Core& c = *started.Instance;
  common::Runtime rt(1);

  conf::OptionalPath entry;
  entry.Values.RunOnInit = "true";
  EXPECT_EQ(ErrorOf(Sync(rt, c.APIConfigPathsAdd("cam2", entry))), "");
  // Adding refuses a name that exists, whereas the replace below creates cam3 although it wasn't
  // there.
  EXPECT_EQ(ErrorOf(Sync(rt, c.APIConfigPathsAdd("cam2", entry))), "path already exists");
  EXPECT_EQ(ErrorOf(Sync(rt, c.APIConfigPathsDelete("nope"))), "path not found");
  EXPECT_EQ(ErrorOf(Sync(rt, c.APIConfigPathsReplace("cam3", entry))), "");
  EXPECT_EQ(ErrorOf(Sync(rt, c.APIConfigPathsDelete("cam1"))), "");
  // Kept for comparison: after each refused change the core must still answer with this same
  // snapshot.
  auto snap = c.APIConfigSnapshot();
  ASSERT_TRUE(snap->OptionalPaths);
  EXPECT_EQ(snap->OptionalPaths->size(), 2u);
  EXPECT_TRUE(snap->OptionalPaths->contains("cam2"));
  // The added path must also be in the resolved configuration, not just among the optional
  // entries.
  EXPECT_TRUE(c.Conf()->Paths.contains("cam3"));

  // An invalid change: the validation error, nothing changes.
  conf::OptionalGlobal bad;
  bad.Values.ReadBufferCount = 3;  // not a power of two
  bad.Values.WriteQueueSize = 3;
  auto st = Sync(rt, c.APIConfigGlobalPatch(bad));
  EXPECT_FALSE(st);
  EXPECT_EQ(c.APIConfigSnapshot(), snap);

  // A change whose build fails: the build error, the previous configuration runs on.
  conf::OptionalGlobal logfile;
  logfile.Values.LogDestinations = conf::LogDestinations{conf::LogDestination::File};
  // The folder is missing, so opening the log file fails. This setting gets past validation and
  // fails in the build, which is the later of the two ways to refuse a change.
  logfile.Values.LogFile = (dir_ / "no" / "folder" / "x.log").string();
  testing::internal::CaptureStdout();
  st = Sync(rt, c.APIConfigGlobalPatch(logfile));
  testing::internal::GetCapturedStdout();
  EXPECT_NE(ErrorOf(st).find("no such file or directory"), std::string::npos) << ErrorOf(st);
  EXPECT_EQ(c.APIConfigSnapshot(), snap);
  // The failed build may already have closed components, so these checks show that the previous
  // configuration is running again.
  EXPECT_NE(c.GetPathManager(), nullptr);
  EXPECT_NE(c.Get(Slot::RTSP), nullptr);

  c.Close();
  // A request after Close gets an error rather than waiting for a run loop that has ended.
  EXPECT_EQ(ErrorOf(Sync(rt, c.APIConfigPathsAdd("cam4", entry))), "terminated");
  rt.Stop();
}

// A change's file step runs in the run loop's step of the change, once the
// change is in force (a reload for an earlier edit of the file comes after
// it and reads what it wrote), and its error is the answer.
TEST_F(CoreTest, FileStepFollowsTheChangeInItsStep) {
  Journal j;
  auto started = Core::New({WriteConf(std::string(kConf) + "paths:\n  cam1:\n")}, MakeOptions(j));
  ASSERT_TRUE(started.Instance);
  Core& c = *started.Instance;
  common::Runtime rt(1);

  conf::OptionalPath entry;
  std::vector<std::string> steps;
  // Makes a file step that looks up its own path when it runs and then gives the prepared answer.
  // The recorded text therefore tells whether the change was already visible at that moment. It
  // refers to c and steps, which outlive the requests because Sync waits for each one.
  auto step = [&](std::string name, common::Status answer) -> Core::FileStep {
    return [&c, &steps, name = std::move(name), answer = std::move(answer)] {
      const auto snap = c.APIConfigSnapshot();
      steps.push_back(name + (snap->OptionalPaths->contains(name) ? " in force" : " not in force"));
      return answer;
    };
  };
  EXPECT_EQ(ErrorOf(Sync(rt, c.APIConfigPathsAdd("cam2", entry, nullptr, step("cam2", common::Ok())))), "");
  // Refused: no file step.
  EXPECT_EQ(ErrorOf(Sync(rt, c.APIConfigPathsAdd("cam2", entry, nullptr, step("cam2", common::Ok())))),
            "path already exists");
  // The file step fails: its error, and the change stays in force.
  EXPECT_EQ(ErrorOf(Sync(rt, c.APIConfigPathsAdd("cam3", entry, nullptr, step("cam3", common::Fail("disk full"))))),
            "disk full");
  EXPECT_TRUE(c.Conf()->Paths.contains("cam3"));
  // Two entries for three requests: the refused second cam2 left none, and the failing step of
  // cam3 did run.
  EXPECT_EQ(steps, (std::vector<std::string>{"cam2 in force", "cam3 in force"}));

  c.Close();
  rt.Stop();
}

// The file has user and password keys inside a path, from which the core derives internal users.
// Changes through the API must derive them afresh, without mistaking the derived users for ones
// that were configured.
TEST_F(CoreTest, FileWithLegacyCredentialsTakesChanges) {
  Journal j;
  auto started = Core::New(
      {WriteConf(std::string(kConf) + "paths:\n  cam1:\n    readUser: viewer\n    readPass: pw\n")}, MakeOptions(j));
  ASSERT_TRUE(started.Instance);
  Core& c = *started.Instance;
  common::Runtime rt(1);

  conf::OptionalGlobal timeout;
  timeout.Values.ReadTimeout = conf::Duration(std::chrono::seconds(3));
  EXPECT_EQ(ErrorOf(Sync(rt, c.APIConfigGlobalPatch(timeout))), "");
  conf::OptionalPath pass;
  // Only the password is patched. The user name "viewer" must survive from the file, and the
  // derived user must carry "pw2".
  pass.Values.ReadPass = conf::Credential("pw2");
  EXPECT_EQ(ErrorOf(Sync(rt, c.APIConfigPathsPatch("cam1", pass))), "");
  conf::OptionalPath entry;
  EXPECT_EQ(ErrorOf(Sync(rt, c.APIConfigPathsAdd("cam2", entry))), "");

  const auto& users = c.Conf()->AuthInternalUsers;
  // One local user and two for each of cam1 and cam2 make five. Index 2 is the second user of
  // cam1, the one that reads.
  ASSERT_EQ(users.size(), 5u);  // the local user, then two per path
  EXPECT_EQ(users[2].User, "viewer");
  EXPECT_EQ(users[2].Pass, "pw2");
  EXPECT_EQ(c.Conf()->ReadTimeout, conf::Duration(std::chrono::seconds(3)));

  // Users of one's own next to the old keys are still refused.
  conf::OptionalGlobal own;
  // The list is empty but set, and being set is what conflicts with the old keys.
  own.Values.AuthInternalUsers = std::vector<conf::AuthInternalUser>{};
  EXPECT_NE(ErrorOf(Sync(rt, c.APIConfigGlobalPatch(own))).find("cannot be used together"), std::string::npos);
  c.Close();
  rt.Stop();
}

// Holds the run loop in the middle of one change, queues a second change behind it and cancels
// that one. The cancelled request must be answered while the loop is still held, and must not be
// applied once the loop goes on.
TEST_F(CoreTest, CancelledRequestIsNeverApplied) {
  Journal j;
  Options o = MakeOptions(j);
  // The second build of the RTSP server holds the run loop until released.
  auto builds = std::make_shared<std::atomic<int>>(0);
  auto busy = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  o.Factories[Slot::RTSP] = [builds, busy, release](const Services&) -> common::Result<std::unique_ptr<Component>> {
    // fetch_add returns the count before the addition: 0 for the build at the start, 1 for the
    // rebuild. Only the rebuild signals and waits, because setting the promise a second time would
    // throw.
    if (builds->fetch_add(1) == 1) {
      busy->set_value();
      release->get_future().wait();
    }
    return std::make_unique<CountingManager>();
  };
  auto started = Core::New({WriteConf(kConf)}, std::move(o));
  ASSERT_TRUE(started.Instance);
  Core& c = *started.Instance;
  common::Runtime rt(1);

  conf::OptionalGlobal move_rtsp;
  // A new address makes the core close the RTSP server and build it again, which leads into the
  // blocking factory.
  move_rtsp.Values.RTSPAddress = "127.0.0.1:18554";
  auto first = common::asio::co_spawn(rt.Context(), c.APIConfigGlobalPatch(move_rtsp), common::asio::use_future);
  // From here on the run loop is known to be held, so the next request can't be applied before its
  // cancellation.
  busy->get_future().wait();

  boost::asio::cancellation_signal cancel;
  auto second = common::asio::co_spawn(rt.Context(), c.APIConfigPathsAdd("late", conf::OptionalPath{}),
                                       boost::asio::bind_cancellation_slot(cancel.slot(), common::asio::use_future));
  std::promise<void> emitted;
  // The signal is emitted on the runtime that runs the request, because a cancellation signal must
  // not be used from two threads at once. The promise tells the test when it is done.
  common::asio::post(rt.Context(), [&] {
    cancel.emit(boost::asio::cancellation_type::terminal);
    emitted.set_value();
  });
  emitted.get_future().wait();
  std::string second_error;
  // An exception is turned into text here. If it left the test at this point, the release below
  // would be skipped and the run loop would stay blocked.
  try {
    // Returns before the release, which shows that a cancelled request doesn't wait for the change
    // ahead of it.
    second_error = ErrorOf(second.get());
  } catch (const std::exception& e) {
    second_error = std::string("exception: ") + e.what();
  }
  release->set_value();
  EXPECT_EQ(second_error, "context canceled");
  // The change that was under way is not disturbed by the cancellation and succeeds.
  EXPECT_EQ(ErrorOf(first.get()), "");
  auto snap = c.APIConfigSnapshot();
  EXPECT_EQ(snap->RTSPAddress, "127.0.0.1:18554");
  // The file has no paths, so the optional map may be unset and is tested before the lookup.
  EXPECT_FALSE(snap->OptionalPaths && snap->OptionalPaths->contains("late"));
  c.Close();
  rt.Stop();
}

// Checks the close rules on a running core. Unlike the table for the rules alone, the lists here
// are in the order of closing and are compared unsorted.
TEST_F(CoreTest, ReloadClosesWhatChangedAndWhatDependsOnIt) {
  // Every slot gets a fake; the log shows what a change closes and builds.
  const std::string conf_text =
      "logLevel: error\nmetrics: yes\napi: yes\nrtsp: yes\nhls: yes\nwebrtc: yes\nsrt: no\nmoq: no\n"
      "rtmp: no\ndashboard: yes\ntunnel: yes\ntunnelServerAddress: 127.0.0.1\ntunnelServices: [rtsp]\n"
      "edge: no\nnetlog: no\nupdateCheck: yes\ngoLive: no\nndi: no\npaths:\n  cam:\n    recordDeleteAfter: 1h\n";
  struct Case {
    const char* name;
    std::function<void(conf::OptionalGlobal&)> change;
    std::vector<std::string> closed;
  };
  // The lists leave out the path manager, which has no factory and so writes no events; it is
  // checked through its pointer at the end.
  const std::vector<Case> cases = {
      {"read timeout",
       [](conf::OptionalGlobal& g) { g.Values.ReadTimeout = conf::Duration(std::chrono::seconds(3)); },
       {"dashboard", "API", "WebRTC server", "HLS server", "RTSP server", "metrics"}},
      {"same rtsp read buffer", [](conf::OptionalGlobal& g) { g.Values.RTSPUDPReadBufferSize = std::nullopt; }, {}},
      {"webrtc through the tunnel",
       [](conf::OptionalGlobal& g) { g.Values.TunnelServices = std::vector<std::string>{"rtsp", "webrtc"}; },
       {"tunnel", "API", "WebRTC server"}},
      {"internal users", [](conf::OptionalGlobal& g) { g.Values.AuthInternalUsers.emplace(); }, {}},
  };
  for (const auto& tc : cases) {
    Journal j;
    Options o;
    o.Threads = 2;
    o.Version = "v1.0.9";  // a release build runs the updater
    // Even slots that are switched off get a fake, so a component built against its switch would
    // show up in the journal.
    for (size_t i = 0; i < kSlotCount; ++i) o.Factories[static_cast<Slot>(i)] = Fake(j, static_cast<Slot>(i));
    auto started = Core::New({WriteConf(conf_text)}, std::move(o));
    ASSERT_TRUE(started.Instance) << tc.name;
    Core& c = *started.Instance;
    // Kept to tell a rebuilt path manager from one that ran on.
    auto pm = c.GetPathManager();
    {
      std::lock_guard lock(j.mutex);
      // The components that no setting here closes run too.
      for (const char* name : {"record cleaner", "updater", "sound manager", "NDI manager"}) {
        const std::string built = std::string("build ") + name;
        // Compares the start of the event only, since the fakes append " pm" and " metrics" to
        // what they write.
        EXPECT_TRUE(std::any_of(j.events.begin(), j.events.end(), [&](const std::string& e) {
          return e.rfind(built, 0) == 0;
        })) << name;
      }
      // Drops the events of the start, so that those left belong to the change.
      j.events.clear();
    }
    conf::OptionalGlobal patch;
    tc.change(patch);
    common::Runtime rt(1);
    EXPECT_EQ(ErrorOf(Sync(rt, c.APIConfigGlobalPatch(patch))), "") << tc.name;
    // Closed in the fixed order, and built again.
    std::vector<std::string> closed, built;
    for (const auto& e : j.events) {
      // Both "close " and "build " are six characters long, so the rest is the component's name.
      if (e.rfind("close ", 0) == 0) closed.push_back(e.substr(6));
      if (e.rfind("build ", 0) == 0) built.push_back(e.substr(6));
    }
    EXPECT_EQ(closed, tc.closed) << tc.name;
    // Just the numbers are compared: build events carry suffixes and come in another order than
    // the closes.
    EXPECT_EQ(built.size(), closed.size()) << tc.name;
    // The path manager (and the authentication built before it) closes with
    // readTimeout only.
    EXPECT_EQ(c.GetPathManager() != pm, std::string(tc.name) == "read timeout") << tc.name;
    c.Close();
    rt.Stop();
  }
}

// Each case starts its own core and asks for the values that the app shell uses. The addresses
// with and without a host show that only the port goes into the answers.
TEST_F(CoreTest, ServicesAnswerFromTheEffectiveConfiguration) {
  struct Case {
    std::string keys;
    std::string url;
    bool window;
    int64_t srt_port;
  };
  for (const auto& tc : std::vector<Case>{
           {"dashboard: yes\ndashboardAddress: :9990\nsrt: no\n", "http://localhost:9990/", true, 0},
           {"dashboard: yes\ndashboardEncryption: yes\ndashboardAddress: 127.0.0.1:9443\nsrt: no\n", "https://localhost:9443/",
            true, 0},
           {"dashboard: no\nsrt: yes\nsrtAddress: 127.0.0.1:8890\n", "", false, 8890},
       }) {
    Journal j;
    std::string text = kConf;
    // The old lines are removed first, so that no key is in the file twice when the case's own
    // lines are appended.
    for (const char* key : {"dashboard: no\n", "srt: no\n"}) text.erase(text.find(key), std::string(key).size());
    auto started = Core::New({WriteConf(text + tc.keys)}, MakeOptions(j));
    ASSERT_TRUE(started.Instance) << tc.keys;
    Core& c = *started.Instance;
    EXPECT_EQ(c.DashboardURL(), tc.url) << tc.keys;
    EXPECT_EQ(c.DashboardWindow(), tc.window) << tc.keys;
    EXPECT_EQ(c.GoLiveSRTPort(), tc.srt_port) << tc.keys;
    EXPECT_EQ(c.AppIcon(), "auto");
    common::Runtime rt(1);
    EXPECT_EQ(Sync(rt, c.OnlineStreams()), 0);
    // Mapping the value to nothing turns the result into a plain status, which ErrorOf can read.
    EXPECT_EQ(ErrorOf(Sync(rt, c.GoLivePath("cam")).map([](const auto&) {})), "path not found");
    c.Close();
    // The answer 0 is the same as before closing but has another cause, while the path request
    // tells the two apart by its message.
    EXPECT_EQ(Sync(rt, c.OnlineStreams()), 0);  // no path manager
    EXPECT_EQ(ErrorOf(Sync(rt, c.GoLivePath("cam")).map([](const auto&) {})), "not running");
    rt.Stop();
  }
}

// Protocol servers that list fixed clients, or fail their lists.
struct FakeLists {
  defs::APIRTSPSessionList rtsp;
  defs::APIRTMPConnList rtmp;
  defs::APISRTConnList srt;
  defs::APIHLSSessionList hls;
  // Read at each request, so a test can make the lists of a running core fail and work again.
  bool fail = false;
};

template <typename T>
common::Task<common::Result<T>> Listed(const FakeLists& l, const T& list) {
  // Runs when the coroutine does, so the flag counts as it stands then. Both references must still
  // be valid at that point, which holds as the lists belong to the test.
  if (l.fail) co_return common::Fail("terminated");
  co_return list;
}

template <typename T>
common::Task<common::Result<T>> Unused() {
  // Fills the parts of the interfaces that these tests don't need. An unexpected call gets an
  // error rather than plausible data.
  co_return common::Fail("unused");
}

common::Task<common::Status> UnusedStatus() { co_return common::Fail("unused"); }

// Component and server in one object. The RTMP and HLS fakes go into their slots in this form,
// without an accessor, so the core has to find the interface on the component itself.
class FakeRTSPServer final : public Component, public defs::APIRTSPServer {
 public:
  explicit FakeRTSPServer(const FakeLists& l) : l_(l) {}
  void Close() override {}
  defs::APIResult<defs::APIRTSPConn> APIConnsGet(common::UUID) override { return Unused<defs::APIRTSPConn>(); }
  defs::APIResult<defs::APIRTSPConnsList> APIConnsList() override { return Unused<defs::APIRTSPConnsList>(); }
  defs::APIResult<defs::APIRTSPSession> APISessionsGet(common::UUID) override { return Unused<defs::APIRTSPSession>(); }
  common::Task<common::Status> APISessionsKick(common::UUID) override { return UnusedStatus(); }
  defs::APIResult<defs::APIRTSPSessionList> APISessionsList() override { return Listed(l_, l_.rtsp); }

 private:
  const FakeLists& l_;
};

class FakeRTMPServer final : public Component, public defs::APIRTMPServer {
 public:
  explicit FakeRTMPServer(const FakeLists& l) : l_(l) {}
  void Close() override {}
  defs::APIResult<defs::APIRTMPConn> APIConnsGet(common::UUID) override { return Unused<defs::APIRTMPConn>(); }
  common::Task<common::Status> APIConnsKick(common::UUID) override { return UnusedStatus(); }
  defs::APIResult<defs::APIRTMPConnList> APIConnsList() override { return Listed(l_, l_.rtmp); }

 private:
  const FakeLists& l_;
};

class FakeSRTServer final : public Component, public defs::APISRTServer {
 public:
  explicit FakeSRTServer(const FakeLists& l) : l_(l) {}
  void Close() override {}
  defs::APIResult<defs::APISRTConn> APIConnsGet(common::UUID) override { return Unused<defs::APISRTConn>(); }
  common::Task<common::Status> APIConnsKick(common::UUID) override { return UnusedStatus(); }
  defs::APIResult<defs::APISRTConnList> APIConnsList() override { return Listed(l_, l_.srt); }

 private:
  const FakeLists& l_;
};

class FakeHLSServer final : public Component, public defs::APIHLSServer {
 public:
  explicit FakeHLSServer(const FakeLists& l) : l_(l) {}
  void Close() override {}
  defs::APIResult<defs::APIHLSMuxer> APIMuxersGet(std::string) override { return Unused<defs::APIHLSMuxer>(); }
  defs::APIResult<defs::APIHLSMuxerList> APIMuxersList() override { return Unused<defs::APIHLSMuxerList>(); }
  defs::APIResult<defs::APIHLSSession> APISessionsGet(common::UUID) override { return Unused<defs::APIHLSSession>(); }
  common::Task<common::Status> APISessionsKick(common::UUID) override { return UnusedStatus(); }
  defs::APIResult<defs::APIHLSSessionList> APISessionsList() override { return Listed(l_, l_.hls); }

 private:
  const FakeLists& l_;
};

// Components that wrap their server, as the program's RTSP and SRT
// factories do: the server is reached through the component's accessor.
class WrappedRTSPServer final : public Component {
 public:
  explicit WrappedRTSPServer(const FakeLists& l) : server_(l) {}
  void Close() override {}
  // Points into the wrapper, so it is valid only as long as the wrapper is.
  defs::APIRTSPServer* APIRTSP() override { return &server_; }

 private:
  FakeRTSPServer server_;
};

class WrappedSRTServer final : public Component {
 public:
  explicit WrappedSRTServer(const FakeLists& l) : server_(l) {}
  void Close() override {}
  defs::APISRTServer* APISRT() override { return &server_; }

 private:
  FakeSRTServer server_;
};

template <typename T>
Factory FakeOf(const FakeLists& l) {
  // Keeps a reference to the lists, not a copy, so changes made after the start reach the servers.
  // The lists must outlive the core.
  return [&l](const Services&) -> common::Result<std::unique_ptr<Component>> { return std::make_unique<T>(l); };
}

// Gives every server a few clients and checks which of them become viewers, in which order and
// with which numbers. The path names and byte counts all differ, so a mixed-up row can be
// recognised.
TEST_F(CoreTest, DashboardListsViewersOfEveryServer) {
  FakeLists l;
  // Fixed times, counted in seconds from the clock's epoch, let the creation time be compared
  // exactly.
  auto at = [](int s) { return common::LocalTime::In(std::chrono::system_clock::time_point(std::chrono::seconds(s))); };
  auto rtsp = [&](std::string state, std::string path, uint64_t bytes) {
    defs::APIRTSPSession s;
    s.State = std::move(state);
    s.Path = std::move(path);
    s.RemoteAddr = "127.0.0.1:5000";
    s.Created = at(1);
    s.UserAgent = "ffplay";
    s.OutboundBytes = bytes;
    // Differs from every outbound count, so taking the wrong direction would show as 999.
    s.InboundBytes = 999;
    return s;
  };
  // Four sessions, of which two read: the publishing and the idle one must not be listed.
  l.rtsp.Items = {rtsp("read", "cam1", 10), rtsp("publish", "cam1", 0), rtsp("idle", "", 0), rtsp("read", "cam2", 20)};
  defs::APIRTMPConn rtmp;
  rtmp.State = "read";
  rtmp.Path = "cam3";
  rtmp.UserAgent = "obs";
  rtmp.OutboundBytes = 30;
  l.rtmp.Items = {rtmp};
  // The connection was copied into the list above, so changing it here makes a second, publishing
  // one and leaves the first as a reader.
  rtmp.State = "publish";
  l.rtmp.Items.push_back(rtmp);
  defs::APISRTConn srt;
  srt.State = "read";
  srt.Path = "cam4";
  srt.Stats.BytesSent = 40;
  // Not part of a viewer; it is read back through the separate list of SRT connections.
  srt.OutboundFramesDiscarded = 7;
  l.srt.Items = {srt};
  defs::APIHLSSession hls;
  hls.Path = "cam5";
  hls.UserAgent = "hls.js";
  hls.OutboundBytes = 50;
  l.hls.Items = {hls};
  hls.IsCDN = true;
  hls.Path = "cam6";
  l.hls.Items.push_back(hls);

  Journal j;
  Options o = MakeOptions(j);
  o.Factories[Slot::RTSP] = FakeOf<WrappedRTSPServer>(l);
  o.Factories[Slot::RTMP] = FakeOf<FakeRTMPServer>(l);
  o.Factories[Slot::SRT] = FakeOf<WrappedSRTServer>(l);
  o.Factories[Slot::HLS] = FakeOf<FakeHLSServer>(l);
  std::string text = kConf;
  // Removes the switched-off lines before the same keys are added with "yes", so each is in the
  // file once.
  for (const char* key : {"hls: no\n", "rtmp: no\n", "srt: no\n"}) text.erase(text.find(key), std::string(key).size());
  auto started = Core::New({WriteConf(text + "hls: yes\nrtmp: yes\nsrt: yes\n")}, std::move(o));
  ASSERT_TRUE(started.Instance);
  Core& c = *started.Instance;
  common::Runtime rt(1);

  auto viewers = Sync(rt, c.DashboardViewers());
  std::vector<std::string> got;
  for (const Viewer& v : viewers)
    got.push_back(v.Protocol + " " + v.Path + " " + std::to_string(v.BytesSent) + " " + v.UserAgent);
  // The order is that of the servers in DashboardViewers, and of the clients within each server.
  // The SRT row ends in a space because its user agent is empty.
  EXPECT_EQ(got, (std::vector<std::string>{"RTSP cam1 10 ffplay", "RTSP cam2 20 ffplay", "RTMP cam3 30 obs",
                                           "SRT cam4 40 ", "HLS cam5 50 hls.js", "HLS cam6 50 hls.js"}));
  ASSERT_FALSE(viewers.empty());
  EXPECT_EQ(viewers[0].RemoteAddr, "127.0.0.1:5000");
  EXPECT_EQ(viewers[0].Created, at(1));
  // Compares the whole text, so the order of the keys is checked as well as their values.
  EXPECT_EQ(viewers[0].MarshalJSON().dump(),
            R"({"path":"cam1","protocol":"RTSP","remoteAddr":"127.0.0.1:5000","created":")" +
                defs::TimeJSON(at(1)).get<std::string>() + R"(","userAgent":"ffplay","bytesSent":10})");
  auto conns = Sync(rt, c.DashboardSRTConns());
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].OutboundFramesDiscarded, 7u);

  // Lists that fail add nothing.
  l.fail = true;
  // The servers are still there and only their lists fail, unlike after Close below, when the
  // servers themselves are gone; the answer is empty both ways.
  EXPECT_TRUE(Sync(rt, c.DashboardViewers()).empty());
  EXPECT_TRUE(Sync(rt, c.DashboardSRTConns()).empty());
  l.fail = false;

  EXPECT_EQ(ErrorOf(Sync(rt, c.GoLiveForwardDests("cam")).map([](const auto&) {})), "path not found");
  c.Close();
  EXPECT_TRUE(Sync(rt, c.DashboardViewers()).empty());
  EXPECT_TRUE(Sync(rt, c.DashboardSRTConns()).empty());
  EXPECT_EQ(ErrorOf(Sync(rt, c.GoLiveForwardDests("cam")).map([](const auto&) {})), "not running");
  rt.Stop();
}

// Counts reloads to see which reports start an apply. Such an apply is detached and can't be
// awaited, so the test waits for its effect and then makes one request of its own.
TEST_F(CoreTest, GoLiveSourceDerivesOnChange) {
  Journal j;
  Options o = MakeOptions(j);
  auto sound = std::make_shared<CountingManager*>(nullptr);
  o.Factories[Slot::SoundManager] = [sound](const Services&) -> common::Result<std::unique_ptr<Component>> {
    auto c = std::make_unique<CountingManager>();
    *sound = c.get();
    return c;
  };
  std::string text = kConf;
  text.replace(text.find("goLive: no"), 10, "goLive: yes\ngoLiveAddress: 127.0.0.1\ngoLivePass: x");
  auto started = Core::New({WriteConf(text)}, std::move(o));
  ASSERT_TRUE(started.Instance);
  Core& c = *started.Instance;
  c.GoLiveSource("");  // the first report of no source: nothing to derive
  c.GoLiveSource("program");
  c.GoLiveSource("program");  // unchanged
  // Of the three reports just the second is a change, so one reload is expected. It has to be
  // waited for, since GoLiveSource returns before the apply is done.
  EXPECT_EQ((*sound)->WaitReloads(1), 1);
  common::Runtime rt(1);
  Sync(rt, c.ClusterApply());  // a barrier: one more
  // One from the new source and one from the barrier. Another apply started by the other two
  // reports would raise the count above 2.
  EXPECT_EQ((*sound)->reloads.load(), 2);
  c.CaptionsBurnIn(true);  // captions are off: stored only
  Sync(rt, c.ClusterApply());
  // Only the barrier was added, so the captions report started no apply.
  EXPECT_EQ((*sound)->reloads.load(), 3);
  c.Close();
  rt.Stop();
}

// The core is asked to end while it is still being built. New must still hand out an instance,
// which then ends without a call to Close.
TEST_F(CoreTest, RestartForUpdateEndsTheCore) {
  Journal j;
  Options o = MakeOptions(j);
  o.Version = "v1.0.9";
  o.Factories[Slot::Updater] = [](const Services& sv) -> common::Result<std::unique_ptr<Component>> {
    // Called from inside the factory, the earliest moment at which a component can ask for the
    // restart.
    sv.RestartForUpdate();  // as if an update had been installed at once
    // Any component that does nothing on Close will do here; its capture side is not used.
    return std::make_unique<FakeJournal>();
  };
  std::string text = kConf;
  text.replace(text.find("updateCheck: no"), 15, "updateCheck: yes");
  auto started = Core::New({WriteConf(text)}, std::move(o));
  ASSERT_TRUE(started.Instance);
  started.Instance->Wait();  // ends by itself
  // The flag is still set after the end, so the caller can tell a restart from an ordinary close,
  // after which it is false.
  EXPECT_TRUE(started.Instance->RestartForUpdate());
  EXPECT_EQ(started.Instance->Get(Slot::Updater), nullptr);
}

}  // namespace
}  // namespace velm::core
