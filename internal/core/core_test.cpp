#include "internal/core/core.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <condition_variable>
#include <future>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <vector>

#include <boost/asio/use_future.hpp>

#include "common/runtime.hpp"
#include "internal/conf/conf.hpp"
#include "internal/loghub/loghub.hpp"

namespace velm::core {
namespace {

// Records what the core builds and closes, in order.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
};

class FakeComponent final : public Component {
 public:
  FakeComponent(Journal& j, std::string name) : journal_(j), name_(std::move(name)) {}
  void Close() override { journal_.Add("close " + name_); }

 private:
  Journal& journal_;
  std::string name_;
};

Factory Fake(Journal& j, Slot s, std::string fail = {}) {
  return [&j, s, fail](const Services& sv) -> common::Result<std::unique_ptr<Component>> {
    std::string name(SlotName(s));
    // What a component finds when it is built.
    bool pm = sv.PathManager != nullptr;
    bool metrics = sv.Get(Slot::Metrics) != nullptr;
    j.Add("build " + name + (pm ? " pm" : "") + (metrics && s != Slot::Metrics ? " metrics" : ""));
    if (!fail.empty()) return common::Fail(fail);
    return std::make_unique<FakeComponent>(j, name);
  };
}

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("velm-core-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string WriteConf(const std::string& text) {
    auto p = (dir_ / "velmlive.yml").string();
    std::ofstream(p) << text;
    return p;
  }

  Options MakeOptions(Journal& j, std::string rtsp_fails = {}) {
    Options o;
    o.Threads = 2;
    for (Slot s : {Slot::Metrics, Slot::SoundManager, Slot::API, Slot::HLS}) o.Factories[s] = Fake(j, s);
    o.Factories[Slot::RTSP] = Fake(j, Slot::RTSP, std::move(rtsp_fails));
    return o;
  }

  std::filesystem::path dir_;
};

constexpr const char* kConf =
    "logLevel: error\n"
    "metrics: yes\napi: yes\nrtsp: yes\nhls: no\nrtmp: no\nwebrtc: no\nsrt: no\nmoq: no\n"
    "dashboard: no\ntunnel: no\nedge: no\nnetlog: no\nupdateCheck: no\ngoLive: no\nndi: no\n";

TEST_F(CoreTest, BuildsInOrderAndClosesInReverse) {
  Journal j;
  auto started = Core::New({WriteConf(kConf)}, MakeOptions(j));
  ASSERT_TRUE(started.Instance);
  EXPECT_NE(started.Instance->Get(Slot::RTSP), nullptr);
  EXPECT_EQ(started.Instance->Get(Slot::HLS), nullptr);  // switched off
  EXPECT_NE(started.Instance->GetPathManager(), nullptr);
  started.Instance->Close();
  EXPECT_EQ(started.Instance->Get(Slot::RTSP), nullptr);
  EXPECT_EQ(started.Instance->GetPathManager(), nullptr);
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

TEST_F(CoreTest, FailedBuildClosesWhatWasBuilt) {
  Journal j;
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
  void Capture(logger::Level level, std::string_view message) override {
    std::lock_guard lock(mutex);
    lines.push_back(std::string(logger::String(level)) + " " + std::string(message));
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST_F(CoreTest, LogLinesReachHubAndJournalByLevel) {
  Journal j;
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
    std::lock_guard lock(mutex_);
    reloads.fetch_add(1);
    cv_.notify_all();
  }
  // Waits (at most a minute) until n configurations were told.
  int WaitReloads(int n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::minutes(1), [&] { return reloads.load() >= n; });
    return reloads.load();
  }
  std::atomic<int> reloads{0};

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
};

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

  common::Runtime other(1);
  common::asio::co_spawn(other.Context(), started.Instance->ClusterApply(), common::asio::use_future).get();
  EXPECT_EQ(views->load(), 2);
  EXPECT_EQ((*sound)->reloads.load(), 1);

  started.Instance->Close();
  // Once the core has ended, a request returns at once.
  common::asio::co_spawn(other.Context(), started.Instance->ClusterApply(), common::asio::use_future).get();
  EXPECT_EQ(views->load(), 2);
  other.Stop();
}

