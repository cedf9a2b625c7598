// The dashboard with a close-dialog bridge that the test drives, as the app
// window's close guard would: every line "close" on standard input posts a
// close request; every answer the page sends comes out on standard output as
// "answer <number> <action>".
//
//   dashboard_app [--address A] [--tray]
//
// The dashboard has no password, no paths and no configuration file. Prints
// "listening <address>" once it serves and ends when standard input ends.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "common/runtime.hpp"
#include "internal/appui/appui.hpp"
#include "internal/conf/conf.hpp"
#include "internal/dashboard/dashboard.hpp"
#include "internal/defs/api_sources.hpp"
#include "internal/defs/path.hpp"
#include "internal/loghub/loghub.hpp"

namespace e2e_tools::dashboard_app {

namespace {

using namespace velm;

class Parent final : public dashboard::dashboardParent {
 public:
  // Info and above: the debug dump of every exchange is not the test's
  // concern.
  bool Enabled(logger::Level level) const override { return level >= logger::Level::Info; }
  void LogText(logger::Level level, std::string_view text) override {
    if (!Enabled(level)) return;
    std::string line = std::string(logger::String(level)) + " " + std::string(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  std::shared_ptr<const conf::Conf> APIConfigSnapshot() override { return conf_; }
  common::Task<common::Status> APIConfigGlobalPatch(conf::OptionalGlobal) override { co_return common::Ok(); }
  // Nothing runs to change: only the file is edited.
  common::Task<common::Status> APIConfigPathsAdd(std::string, conf::OptionalPath, fileStep save) override {
    co_return save ? save() : common::Ok();
  }
  common::Task<common::Status> APIConfigPathsDelete(std::string, fileStep save) override {
    co_return save ? save() : common::Ok();
  }
  common::Task<common::Status> APIConfigPathsPatch(std::string, conf::OptionalPath, fileStep save) override {
    co_return save ? save() : common::Ok();
  }
  void CaptionsBurnIn(bool) override {}
  loghub::Hub& ClusterEvents() override { return hub_; }
  cluster::Node* ClusterNode() override { return nullptr; }
  common::Task<std::vector<defs::APISRTConn>> DashboardSRTConns() override {
    co_return std::vector<defs::APISRTConn>{};
  }
  dashboard::TunnelStatus DashboardTunnelStatus() override { return {}; }
  common::Task<std::vector<core::Viewer>> DashboardViewers() override { co_return std::vector<core::Viewer>{}; }
  void GoLiveSource(std::string) override {}
  std::optional<conf::VELMSession> VELMSessionSnapshot() override { return std::nullopt; }
  defs::JSON NDIStatus() override { return defs::JSON::object(); }
  common::Task<defs::JSON> NDIDetect(bool) override { co_return defs::JSON::object(); }
  common::Task<common::Result<defs::JSON>> NDITestSource() override { co_return common::Fail("terminated"); }
  loghub::Hub& NDIEvents() override { return hub_; }
  bool SoundDeskInCall() override { return false; }
  void SoundSetCallVoices(std::vector<std::string>) override {}
  defs::JSON SoundStatus() override { return defs::JSON::object(); }
  common::Task<common::Result<bool>> SoundTone(std::string) override { co_return false; }

 private:
  std::shared_ptr<const conf::Conf> conf_ = std::make_shared<conf::Conf>();
  loghub::Hub hub_;
};

class NoPaths final : public defs::APIPathManager {
 public:
  common::Task<common::Result<defs::APIPathList>> APIPathsList() override { co_return defs::APIPathList{}; }
  common::Task<common::Result<defs::APIPath>> APIPathsGet(std::string) override {
    co_return common::Fail("path not found");
  }
  common::Task<common::Result<defs::APIForwardDest>> APIForwardDestsGet(std::string, common::UUID) override {
    co_return common::Fail("path not found");
  }
  common::Task<common::Result<defs::APIForwardDestList>> APIForwardDestsList(std::string) override {
    co_return common::Fail("path not found");
  }
  common::Task<common::Result<defs::APIStaticSource>> APIStaticSourcesGet(std::string) override {
    co_return common::Fail("path not found");
  }
};

}  // namespace

int Main(int argc, char** argv) {
  std::string address = "127.0.0.1:0";
  bool tray = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--address" && i + 1 < argc) {
      address = argv[++i];
    } else if (a == "--tray") {
      tray = true;
    } else {
      std::fprintf(stderr, "usage: dashboard_app [--address A] [--tray]\n");
      return 2;
    }
  }
  common::Runtime rt(2);
  Parent parent;
  NoPaths paths;
  loghub::Hub log;
  // The program's own bridge, as the close guard would set it up.
  appui::Bridge& bridge = appui::Process();
  bridge.SetTray(tray);
  std::mutex out;
  bridge.SetHandler([&out](int64_t seq, std::string answer) {
    std::lock_guard lock(out);
    std::cout << "answer " << seq << " " << answer << std::endl;
  });
  dashboard::Dashboard d;
  d.Runtime = &rt;
  d.Version = "v0.0.0";
  d.Address = address;
  d.ReadTimeout = std::chrono::seconds(10);
  d.WriteTimeout = std::chrono::seconds(10);
  d.LogHub = &log;
  d.PathManager = &paths;
  d.Parent = &parent;
  d.AppUI = &bridge;
  if (auto st = d.Initialize(); !st) {
    std::cerr << st.error().Message() << std::endl;
    return 1;
  }
  std::cout << "listening " << d.ListenAddress() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "close") {
      bridge.RequestClose();
      std::cerr << "close requested" << std::endl;
    }
  }
  d.Close();
  return 0;
}

}  // namespace e2e_tools::dashboard_app
