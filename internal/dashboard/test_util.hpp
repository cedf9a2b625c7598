// Helpers of the dashboard tests: an owner with a configuration of the
// test's choice and a log that collects lines, and a raw HTTP client.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/blocking.hpp"
#include "common/runtime.hpp"
#include "common/sync.hpp"
#include "internal/conf/conf.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"
#include "internal/dashboard/dashboard.hpp"
#include "internal/defs/api_sources.hpp"
#include "internal/defs/path.hpp"
#include "internal/loghub/loghub.hpp"
#include "tests/support/log_lines.hpp"

namespace velm::dashboard::testing {

class FakeParent final : public dashboardParent {
 public:
  std::shared_ptr<const conf::Conf> conf;
  testsupport::LogLines* log = nullptr;
  std::vector<core::Viewer> viewers;
  std::vector<defs::APISRTConn> srt_conns;
  loghub::Hub cluster_events;
  loghub::Hub ndi_events;

  bool Enabled(logger::Level) const override { return true; }
  void LogText(logger::Level level, std::string_view text) override {
    if (log != nullptr) log->LogText(level, text);
  }
  std::shared_ptr<const conf::Conf> APIConfigSnapshot() override {
    std::lock_guard lock(conf_mu_);
    return conf;
  }
  // Puts `c` in force while the dashboard's loops may be reading it.
  void SetConf(std::shared_ptr<const conf::Conf> c) {
    std::lock_guard lock(conf_mu_);
    conf = std::move(c);
  }
  // When set, path and global changes are applied to `conf` as the core
  // does: on a clone that is then validated.
  bool apply = false;
  // The global patches taken, as JSON texts, and the answer to give them.
  std::vector<std::string> global_patches;
  common::Status global_answer = common::Ok();
  common::Task<common::Status> APIConfigGlobalPatch(conf::OptionalGlobal patch) override {
    global_patches.push_back(conf::jsonwrapper::Dump(patch.MarshalJSON()));
    if (!global_answer) co_return global_answer;
    co_return change([&](conf::Conf& c) { return c.PatchGlobal(patch); });
  }
  // Runs, once a global patch is taken and before it is answered, on a
  // thread outside the pool: what the core's reload does meanwhile (close
  // the dashboard that asked, say).
  std::function<void()> reload;
  common::Task<common::Status> APIConfigGlobalPatchTaken(conf::OptionalGlobal patch,
                                                         std::shared_ptr<common::Signal> taken,
                                                         fileStep save) override {
    taken->Set();
    if (reload) co_await common::OffPool(reload);
    co_return co_await saved(co_await APIConfigGlobalPatch(std::move(patch)), save);
  }
  common::Task<common::Status> APIConfigPathsAdd(std::string name, conf::OptionalPath entry, fileStep save) override {
    co_return co_await saved(change([&](conf::Conf& c) { return c.AddPath(name, entry); }), save);
  }
  common::Task<common::Status> APIConfigPathsDelete(std::string, fileStep save) override {
    co_return co_await saved(common::Ok(), save);
  }
  common::Task<common::Status> APIConfigPathsPatch(std::string name, conf::OptionalPath patch, fileStep save) override {
    co_return co_await saved(change([&](conf::Conf& c) { return c.PatchPath(name, patch); }), save);
  }
  void CaptionsBurnIn(bool) override {}
  loghub::Hub& ClusterEvents() override { return cluster_events; }
  cluster::Node* ClusterNode() override { return nullptr; }
  common::Task<std::vector<defs::APISRTConn>> DashboardSRTConns() override { co_return srt_conns; }
  TunnelStatus DashboardTunnelStatus() override { return {}; }
  common::Task<std::vector<core::Viewer>> DashboardViewers() override { co_return viewers; }
  void GoLiveSource(std::string) override {}
  std::optional<conf::VELMSession> VELMSessionSnapshot() override { return std::nullopt; }
  defs::JSON NDIStatus() override { return defs::JSON::object(); }
  common::Task<defs::JSON> NDIDetect(bool) override { co_return defs::JSON::object(); }
  // The answer of the NDI test: without an NDI manager, "terminated".
  common::Result<defs::JSON> ndi_test = common::Fail("terminated");
  common::Task<common::Result<defs::JSON>> NDITestSource() override { co_return ndi_test; }
  loghub::Hub& NDIEvents() override { return ndi_events; }
  bool SoundDeskInCall() override { return false; }
  void SoundSetCallVoices(std::vector<std::string>) override {}
  defs::JSON SoundStatus() override { return defs::JSON::object(); }
  common::Task<common::Result<bool>> SoundTone(std::string) override { co_return false; }

