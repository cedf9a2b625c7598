// The Media over QUIC sessions and the RTSP server on one path manager,
// started from a YAML configuration, so that tests publish with one protocol
// and read with the other:
//
//   moq_server CONF.yml
//
// The sessions listen natively on "moqQUICAddress" with a self-signed
// certificate of their own. Log lines go to standard error; once both listen,
// "ready MOQPORT FINGERPRINT" goes to standard output. Reading "list" on
// standard input prints the JSON of the sessions. Runs until SIGTERM or
// SIGINT, then closes the servers and the path manager.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/runtime.hpp"
#include "internal/auth/manager.hpp"
#include "internal/conf/conf.hpp"
#include "internal/core/path_manager.hpp"
#include "internal/externalcmd/cmd.hpp"
#include "internal/protocols/tls/tls.hpp"
#include "internal/servers/moq/listener.hpp"
#include "internal/servers/rtsp/server.hpp"
#include "internal/servers/rtsp/server_conf.hpp"

namespace e2e_tools::moq_server {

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
  pm.RTPMaxPayloadSize = static_cast<int>(c.UDPMaxPayloadSize) - 12;
  pm.PathConfs = c.Paths;
  pm.Authenticate = [&am](auth::Request r) { return am.Authenticate(std::move(r)); };
  pm.Parent = &log;
  pm.Runtime = &runtime;
  pm.Initialize();

  servers::rtsp::Server rtsp;
  servers::rtsp::ApplyConf(rtsp, c, false);
  rtsp.ExternalCmdPool = &pool;
  rtsp.PathManager = &pm;
  rtsp.Parent = &log;
  rtsp.Runtime = &runtime;
  if (auto st = rtsp.Initialize(); !st) {
    log.Log(logger::Level::Error, "%s", st.error());
    pm.Close();
    return 1;
  }

  const uint8_t serial[] = {0x01};
  auto pem = protocols::tls::MakeSelfSigned(std::chrono::hours(24), serial);
  auto cert = pem ? protocols::tls::Certificate::FromPEM(pem->Cert, pem->Key)
                  : common::Result<std::shared_ptr<const protocols::tls::Certificate>>(common::Fail(pem.error()));
  if (!cert) {
    log.Log(logger::Level::Error, "%s", cert.error());
    rtsp.Close();
    pm.Close();
    return 1;
  }
  servers::moq::Listener moq;
  moq.Address = c.MoQQUICAddress;
  moq.Certificate = *cert;
  moq.PathManager = &pm;
  moq.Parent = &log;
  moq.Runtime = &runtime;
  if (auto st = moq.Initialize(); !st) {
    log.Log(logger::Level::Error, "%s", st.error());
    rtsp.Close();
    pm.Close();
    return 1;
  }
  std::printf("ready %d %s\n", moq.Port(), (*cert)->LeafFingerprint().c_str());
  std::fflush(stdout);

  std::thread input([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "list") {
        auto j = defs::JSON::array();
        for (const auto& s : moq.Sessions()) j.push_back(s.MarshalJSON());
        std::puts(j.dump().c_str());
        std::fflush(stdout);
      }
    }
  });
  input.detach();

  int sig = 0;
  sigwait(&signals, &sig);
  moq.Close();
  rtsp.Close();
  pm.Close();
  pool.Close();
  return 0;
}

}  // namespace e2e_tools::moq_server
