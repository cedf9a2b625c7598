// Helpers of the control API tests: an owner that applies writes to a
// configuration loaded from YAML (as the core does, without reloading), an
// authentication manager with one user, a log that counts lines, and curl.
#pragma once

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/runtime.hpp"
#include "internal/api/api.hpp"
#include "internal/conf/conf.hpp"
#include "internal/conf/conf_codec.hpp"
#include "internal/forward/manager.hpp"
#include "internal/staticsources/handler.hpp"
#include "tests/support/log_lines.hpp"
#include "tests/support/shell.hpp"

namespace velm::api::testing {

using Lines = testsupport::LogLines;

// The owner: applies each write to a clone of its configuration and
// validates it, like the core; records what it was asked. With `hold` a
// write waits until its task is cancelled (then "context canceled").
class FakeParent final : public apiParent {
 public:
  // Replaced as a whole, not edited: a snapshot that a caller holds keeps its old values after a
  // later write.
  std::shared_ptr<const conf::Conf> conf;
  Lines* log = nullptr;
  std::atomic<bool> hold{false};
  // With hold: the write counts as taken by the owner before it waits.
  std::atomic<bool> holdTaken{false};

  bool Enabled(logger::Level) const override { return true; }
  // Enabled lets each level through, so log must be set before the API logs anything;
  // Harness::Start does that ahead of Initialize.
  void LogText(logger::Level level, std::string_view text) override { log->LogText(level, text); }
  std::shared_ptr<const conf::Conf> APIConfigSnapshot() override {
    std::lock_guard lock(mu_);
    return conf;
  }

  // The five write calls work alike: they note the call as text for TakeCall, wrap the change in a
  // function on a Conf, and leave the rest to apply. The wrapper captures its arguments by value,
  // since it is moved into another coroutine.
  common::Task<common::Status> APIConfigGlobalPatch(conf::OptionalGlobal patch, Taken taken) override {
    const std::string call = "global " + conf::jsonwrapper::Dump(patch.MarshalJSON());
    std::function<common::Status(conf::Conf&)> fn = [patch](conf::Conf& c) { return c.PatchGlobal(patch); };
    co_return co_await apply(call, std::move(fn), std::move(taken));
  }
  common::Task<common::Status> APIConfigPathDefaultsPatch(conf::OptionalPath patch, Taken taken) override {
    const std::string call = "defaults " + conf::jsonwrapper::Dump(patch.MarshalJSON());
    std::function<common::Status(conf::Conf&)> fn = [patch](conf::Conf& c) { return c.PatchPathDefaults(patch); };
    co_return co_await apply(call, std::move(fn), std::move(taken));
  }
  common::Task<common::Status> APIConfigPathsAdd(std::string name, conf::OptionalPath entry, Taken taken) override {
    const std::string call = "add " + name + " " + conf::jsonwrapper::Dump(entry.MarshalJSON());
    std::function<common::Status(conf::Conf&)> fn = [name, entry](conf::Conf& c) { return c.AddPath(name, entry); };
    co_return co_await apply(call, std::move(fn), std::move(taken));
  }
  common::Task<common::Status> APIConfigPathsDelete(std::string name, Taken taken) override {
    const std::string call = "delete " + name;
    std::function<common::Status(conf::Conf&)> fn = [name](conf::Conf& c) { return c.RemovePath(name); };
    co_return co_await apply(call, std::move(fn), std::move(taken));
  }
  common::Task<common::Status> APIConfigPathsPatch(std::string name, conf::OptionalPath patch, Taken taken) override {
    const std::string call = "patch " + name + " " + conf::jsonwrapper::Dump(patch.MarshalJSON());
    std::function<common::Status(conf::Conf&)> fn = [name, patch](conf::Conf& c) { return c.PatchPath(name, patch); };
    co_return co_await apply(call, std::move(fn), std::move(taken));
  }
  common::Task<common::Status> APIConfigPathsReplace(std::string name, conf::OptionalPath entry, Taken taken) override {
    const std::string call = "replace " + name + " " + conf::jsonwrapper::Dump(entry.MarshalJSON());
    std::function<common::Status(conf::Conf&)> fn = [name, entry](conf::Conf& c) { return c.ReplacePath(name, entry); };
    co_return co_await apply(call, std::move(fn), std::move(taken));
  }