template <typename T>
T Sync(common::Runtime& rt, common::Task<T> task) {
  return common::asio::co_spawn(rt.Context(), std::move(task), common::asio::use_future).get();
}

std::string ErrorOf(const common::Status& st) { return st ? "" : std::string(st.error().Message()); }

TEST_F(CoreTest, ChangeRequests) {
  Journal j;
  auto started = Core::New({WriteConf(std::string(kConf) + "paths:\n  cam1:\n")}, MakeOptions(j));
  ASSERT_TRUE(started.Instance);
  Core& c = *started.Instance;
  common::Runtime rt(1);

  conf::OptionalPath entry;
  entry.Values.RunOnInit = "true";
  EXPECT_EQ(ErrorOf(Sync(rt, c.APIConfigPathsAdd("cam2", entry))), "");
  EXPECT_EQ(ErrorOf(Sync(rt, c.APIConfigPathsAdd("cam2", entry))), "path already exists");
  EXPECT_EQ(ErrorOf(Sync(rt, c.APIConfigPathsDelete("nope"))), "path not found");
  EXPECT_EQ(ErrorOf(Sync(rt, c.APIConfigPathsReplace("cam3", entry))), "");
  EXPECT_EQ(ErrorOf(Sync(rt, c.APIConfigPathsDelete("cam1"))), "");
  auto snap = c.APIConfigSnapshot();
  ASSERT_TRUE(snap->OptionalPaths);
  EXPECT_EQ(snap->OptionalPaths->size(), 2u);
  EXPECT_TRUE(snap->OptionalPaths->contains("cam2"));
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
  logfile.Values.LogFile = (dir_ / "no" / "folder" / "x.log").string();
  testing::internal::CaptureStdout();
  st = Sync(rt, c.APIConfigGlobalPatch(logfile));
  testing::internal::GetCapturedStdout();
  EXPECT_NE(ErrorOf(st).find("no such file or directory"), std::string::npos) << ErrorOf(st);
  EXPECT_EQ(c.APIConfigSnapshot(), snap);
  EXPECT_NE(c.GetPathManager(), nullptr);
  EXPECT_NE(c.Get(Slot::RTSP), nullptr);

  c.Close();
  EXPECT_EQ(ErrorOf(Sync(rt, c.APIConfigPathsAdd("cam4", entry))), "terminated");
  rt.Stop();
}

