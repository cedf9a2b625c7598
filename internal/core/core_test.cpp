#include "internal/core/core.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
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
  void ReloadConf(const std::shared_ptr<const conf::Conf>&) override { reloads.fetch_add(1); }
  std::atomic<int> reloads{0};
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
