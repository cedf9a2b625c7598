// The core's services for the app shell, the dashboard and the Go Live hub.
#include <array>
#include <charconv>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/runtime.hpp"
#include "internal/conf/conf.hpp"
#include "internal/core/core.hpp"
#include "internal/core/path_manager.hpp"
#include "internal/core/port_of.hpp"
#include "internal/defs/api_path.hpp"
#include "internal/defs/api_servers.hpp"
#include "internal/defs/api_sources.hpp"

namespace velm::core {

namespace {

using detail::PortOf;

// The result borrows from the component, so callers keep the shared_ptr in their coroutine frame
// while they await a list. It is null for an empty slot, which every caller here checks.
template <typename I>
I* FaceOf(const std::shared_ptr<Component>& c, I* (Component::*get)()) {
  return APIFaceOf(c.get(), get);
}

template <typename Item>
void AddViewer(std::vector<Viewer>& out, const Item& item, const char* protocol, uint64_t bytes,
               std::string user_agent) {
  out.push_back(Viewer{item.Path, protocol, item.RemoteAddr, item.Created, std::move(user_agent), bytes});
}

// The reading sessions of an RTSP(S) or WebRTC server.
template <typename Server>
common::Task<void> AddSessionReaders(std::shared_ptr<Component> c, Server* (Component::*get)(), const char* protocol,
                                     std::vector<Viewer>& out) {
  // The component is taken by value and so stays alive across the await below, even if a reload
  // empties its slot meanwhile.
  auto* srv = FaceOf(c, get);
  if (!srv) co_return;
  auto list = co_await srv->APISessionsList();
  if (!list) co_return;
  for (const auto& s : list->Items) {
    // Publishing and idle sessions are skipped; just the readers are viewers.
    if (s.State == "read") AddViewer(out, s, protocol, s.OutboundBytes, s.UserAgent);
  }
}

}  // namespace

std::string Core::DashboardURL() const {
  // One snapshot serves the whole answer, so switch, scheme and port belong to the same
  // configuration even if a reload happens in between.
  auto c = Conf();
  if (!c || !c->Dashboard) return "";
  return std::string(c->DashboardEncryption ? "https" : "http") + "://localhost:" +
         std::string(PortOf(c->DashboardAddress)) + "/";
}

bool Core::TrayEnabled() const {
  auto c = Conf();
  return c && c->Tray;
}

// The window setting counts only while the dashboard itself is on; the browser setting below
// follows the same rule.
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

// A missing configuration and an empty setting both fall back to "auto".
std::string Core::AppIcon() const {
  auto c = Conf();
  return c && !c->AppIcon.empty() ? c->AppIcon : "auto";
}

// Zero also stands for a closed core or a failed listing.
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

common::Task<common::Result<defs::APIForwardDestList>> Core::GoLiveForwardDests(std::string name) {
  auto pm = GetPathManager();
  if (!pm) co_return common::Fail("not running");
  co_return co_await pm->APIForwardDestsList(std::move(name));
}

common::Task<std::vector<defs::APISRTConn>> Core::DashboardSRTConns() {
  auto c = Get(Slot::SRT);
  auto* srv = FaceOf(c, &Component::APISRT);
  if (!srv) co_return std::vector<defs::APISRTConn>{};
  auto list = co_await srv->APIConnsList();
  if (!list) co_return std::vector<defs::APISRTConn>{};
  co_return std::move(list->Items);
}

// Asks the servers one after another, so the list is not a picture of a single instant. A server
// that is absent or fails its list adds nothing, and the others still appear.
common::Task<std::vector<Viewer>> Core::DashboardViewers() {
  std::vector<Viewer> out;
  co_await AddSessionReaders(Get(Slot::RTSP), &Component::APIRTSP, "RTSP", out);
  co_await AddSessionReaders(Get(Slot::RTSPS), &Component::APIRTSP, "RTSPS", out);
  const std::array<std::pair<Slot, const char*>, 2> rtmp = {{{Slot::RTMP, "RTMP"}, {Slot::RTMPS, "RTMPS"}}};
  for (const auto& [slot, protocol] : rtmp) {
    auto c = Get(slot);
    auto* srv = FaceOf(c, &Component::APIRTMP);
    if (!srv) continue;
    auto list = co_await srv->APIConnsList();
    if (!list) continue;
    for (const auto& conn : list->Items) {
      if (conn.State == "read") AddViewer(out, conn, protocol, conn.OutboundBytes, conn.UserAgent);
    }
  }
  {
    auto c = Get(Slot::SRT);
    if (auto* srv = FaceOf(c, &Component::APISRT)) {
      auto list = co_await srv->APIConnsList();
      if (list) {
        for (const auto& conn : list->Items) {
          // SRT keeps its byte count in the nested statistics, and the user agent is left empty.
          if (conn.State == "read") AddViewer(out, conn, "SRT", conn.Stats.BytesSent, "");
        }
      }
    }
  }
  co_await AddSessionReaders(Get(Slot::WebRTC), &Component::APIWebRTC, "WebRTC", out);
  {
    auto c = Get(Slot::HLS);
    if (auto* srv = FaceOf(c, &Component::APIHLS)) {
      auto list = co_await srv->APISessionsList();
      if (list) {
        // CDN sessions included.
        for (const auto& s : list->Items) AddViewer(out, s, "HLS", s.OutboundBytes, s.UserAgent);
      }
    }
  }
  co_return out;
}

// The insertion order is the order in the output, which a test compares as exact text.
defs::JSON Viewer::MarshalJSON() const {
  defs::JSON j = defs::JSON::object();
  j["path"] = Path;
  j["protocol"] = Protocol;
  j["remoteAddr"] = RemoteAddr;
  j["created"] = defs::TimeJSON(Created);
  j["userAgent"] = UserAgent;
  j["bytesSent"] = BytesSent;
  return j;
}

int64_t Core::GoLiveSRTPort() const {
  auto c = Conf();
  if (!c || !c->SRT) return 0;
  auto port = PortOf(c->SRTAddress);
  int64_t n = 0;
  // The whole port text must be a number: "8890" gives 8890, while an empty text or "8890x" gives
  // 0, the same answer as for SRT switched off.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (ec != std::errc() || end != port.data() + port.size()) return 0;
  return n;
}

void Core::GoLiveSource(std::string path) {
  {
    std::lock_guard lock(conf_mutex_);
    // The new value is stored before the comparison, so it is kept even when nothing is derived. A
    // first report of "" has no previous value and counts as no change; the reports "", "program",
    // "program" lead to one apply.
    auto prev = std::exchange(go_live_source_, path);
    if ((!prev && path.empty()) || prev == path) return;
  }
  if (auto file = FileConf(); file && file->GoLive) StartClusterApply();
}

void Core::CaptionsBurnIn(bool ok) {
  // The exchange stores the answer and detects a repeat in one atomic step, so two equal reports
  // can't both start an apply.
  if (captions_burn_in_ok_.exchange(ok) == ok) return;
  auto f = FileConf();
  if (f && f->Captions && f->CaptionsBurnIn && f->GoLive && !f->GoLiveSource.empty() && !f->GoLiveHub) {
    StartClusterApply();
  }
}

// Starts the apply and returns without waiting; its outcome is discarded.
void Core::StartClusterApply() {
  if (!runtime_) return;
  common::asio::co_spawn(runtime_->Context(), ClusterApply(), common::asio::detached);
}

}  // namespace velm::core
