// A dashboard whose background loops run on a manual clock, for the tests of
// feed health, the daily history and the alerts.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/random.hpp"
#include "common/test_util.hpp"
#include "internal/dashboard/test_util.hpp"

namespace velm::dashboard::testing {

class LoopsTest : public ::testing::Test {
 protected:
  common::Runtime rt_{2};
  common::ManualClock loopClock_;
  // The stream monitor's clock: still unless a test moves it.
  common::ManualClock monitorStill_;
  // The recording loops' clock, still too: on the real clock the recording
  // health pass read the fake path list every 5 s, from its own thread,
  // while a test was changing it (a race a slow run met).
  common::ManualClock recStill_;
  testsupport::LogLines log_;
  loghub::Hub logHub_;
  FakeParent parent_;
  FakePathManager paths_;
  std::filesystem::path dir_;
  Dashboard d_;

  // The health loop (every 2 s), the history loop (every minute) and the
  // level meters' loop (every 2 s) wait on the loop clock; the alert loop
  // waits on the events hub.
  static constexpr size_t kLoopTimers = 3;

  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("velm-loops-" + common::RandomHex(8));
    std::filesystem::create_directories(dir_);
    SetConf([](conf::Conf&) {});
    parent_.log = &log_;
    d_.Runtime = &rt_;
    d_.Address = "127.0.0.1:0";
    d_.ReadTimeout = std::chrono::seconds(10);
    d_.WriteTimeout = std::chrono::seconds(10);
    d_.LogHub = &logHub_;
    d_.PathManager = &paths_;
    d_.Parent = &parent_;
    d_.LoopTime = &loopClock_;
    d_.MonitorTime = &monitorStill_;
    d_.RecLoopTime = &recStill_;
    d_.Wall = &loopClock_;
    d_.ConfPath = (dir_ / "velm.yml").string();
  }
  void TearDown() override {
    d_.Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void SetConf(const std::function<void(conf::Conf&)>& change) {
    auto c = std::make_shared<conf::Conf>(conf::Conf::WithDefaults());
    change(*c);
    parent_.SetConf(c);
  }

  void Start() {
    ASSERT_TRUE(d_.Initialize());
    ASSERT_GE(loopClock_.AwaitArmed(kLoopTimers), kLoopTimers);
  }

  // Moves the loop clock by `step` and returns once every loop it woke has
  // finished its work and waits again. Between steps the loops are parked,
  // so the test may change what the fakes answer.
  void Step(std::chrono::nanoseconds step) {
    loopClock_.Advance(step);
    ASSERT_GE(loopClock_.AwaitArmed(kLoopTimers), kLoopTimers);
  }

  Reply Get(const std::string& target) { return Dechunk(Fetch(d_.ListenAddress(), "GET", target)); }
  Reply Post(const std::string& target) {
    return Dechunk(
        Fetch(d_.ListenAddress(), "POST", target, {"X-Requested-With: " + std::string(RequestOriginWord())}));
  }
  // Long answers come in chunks.
  static Reply Dechunk(Reply r) {
    if (r.Header("transfer-encoding") != "chunked") return r;
    std::string body;
    size_t at = 0;
    while (at < r.body.size()) {
      const size_t eol = r.body.find("\r\n", at);
      if (eol == std::string::npos) break;
      const size_t n = std::stoul(r.body.substr(at, eol - at), nullptr, 16);
      if (n == 0) break;
      body += r.body.substr(eol + 2, n);
      at = eol + 2 + n + 2;
    }
    r.body = std::move(body);
    return r;
  }

  // The event texts since the last call, as "<level> <message>".
  std::vector<std::string> NewEvents() {
    std::vector<std::string> out;
    for (const auto& e : d_.Events().Since(seenEvents_)) {
      out.push_back(e.Level + " " + e.Message);
      seenEvents_ = e.ID;
    }
    return out;
  }

 private:
  uint64_t seenEvents_ = 0;
};

inline defs::APIPath LivePath(std::string name, uint64_t bytes, std::string source_type = "rtspSession",
                              std::string source_id = "") {
  defs::APIPath p;
  p.Name = std::move(name);
  p.Online = true;
  p.Available = true;
  p.InboundBytes = bytes;
  p.Source = defs::APIPathSource{std::move(source_type), std::move(source_id)};
  return p;
}

}  // namespace velm::dashboard::testing
