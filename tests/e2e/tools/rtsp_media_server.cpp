// The media server's RTSP side alone, started from a YAML configuration:
// the authentication manager, the path manager with the configured paths,
// and the RTSP and RTSPS servers the settings ask for, assembled as the
// core assembles them. For tests with real publishers and readers until
// the server binary builds them itself.
//
//   rtsp_media_server CONF.yml
//
// Log lines go to standard error (at the configured "logLevel"); "ready"
// is printed on standard output once every server listens. Runs until
// SIGTERM or SIGINT, then closes the servers and the path manager.
// Reading "api" on standard input prints one JSON line with the RTSP
// server's connections and sessions; "kick ID" kicks a session.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "common/runtime.hpp"
#include "internal/auth/manager.hpp"
#include "internal/conf/conf.hpp"
#include "internal/core/path_manager.hpp"
#include "internal/externalcmd/cmd.hpp"
#include "internal/servers/rtsp/server.hpp"
#include "internal/servers/rtsp/server_conf.hpp"

namespace e2e_tools::rtsp_media_server {

namespace {

using namespace velm;

class StderrLog final : public logger::Writer {
 public:
  explicit StderrLog(logger::Level l) : level_(l) {}
  [[nodiscard]] bool Enabled(logger::Level level) const override { return level >= level_; }
  void LogText(logger::Level level, std::string_view text) override {
    std::lock_guard lock(mutex_);
    std::fprintf(stderr, "%s %.*s\n", std::string(logger::String(level)).c_str(), static_cast<int>(text.size()),
                 text.data());
    std::fflush(stderr);
  }

 private:
  logger::Level level_;
  std::mutex mutex_;
};

template <typename T>
T Sync(common::Runtime& rt, common::Task<T> task) {
  return common::asio::co_spawn(rt.Context(), std::move(task), common::asio::use_future).get();
}

}  // namespace

int Main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CONF.yml\n", argv[0]);
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto loaded = conf::Load(argv[1], {}, nullptr);
  if (!loaded) {
    std::fprintf(stderr, "ERR %s\n", loaded.error().String().c_str());
    return 1;
  }
  const conf::Conf& c = loaded->first;
  StderrLog log(static_cast<logger::Level>(c.LogLevel.Value));
  common::Runtime runtime(4);
  externalcmd::Pool pool(runtime);
  pool.Initialize();

  auth::Manager am;
  am.Method = c.AuthMethod;
  am.InternalUsers = c.AuthInternalUsers;
  am.HTTPAddress = c.AuthHTTPAddress;
  am.ReadTimeout = c.ReadTimeout;

  core::PathManager pm;
  pm.RTSPAddress = c.RTSPAddress;
  pm.ReadTimeout = c.ReadTimeout;
  pm.WriteTimeout = c.WriteTimeout;
  pm.WriteQueueSize = static_cast<int>(c.WriteQueueSize);
  pm.UDPMaxPayloadSize = static_cast<int>(c.UDPMaxPayloadSize);
  // Room for the RTP header, and for the SRTP tag when RTSPS may serve.
  pm.RTPMaxPayloadSize = static_cast<int>(c.UDPMaxPayloadSize) - (servers::rtsp::WantRTSPS(c) ? 22 : 12);
  pm.PathConfs = c.Paths;
  pm.Authenticate = [&am](auth::Request r) { return am.Authenticate(std::move(r)); };
  pm.Parent = &log;
  pm.Runtime = &runtime;
  pm.Initialize();

  std::vector<std::unique_ptr<servers::rtsp::Server>> servers;
  for (bool enc : {false, true}) {
    if (enc ? !servers::rtsp::WantRTSPS(c) : !servers::rtsp::WantRTSP(c)) continue;
    auto s = std::make_unique<servers::rtsp::Server>();
    servers::rtsp::ApplyConf(*s, c, enc);
    s->ExternalCmdPool = &pool;
    s->PathManager = &pm;
    s->Parent = &log;
    s->Runtime = &runtime;
    if (auto st = s->Initialize(); !st) {
      log.Log(logger::Level::Error, "%s", st.error());
      for (auto& o : servers) o->Close();
      pm.Close();
      return 1;
    }
    servers.push_back(std::move(s));
  }
  std::puts("ready");
  std::fflush(stdout);

  std::thread input([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (servers.empty()) continue;
      auto& s = *servers.front();
      if (line == "api") {
        auto conns = Sync(runtime, s.APIConnsList());
        auto sessions = Sync(runtime, s.APISessionsList());
        if (conns && sessions) {
          auto j = defs::JSON::object();
          j["conns"] = conns->MarshalJSON();
          j["sessions"] = sessions->MarshalJSON();
          std::puts(j.dump().c_str());
        } else {
          std::puts("{}");
        }
      } else if (line.starts_with("kick ")) {
        auto id = common::UUID::Parse(line.substr(5));
        auto st = id ? Sync(runtime, s.APISessionsKick(*id)) : common::Status(common::Fail("bad id"));
        std::puts(st ? "{\"kicked\":true}" : "{\"kicked\":false}");
      }
      std::fflush(stdout);
    }
  });
  input.detach();

  int sig = 0;
  sigwait(&signals, &sig);
  for (auto& s : servers) s->Close();
  pm.Close();
  pool.Close();
  return 0;
}

}  // namespace e2e_tools::rtsp_media_server
