// Helpers of the WebRTC server's tests (included by *_test.cpp files only).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/blocking.hpp"
#include "common/runtime.hpp"
#include "internal/auth/manager.hpp"
#include "internal/conf/path.hpp"
#include "internal/core/path_manager.hpp"
#include "internal/servers/webrtc/server.hpp"
#include "internal/stream/test_support.hpp"
#include "rtsplib/description/session.hpp"

namespace velm::servers::webrtc::testing {

// Blocks the calling thread until the task has finished on rt, which lets a test read as a row of
// plain calls. Call it from the test's own thread, not from a coroutine on rt.
template <typename T>
T Sync(common::Runtime& rt, common::Task<T> task) {
  return common::RunBlocking(rt, std::move(task));
}

// A publisher with no connection behind it: Close() has nothing to end, and it logs nothing.
class Publisher final : public defs::Publisher {
 public:
  [[nodiscard]] defs::APIPathSource APISourceDescribe() const override { return {.Type = "rtspSession", .ID = "p"}; }
  void Close() override {}
  [[nodiscard]] bool Enabled(logger::Level) const override { return false; }
  void LogText(logger::Level, std::string_view) override {}
};

// A path manager with the paths "cam", "empty" and "sec" (which asks for
// the credentials user:pass), and a server on loopback ports of the
// system's choice. Start() initializes the server.
class Fixture {
 public:
  Fixture() {
    conf::PathMap confs;
    for (const char* n : {"cam", "empty", "sec"}) {
      conf::Path p = conf::Path::WithDefaults();
      p.Name = n;
      confs[n] = p;
    }
    pm.PathConfs = std::move(confs);
    // "cam" and "empty" let everybody in with no user name. On "sec" a wrong or missing login
    // fails, and the error carries the request's own EnableAskCredentials flag along.
    pm.Authenticate = [](auth::Request r) -> common::Task<auth::Result> {
      if (r.Path != "sec") co_return std::string();
      if (r.Credentials && r.Credentials->User == "user" && r.Credentials->Pass == "pass") {
        co_return std::string("user");
      }
      co_return tl::unexpected(auth::Error{common::Error("authentication failed"), r.EnableAskCredentials});
    };
    pm.Parent = &log;
    pm.Runtime = &rt;
    pm.Initialize();
    // Port 0 keeps tests that run side by side from colliding.
    server.Address = "127.0.0.1:0";
    server.LocalUDPAddress = "127.0.0.1:0";
    server.IPsFromInterfaces = false;
    server.AdditionalHosts = {"127.0.0.1"};
    server.AllowOrigins = {"*"};
    server.PathManager = &pm;
    server.Parent = &log;
    server.Runtime = &rt;
  }
  // The server goes first, because its ending sessions still remove their readers and publishers
  // from paths of pm. A test may have closed the server already; a second Close() does no harm.
  ~Fixture() {
    server.Close();
    pm.Close();
  }

  [[nodiscard]] common::Status Start() { return server.Initialize(); }
  [[nodiscard]] std::string Base() const { return "http://" + server.HTTPListenAddress(); }

  // Puts the fixture's single publisher on a path, where it stays until the path manager closes.
  common::Result<defs::PathAddPublisherRes> Publish(const std::string& name,
                                                    std::shared_ptr<rivelka::description::Session> desc) {
    defs::PathAddPublisherReq req;
    req.Author = &publisher;
    req.Desc = std::move(desc);
    req.AccessRequest.Name = name;
    req.AccessRequest.Publish = true;
    req.AccessRequest.Proto = "rtsp";
    return Sync(rt, pm.AddPublisher(std::move(req)));
  }

  // Members are destroyed in reverse order, so the runtime and the log, which pm and server point
  // to, must be declared before them.
  common::Runtime rt{4};
  stream::testing::LogCapture log;
  core::PathManager pm;
  Server server;
  Publisher publisher;
};

}  // namespace velm::servers::webrtc::testing
