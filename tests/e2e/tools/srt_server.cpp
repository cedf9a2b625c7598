// Runs the SRT server with a path manager, the authentication manager and
// the hook command pool, all built from a configuration file, so that tests
// can publish and read with ffmpeg, ffprobe and srt-live-transmit:
//
//   srt_server [--signals-only] CONF.yml
//
// Prints every log line ("log INF [SRT] [conn ...] ..."), then "ready PORT"
// once listening. Reads commands on standard input, one a line: "list"
// (prints "list " and the JSON of the connection list), "kick UUID" (prints
// "kick ok" or "kick " and the error). End of input, SIGINT or SIGTERM close
// the server (printing "closed") and end the program; with --signals-only
// standard input is not read (a benchmark harness gives /dev/null).
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "common/runtime.hpp"
#include "internal/alwaysavailablecheck/always_available_check.hpp"
#include "internal/auth/manager.hpp"
#include "internal/conf/conf.hpp"
#include "internal/core/path_manager.hpp"
#include "internal/externalcmd/cmd.hpp"
#include "internal/servers/srt/server.hpp"

namespace e2e_tools::srt_server {

namespace {

using namespace velm;

std::mutex out_mutex;

void Print(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::cout << line << std::endl;
}

class Log final : public logger::Writer {
 public:
  bool Enabled(logger::Level) const override { return true; }
  void LogText(logger::Level level, std::string_view text) override {
    static constexpr const char* kLevels[] = {"", "DEB", "INF", "WAR", "ERR"};
    const int l = static_cast<int>(level);
    Print(std::string("log ") + (l >= 1 && l <= 4 ? kLevels[l] : "ERR") + " " + std::string(text));
  }
};

template <typename T>
T Sync(common::Runtime& rt, common::Task<T> task) {
  return boost::asio::co_spawn(rt.Context(), std::move(task), boost::asio::use_future).get();
}

}  // namespace

int Main(int argc, char** argv) {
  const bool signals_only = argc == 3 && std::string(argv[1]) == "--signals-only";
  if (argc != 2 && !signals_only) {
    std::cerr << "usage: srt_server [--signals-only] CONF.yml\n";
    return 2;
  }
  const alwaysavailablecheck::Checks checks;
  auto loaded = conf::Load(argv[argc - 1], conf::DefaultConfNames(), nullptr, &checks);
  if (!loaded) {
    std::cerr << "ERR: " << loaded.error().String() << "\n";
    return 1;
  }
  const conf::Conf& c = loaded->first;

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  Log log;
  common::Runtime rt(2);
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
  pm.UDPMaxPayloadSize = static_cast<int>(c.UDPMaxPayloadSize);
  pm.PathConfs = c.Paths;
  pm.Authenticate = [&am](auth::Request r) { return am.Authenticate(std::move(r)); };
  pm.Parent = &log;
  pm.Runtime = &rt;
  pm.Initialize();

  servers::srt::Server s;
  s.Address = c.SRTAddress;
  s.RTSPAddress = c.RTSPAddress;
  s.ReadTimeout = c.ReadTimeout;
  s.WriteTimeout = c.WriteTimeout;
  s.UDPMaxPayloadSize = static_cast<int>(c.UDPMaxPayloadSize);
  s.UDPReadBufferSize = c.UDPReadBufferSize;
  s.RunOnConnect = c.RunOnConnect;
  s.RunOnConnectRestart = c.RunOnConnectRestart;
  s.RunOnDisconnect = c.RunOnDisconnect;
  s.PathConfs = std::make_shared<const conf::PathMap>(c.Paths);
  s.ExternalCmdPool = &pool;
  s.PathManager = &pm;
  s.Parent = &log;
  s.Runtime = &rt;
  if (auto st = s.Initialize(); !st) {
    Print("ERR " + st.error().String());
    pm.Close();
    return 1;
  }
  Print("ready " + std::to_string(s.Port()));

  // Standard input and the signals both end the program.
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  auto request_stop = [&] {
    std::lock_guard lock(m);
    stop = true;
    cv.notify_all();
  };
  std::thread([set, &request_stop]() mutable {
    int sig = 0;
    sigwait(&set, &sig);
    request_stop();
  }).detach();
  if (!signals_only) std::thread([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "list") {
        auto l = Sync(rt, s.APIConnsList());
        Print(l ? "list " + l->MarshalJSON().dump() : "list " + l.error().String());
      } else if (line.starts_with("kick ")) {
        auto id = common::UUID::Parse(line.substr(5));
        if (!id) {
          Print("kick " + id.error().String());
          continue;
        }
        auto st = Sync(rt, s.APIConnsKick(*id));
        Print(st ? "kick ok" : "kick " + st.error().String());
      }
    }
    request_stop();
  }).detach();
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return stop; });
  }
  s.Close();
  pm.Close();
  pool.Close();
  Print("closed");
  std::_Exit(0);  // the input thread may still wait on standard input
}

}  // namespace e2e_tools::srt_server
