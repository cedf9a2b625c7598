// The core's services for the app shell, the dashboard and the Go Live hub.
#include <charconv>

#include "common/runtime.hpp"
#include "internal/conf/conf.hpp"
#include "internal/core/core.hpp"
#include "internal/core/path_manager.hpp"
#include "internal/defs/api_path.hpp"

namespace velm::core {

namespace {

// The part after the last ':' of "host:port"; empty when there is none.
std::string_view PortOf(std::string_view address) {
  auto colon = address.rfind(':');
  return colon == std::string_view::npos ? std::string_view{} : address.substr(colon + 1);
}

}  // namespace

std::string Core::DashboardURL() const {
  auto c = Conf();
  if (!c || !c->Dashboard) return "";
  return std::string(c->DashboardEncryption ? "https" : "http") + "://localhost:" +
         std::string(PortOf(c->DashboardAddress)) + "/";
}

bool Core::TrayEnabled() const {
  auto c = Conf();
  return c && c->Tray;
}

bool Core::DashboardWindow() const {
  auto c = Conf();
  return c && c->Dashboard && c->DashboardWindow;
}

bool Core::DashboardOpenBrowser() const {
  auto c = Conf();
  return c && c->Dashboard && c->DashboardOpenBrowser;
}

bool Core::PreventSleep() const {
  auto c = Conf();
  return c && c->PreventSleep;
}

std::string Core::AppIcon() const {
  auto c = Conf();
  return c && !c->AppIcon.empty() ? c->AppIcon : "auto";
}

common::Task<int> Core::OnlineStreams() {
  auto pm = GetPathManager();
  if (!pm) co_return 0;
  auto list = co_await pm->APIPathsList();
  if (!list) co_return 0;
  int n = 0;
  for (const auto& p : list->Items) n += p.Online ? 1 : 0;
  co_return n;
}

common::Task<common::Result<defs::APIPath>> Core::GoLivePath(std::string name) {
  auto pm = GetPathManager();
  if (!pm) co_return common::Fail("not running");
  co_return co_await pm->APIPathsGet(std::move(name));
}

int64_t Core::GoLiveSRTPort() const {
  auto c = Conf();
  if (!c || !c->SRT) return 0;
  auto port = PortOf(c->SRTAddress);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (ec != std::errc() || end != port.data() + port.size()) return 0;
  return n;
}

void Core::GoLiveSource(std::string path) {
  {
    std::lock_guard lock(conf_mutex_);
    auto prev = std::exchange(go_live_source_, path);
    if ((!prev && path.empty()) || prev == path) return;
  }
  if (auto file = FileConf(); file && file->GoLive) StartClusterApply();
}

void Core::CaptionsBurnIn(bool ok) {
  if (captions_burn_in_ok_.exchange(ok) == ok) return;
  auto f = FileConf();
  if (f && f->Captions && f->CaptionsBurnIn && f->GoLive && !f->GoLiveSource.empty() && !f->GoLiveHub) {
    StartClusterApply();
  }
}

void Core::StartClusterApply() {
  if (!runtime_) return;
  common::asio::co_spawn(runtime_->Context(), ClusterApply(), common::asio::detached);
}

}  // namespace velm::core