  // The last call, "" when none came since the previous Take.
  std::string TakeCall() {
    std::lock_guard lock(mu_);
    return std::exchange(call_, "");
  }
  // Blocks the calling thread until a held write is about to wait, or for 20 seconds. A timeout is
  // not reported, and held_ is not reset, so after the first held write later calls return at
  // once.
  void WaitHeld() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return held_; });
  }
  void WaitWithdrawn() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return withdrawn_; });
  }

 private:
  // Records the call before anything can fail or wait, so TakeCall shows refused and held writes
  // too. With hold the configuration stays as it is, whatever the answer.
  common::Task<common::Status> apply(std::string call, std::function<common::Status(conf::Conf&)> fn, Taken taken) {
    {
      std::lock_guard lock(mu_);
      call_ = call;
    }
    if (hold) {
      // Marking the change as taken before the wait turns the answer to a later cancellation from
      // an error into success.
      if (holdTaken && taken) taken->Set();
      // Nothing sets this local signal, so the wait ends by cancellation alone. The catch lets
      // control go on to set withdrawn_ if the cancellation arrives as an exception.
      common::Signal never;
      {
        std::lock_guard lock(mu_);
        held_ = true;
      }
      cv_.notify_all();
      try {
        co_await never.Wait();
      } catch (const std::exception&) {
      }
      {
        std::lock_guard lock(mu_);
        withdrawn_ = true;
      }
      cv_.notify_all();
      // Once taken, a change is answered whatever happens to its requester.
      if (taken && taken->IsSet()) co_return common::Ok();
      co_return common::Fail("context canceled");
    }
    // Held from clone to swap, so two writes cannot both start from the same configuration and
    // lose one of the changes. No co_await happens under it.
    std::lock_guard lock(mu_);
    auto next = std::make_shared<conf::Conf>(conf->Clone());
    // The change and Validate work on the clone; if one fails, conf still points at the former
    // configuration.
    if (auto st = fn(*next); !st) co_return st;
    if (auto st = next->Validate(nullptr); !st) co_return st;
    conf = std::move(next);
    co_return common::Ok();
  }

  // Guards conf, call_, held_ and withdrawn_; hold and holdTaken are atomics and are read without
  // it.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string call_;
  bool held_ = false;
  bool withdrawn_ = false;
};

class FakeAuth final : public apiAuthManager {
 public:
  std::atomic<int> refreshes{0};
  common::Task<auth::Result> Authenticate(auth::Request req) override {
    const auth::Credentials none;
    const auth::Credentials& c = req.Credentials ? *req.Credentials : none;
    // Tested first, so a request for another action fails even with the right password. Empty
    // credentials then fail with the error's second field set to true, which wrong ones do not
    // set, so a caller can tell the two apart.
    if (req.Action != conf::AuthAction("api")) co_return tl::unexpected(auth::Error{common::Error("wrong action")});
    if (c.User.empty() && c.Pass.empty() && c.Token.empty()) {
      co_return tl::unexpected(auth::Error{common::Error("authentication failed"), true});
    }
    if (c.User == "u" && c.Pass == "p") co_return std::string("u");
    co_return tl::unexpected(auth::Error{common::Error("wrong password")});
  }
  void RefreshJWTJWKS() override { refreshes++; }
};

using testsupport::Curl;
using testsupport::Reply;

// FakeAuth does not read this text, so the password given here is not the one requests must send.
// The paths include two names that differ by case alone, one with a slash, a regular expression
// and entries without options.
inline const char* kTestConf = R"(
authInternalUsers:
- user: u
  pass: userpass1
  ips: []
  permissions:
  - action: api
dashboardPass: dashsecret
pathDefaults:
  srtReadPassphrase: readsecret12
paths:
  cam:
    publishKey: pubsecret
  Cam:
  live/program:
  ~^re.*$:
)";

// Order of use: construct, set Configure if needed, Start, then URL. The API is declared after the
// runtime, parent and auth it points to, so it is destroyed before them.
class Harness {
 public:
  std::string dir;
  common::Runtime rt{2};
  Lines log;
  FakeParent parent;
  FakeAuth auth;
  std::unique_ptr<API> api;

