// The fixture of the recorder panel's route tests: a dashboard over a
// configuration file of the test's choice whose changes the owner applies,
// a manual wall clock, and a caller that passes the request-origin check.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/clock.hpp"
#include "common/local_time.hpp"
#include "common/test_util.hpp"
#include "internal/conf/conf.hpp"
#include "internal/dashboard/test_util.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace velm::dashboard::testing {

class RecRoutesTest : public testsupport::InTempDir {
 protected:
  explicit RecRoutesTest(const char* name) : InTempDir(name) {}
  // The dashboard's loops stop while the whole fixture is still there: the
  // hooks a fixture gives it (its disk, its clocks) read the fixture's own
  // members, which its destructor ends before this class's runs.
  void TearDown() override {
    d_.Close();
    InTempDir::TearDown();
  }

  void Start(const std::string& yaml) {
    conf_ = (dir_ / "velmlive.yml").string();
    std::ofstream(conf_, std::ios::binary) << yaml;
    auto loaded = conf::Load(conf_, {}, nullptr);
    ASSERT_TRUE(loaded) << common::testing::ErrorOf(loaded);
    parent_.conf = std::make_shared<conf::Conf>(std::move(loaded->first));
    parent_.apply = true;
    clock_.SetWall(common::ParseRFC3339("2026-03-01T12:00:00Z")->Time);
    d_.Runtime = &rt_;
    d_.Address = "127.0.0.1:0";
    d_.ReadTimeout = readTimeout_;
    d_.WriteTimeout = std::chrono::seconds(10);
    d_.LogHub = &logHub_;
    d_.Parent = &parent_;
    d_.PathManager = &paths_;
    d_.ConfPath = conf_;
    d_.Wall = &clock_;
    d_.LoopTime = &loopClock_;  // the background loops stay still
    ASSERT_TRUE(d_.Initialize());
  }
  Reply Call(const std::string& method, const std::string& target, const std::string& body = "") {
    return Fetch(d_.ListenAddress(), method, target, {"X-Requested-With: " + std::string(RequestOriginWord())}, body);
  }
  // The path's resolved settings in the running configuration.
  const conf::Path& Running(const std::string& name) { return parent_.APIConfigSnapshot()->Paths.at(name); }

  std::chrono::nanoseconds readTimeout_ = std::chrono::seconds(10);
  common::Runtime rt_{2};
  loghub::Hub logHub_;
  FakeParent parent_;
  FakePathManager paths_;
  common::ManualClock clock_;
  common::ManualClock loopClock_;
  std::string conf_;
  Dashboard d_;
};

}  // namespace velm::dashboard::testing
