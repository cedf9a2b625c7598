#include "internal/core/core.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "internal/conf/conf.hpp"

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

}  // namespace
}  // namespace velm::core