  Harness() {
    // mkdtemp writes the chosen name over the X letters, so the template must be a writable array.
    char tmpl[] = "/tmp/api_test_XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~Harness() {
    // api is null when Start was not called or stopped early. It is closed while the runtime still
    // runs.
    if (api) api->Close();
    rt.Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Loads the YAML text (extra appended to the test configuration).
  void Start(const std::string& yaml = kTestConf) {
    const std::string file = dir + "/velmlive.yml";
    // The temporary stream is destroyed at the end of the statement, so the text is flushed and
    // the file closed before Load opens it.
    std::ofstream(file) << yaml;
    auto loaded = conf::Load(file, {}, nullptr);
    // A failed ASSERT returns from Start alone and the caller goes on; after this one api is still
    // null.
    ASSERT_TRUE(loaded) << loaded.error().Message();
    parent.conf = std::make_shared<conf::Conf>(std::move(loaded->first));
    parent.log = &log;
    api = std::make_unique<API>();
    api->Runtime = &rt;
    api->Version = "v9.8.7";
    api->Started =
        common::LocalTime{std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000500)), 0};
    // Port 0 lets the system pick a free port; URL asks the API for the real one afterwards.
    api->Address = "127.0.0.1:0";
    api->ReadTimeout = std::chrono::seconds(10);
    api->WriteTimeout = std::chrono::seconds(10);
    api->AuthManager = &auth;
    api->Parent = &parent;
    api->AuthErrorDelay = std::chrono::nanoseconds(0);
    // Runs after the settings above, so a test can override them, and before Initialize.
    Configure(*api);
    auto st = api->Initialize();
    ASSERT_TRUE(st) << st.error().Message();
  }
  // Sets more fields before Initialize.
  std::function<void(API&)> Configure = [](API&) {};

  std::string URL() const { return "http://" + api->ListenAddress(); }
};

}  // namespace velm::api::testing

namespace velm::api::testing {

// An RTSP server with a fixed set of sessions; a kick removes one.
class FakeRTSP final : public defs::APIRTSPServer {
 public:
  std::mutex mu;
  std::vector<defs::APIRTSPSession> sessions;
  bool closing = false;

  defs::APIResult<defs::APIRTSPConn> APIConnsGet(common::UUID) override {
    co_return common::Fail(defs::ErrConnectionNotFound);
  }
  defs::APIResult<defs::APIRTSPConnsList> APIConnsList() override { co_return defs::APIRTSPConnsList{}; }
  defs::APIResult<defs::APIRTSPSession> APISessionsGet(common::UUID id) override {
    std::lock_guard lock(mu);
    for (const auto& s : sessions) {
      if (s.ID == id) co_return s;
    }
    co_return common::Fail(defs::ErrSessionNotFound);
  }
  // Returns right after the erase, which invalidates the iterator. A second kick of the same id
  // gets the not-found error.
  common::Task<common::Status> APISessionsKick(common::UUID id) override {
    std::lock_guard lock(mu);
    for (auto it = sessions.begin(); it != sessions.end(); ++it) {
      if (it->ID == id) {
        sessions.erase(it);
        co_return common::Ok();
      }
    }
    co_return common::Fail(defs::ErrSessionNotFound);
  }
  defs::APIResult<defs::APIRTSPSessionList> APISessionsList() override {
    if (closing) co_return common::Fail("terminated");
    std::lock_guard lock(mu);
    defs::APIRTSPSessionList l;
    l.Items = sessions;
    co_return l;
  }
};

// The forward and static source calls compare with the name cam in the code and do not look at
// paths, so adding an entry to paths changes the path calls alone. For cam the two get calls
// report the missing item instead of an unknown path.
class FakePathManager final : public defs::APIPathManager {
 public:
  std::vector<defs::APIPath> paths;

  common::Task<common::Result<defs::APIForwardDest>> APIForwardDestsGet(std::string path, common::UUID) override {
    if (path != "cam") co_return common::Fail(conf::ErrPathNotFound);
    co_return common::Fail(forward::ErrDestNotFound);
  }
  common::Task<common::Result<defs::APIForwardDestList>> APIForwardDestsList(std::string path) override {
    if (path != "cam") co_return common::Fail(conf::ErrPathNotFound);
    co_return defs::APIForwardDestList{};
  }
  common::Task<common::Result<defs::APIPath>> APIPathsGet(std::string name) override {
    for (const auto& p : paths) {
      if (p.Name == name) co_return p;
    }
    co_return common::Fail(conf::ErrPathNotFound);
  }
  common::Task<common::Result<defs::APIPathList>> APIPathsList() override {
    defs::APIPathList l;
    l.Items = paths;
    co_return l;
  }
  common::Task<common::Result<defs::APIStaticSource>> APIStaticSourcesGet(std::string name) override {
    if (name != "cam") co_return common::Fail(conf::ErrPathNotFound);
    co_return common::Fail(staticsources::ErrNoStaticSource);
  }
};

}  // namespace velm::api::testing
