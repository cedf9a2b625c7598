// The RTMP and RTMPS servers over a path manager, configured from a YAML
// file as the server is (paths, authentication, the "rtmp*" keys, the
// time-outs).
//
//   rtmp_serve conf.yml
//
// Prints {"rtmp": port, "rtmps": port} (0 for an instance that is off) once
// listening, writes the log lines to standard error, then reads commands
// from standard input, one a line, answering each with one JSON line:
//   list          the connections of both servers ({"items": [...]})
//   kick <uuid>   {"error": ""} or {"error": "<text>"}
// End of input closes the servers and the process.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/runtime.hpp"
#include "internal/auth/manager.hpp"
#include "internal/conf/conf.hpp"
#include "internal/core/path_manager.hpp"
#include "internal/defs/json.hpp"
#include <nlohmann/json.hpp>
#include "internal/externalcmd/cmd.hpp"
#include "internal/servers/rtmp/server.hpp"

namespace e2e_tools::rtmp_serve {

using namespace velm;

namespace {

class StderrLog final : public logger::Writer {
 public:
  [[nodiscard]] bool Enabled(logger::Level) const override { return true; }
  void LogText(logger::Level, std::string_view text) override {
    std::lock_guard lock(mutex_);
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
  }

 private:
  std::mutex mutex_;
};

template <typename T>
T Sync(common::Runtime& rt, common::Task<T> t) {
  return boost::asio::co_spawn(rt.MakeStrand(), std::move(t), boost::asio::use_future).get();
}

}  // namespace

int Main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: rtmp_serve conf.yml\n", stderr);
    return 2;
  }
  auto loaded = conf::Load(argv[1], {}, nullptr);
  if (!loaded) {
    std::fprintf(stderr, "ERR: %s\n", loaded.error().String().c_str());
    return 1;
  }
  const conf::Conf& c = loaded->first;

  common::Runtime rt(4);
  StderrLog log;
  externalcmd::Pool pool(rt);

  auth::Manager am;
  am.Method = c.AuthMethod;
  am.InternalUsers = c.AuthInternalUsers;
  am.ReadTimeout = c.ReadTimeout;

  core::PathManager pm;
  pm.RTSPAddress = c.RTSPAddress;
  pm.ReadTimeout = c.ReadTimeout;
  pm.WriteTimeout = c.WriteTimeout;
  pm.WriteQueueSize = static_cast<int>(c.WriteQueueSize);
  pm.PathConfs = c.Paths;
  pm.Authenticate = [&am](auth::Request r) { return am.Authenticate(std::move(r)); };
  pm.Parent = &log;
  pm.Runtime = &rt;
  pm.Initialize();

  const std::string enc = c.RTMPEncryption.String();
  std::unique_ptr<servers::rtmp::Server> servers[2];
  for (int i = 0; i < 2; ++i) {
    const bool encrypted = i == 1;
    if (!c.RTMP) continue;
    if (encrypted ? enc == "no" : enc == "strict") continue;
    auto s = std::make_unique<servers::rtmp::Server>(rt);
    s->Address = encrypted ? c.RTMPSAddress : c.RTMPAddress;
    s->DumpPackets = c.DumpPackets;
    s->ReadTimeout = c.ReadTimeout;
    s->WriteTimeout = c.WriteTimeout;
    s->Encryption = encrypted;
    s->ServerCert = c.RTMPServerCert;
    s->ServerKey = c.RTMPServerKey;
    s->RTSPAddress = c.RTSPAddress;
    s->TrustedProxies = c.RTMPTrustedProxies;
    s->RunOnConnect = c.RunOnConnect;
    s->RunOnConnectRestart = c.RunOnConnectRestart;
    s->RunOnDisconnect = c.RunOnDisconnect;
    s->ExternalCmdPool = &pool;
    s->PathManager = &pm;
    s->Parent = &log;
    if (auto st = s->Initialize(); !st) {
      std::fprintf(stderr, "ERR: %s\n", st.error().String().c_str());
      pm.Close();
      return 1;
    }
    servers[i] = std::move(s);
  }
  std::printf("{\"rtmp\": %d, \"rtmps\": %d}\n", servers[0] ? servers[0]->Port() : 0,
              servers[1] ? servers[1]->Port() : 0);
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
    defs::JSON out = defs::JSON::object();
    if (line == "list") {
      out["items"] = defs::JSON::array();
      for (auto& s : servers) {
        if (!s) continue;
        auto list = Sync(rt, s->APIConnsList());
        if (!list) continue;
        for (const auto& item : list->Items) out["items"].push_back(item.MarshalJSON());
      }
    } else if (line.rfind("kick ", 0) == 0) {
      auto id = common::UUID::Parse(line.substr(5));
      std::string err = "connection not found";
      if (id) {
        for (auto& s : servers) {
          if (!s) continue;
          auto st = s->Kick(*id);
          if (st) {
            err.clear();
            break;
          }
        }
      }
      out["error"] = err;
    } else {
      out["error"] = "unknown command";
    }
    std::printf("%s\n", out.dump().c_str());
    std::fflush(stdout);
  }
  for (auto& s : servers) {
    if (s) s->Close();
  }
  pm.Close();
  pool.Close();
  return 0;
}

}  // namespace e2e_tools::rtmp_serve