TEST_F(CoreTest, CancelledRequestIsNeverApplied) {
  Journal j;
  Options o = MakeOptions(j);
  // The second build of the RTSP server holds the run loop until released.
  auto builds = std::make_shared<std::atomic<int>>(0);
  auto busy = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  o.Factories[Slot::RTSP] = [builds, busy, release](const Services&) -> common::Result<std::unique_ptr<Component>> {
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
  move_rtsp.Values.RTSPAddress = "127.0.0.1:18554";
  auto first = common::asio::co_spawn(rt.Context(), c.APIConfigGlobalPatch(move_rtsp), common::asio::use_future);
  busy->get_future().wait();

  boost::asio::cancellation_signal cancel;
  auto second = common::asio::co_spawn(rt.Context(), c.APIConfigPathsAdd("late", conf::OptionalPath{}),
                                       boost::asio::bind_cancellation_slot(cancel.slot(), common::asio::use_future));
  std::promise<void> emitted;
  common::asio::post(rt.Context(), [&] {
    cancel.emit(boost::asio::cancellation_type::terminal);
    emitted.set_value();
  });
  emitted.get_future().wait();
  std::string second_error;
  try {
    second_error = ErrorOf(second.get());
  } catch (const std::exception& e) {
    second_error = std::string("exception: ") + e.what();
  }
  release->set_value();
  EXPECT_EQ(second_error, "context canceled");
  EXPECT_EQ(ErrorOf(first.get()), "");
  auto snap = c.APIConfigSnapshot();
  EXPECT_EQ(snap->RTSPAddress, "127.0.0.1:18554");
  EXPECT_FALSE(snap->OptionalPaths && snap->OptionalPaths->contains("late"));
  c.Close();
  rt.Stop();
}

TEST_F(CoreTest, ReloadClosesWhatChangedAndWhatDependsOnIt) {
  // Every slot gets a fake; the log shows what a change closes and builds.
  const std::string conf_text =
      "logLevel: error\nmetrics: yes\napi: yes\nrtsp: yes\nhls: yes\nwebrtc: yes\nsrt: no\nmoq: no\n"
      "rtmp: no\ndashboard: yes\ntunnel: yes\ntunnelServerAddress: 127.0.0.1\ntunnelServices: [rtsp]\n"
      "edge: no\nnetlog: no\nupdateCheck: no\ngoLive: no\nndi: no\n";
  struct Case {
    const char* name;
    std::function<void(conf::OptionalGlobal&)> change;
    std::vector<std::string> closed;
  };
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
    for (size_t i = 0; i < kSlotCount; ++i) o.Factories[static_cast<Slot>(i)] = Fake(j, static_cast<Slot>(i));
    auto started = Core::New({WriteConf(conf_text)}, std::move(o));
    ASSERT_TRUE(started.Instance) << tc.name;
    Core& c = *started.Instance;
    auto pm = c.GetPathManager();
    {
      std::lock_guard lock(j.mutex);
      j.events.clear();
    }
    conf::OptionalGlobal patch;
    tc.change(patch);
    common::Runtime rt(1);
    EXPECT_EQ(ErrorOf(Sync(rt, c.APIConfigGlobalPatch(patch))), "") << tc.name;
    // Closed in the fixed order, and built again.
    std::vector<std::string> closed, built;
    for (const auto& e : j.events) {
      if (e.rfind("close ", 0) == 0) closed.push_back(e.substr(6));
      if (e.rfind("build ", 0) == 0) built.push_back(e.substr(6));
    }
    EXPECT_EQ(closed, tc.closed) << tc.name;
    EXPECT_EQ(built.size(), closed.size()) << tc.name;
    // The path manager (and the authentication built before it) closes with
    // readTimeout only.
    EXPECT_EQ(c.GetPathManager() != pm, std::string(tc.name) == "read timeout") << tc.name;
    c.Close();
    rt.Stop();
  }
}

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
    EXPECT_EQ(ErrorOf(Sync(rt, c.GoLivePath("cam")).map([](const auto&) {})), "path not found");
    c.Close();
    EXPECT_EQ(Sync(rt, c.OnlineStreams()), 0);  // no path manager
    EXPECT_EQ(ErrorOf(Sync(rt, c.GoLivePath("cam")).map([](const auto&) {})), "not running");
    rt.Stop();
  }
}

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
  EXPECT_EQ((*sound)->WaitReloads(1), 1);
  common::Runtime rt(1);
  Sync(rt, c.ClusterApply());  // a barrier: one more
  EXPECT_EQ((*sound)->reloads.load(), 2);
  c.CaptionsBurnIn(true);  // captions are off: stored only
  Sync(rt, c.ClusterApply());
  EXPECT_EQ((*sound)->reloads.load(), 3);
  c.Close();
  rt.Stop();
}

TEST_F(CoreTest, RestartForUpdateEndsTheCore) {
  Journal j;
  Options o = MakeOptions(j);
  o.Version = "v1.0.9";
  o.Factories[Slot::Updater] = [](const Services& sv) -> common::Result<std::unique_ptr<Component>> {
    sv.RestartForUpdate();  // as if an update had been installed at once
    return std::make_unique<FakeJournal>();
  };
  std::string text = kConf;
  text.replace(text.find("updateCheck: no"), 15, "updateCheck: yes");
  auto started = Core::New({WriteConf(text)}, std::move(o));
  ASSERT_TRUE(started.Instance);
  started.Instance->Wait();  // ends by itself
  EXPECT_TRUE(started.Instance->RestartForUpdate());
  EXPECT_EQ(started.Instance->Get(Slot::Updater), nullptr);
}

}  // namespace
}  // namespace velm::core