 private:
  // The file step as the core runs it: after a change that went through,
  // on a thread of its own.
  static common::Task<common::Status> saved(common::Status st, fileStep save) {
    if (st && save) st = co_await common::OffPool(std::move(save));
    co_return st;
  }
  common::Status change(const std::function<common::Status(conf::Conf&)>& fn) {
    if (!apply) return common::Ok();
    std::lock_guard lock(conf_mu_);
    auto next = std::make_shared<conf::Conf>(conf->Clone());
    common::Status st = fn(*next);
    if (st) st = next->Validate(nullptr);
    if (st) conf = std::move(next);
    return st;
  }
  std::mutex conf_mu_;
};

// A path manager with a fixed list, or a failure.
class FakePathManager final : public defs::APIPathManager {
 public:
  defs::APIPathList list;
  std::string fail;

  common::Task<common::Result<defs::APIPathList>> APIPathsList() override {
    if (!fail.empty()) co_return common::Fail(fail);
    co_return list;
  }
  common::Task<common::Result<defs::APIPath>> APIPathsGet(std::string) override {
    co_return common::Fail("path not found");
  }
  common::Task<common::Result<defs::APIForwardDest>> APIForwardDestsGet(std::string, common::UUID) override {
    co_return common::Fail("not found");
  }
  common::Task<common::Result<defs::APIForwardDestList>> APIForwardDestsList(std::string) override {
    co_return common::Fail("not found");
  }
  common::Task<common::Result<defs::APIStaticSource>> APIStaticSourcesGet(std::string) override {
    co_return common::Fail("not found");
  }
};

// A self-updater that answers what the test says.
class FakeUpdater final : public updateControl {
 public:
  std::string state = R"({"enabled":true,"current":"1.0.0","latest":"1.1.0"})";
  std::string latest = "1.1.0";
  common::Status check = common::Ok();
  common::Status install = common::Ok();
  std::string StateJSON() override { return state; }
  std::string Latest() override { return latest; }
  common::Task<common::Status> Check() override { co_return check; }
  common::Task<common::Status> Install() override { co_return install; }
};

// One HTTP answer.
struct Reply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;

  [[nodiscard]] std::string Header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  [[nodiscard]] nlohmann::json JSON() const { return nlohmann::json::parse(body, nullptr, false); }
};

// Sends one request over a new connection ("Connection: close") to the
// "ip:port" address and reads the answer.
inline Reply Fetch(const std::string& address, const std::string& method, const std::string& target,
                   const std::vector<std::string>& headers = {}, const std::string& body = "") {
  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ip::tcp::socket sock(ioc);
  const size_t colon = address.rfind(':');
  sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(address.substr(colon + 1)))});
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  asio::write(sock, asio::buffer(req));
  std::string out;
  boost::system::error_code ec;
  asio::read(sock, asio::dynamic_buffer(out), ec);
  Reply r;
  const size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.body = out.substr(end + 4);
  std::string_view head(out.data(), end);
  size_t line_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, line_end);
  if (status_line.size() >= 12) r.status = std::stoi(std::string(status_line.substr(9, 3)));
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const size_t c = line.find(": ");
    if (c == std::string_view::npos) continue;
    std::string name(line.substr(0, c));
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    r.headers.emplace(name, std::string(line.substr(c + 2)));
  }
  return r;
}

}  // namespace velm::dashboard::testing
