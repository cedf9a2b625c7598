#include "internal/core/path_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>

#include <boost/asio/use_future.hpp>

#include "common/blocking.hpp"
#include "common/clock.hpp"
#include "common/runtime.hpp"
#include "common/test_util.hpp"
#include "internal/core/external_hooks.hpp"
#include "internal/core/path_clients.hpp"
#include "internal/core/path_conf.hpp"
#include "internal/core/test_util.hpp"
#include "internal/defs/record_json.hpp"
#include "internal/protocols/mpegts/mpegts_test_util.hpp"
#include "internal/stream/stream.hpp"
#include "internal/stream/test_support.hpp"
#include "medialib/formats/mpegts/writer.hpp"
#include "rtsplib/format/g711.hpp"
#include "rtsplib/format/g722.hpp"
#include "rtsplib/format/mpeg4_audio.hpp"

namespace velm::core {
namespace {

namespace fmt = rivelka::format;
using rivelka::description::Media;
using rivelka::description::Session;
using stream::testing::LogCapture;

using test_util::Sync;

template <typename T>
std::string Err(const common::Result<T>& r) {
  return common::testing::ErrorOf(r);
}

std::shared_ptr<Session> Desc(std::shared_ptr<fmt::Format> f, std::string type = "audio") {
  auto m = std::make_shared<Media>();
  m->Type = std::move(type);
  m->Formats.push_back(std::move(f));
  auto d = std::make_shared<Session>();
  d->Medias.push_back(m);
  return d;
}

using test_util::G711Desc;

class FakePublisher final : public defs::Publisher {
 public:
  explicit FakePublisher(std::string id) : id_(std::move(id)) {}
  [[nodiscard]] defs::APIPathSource APISourceDescribe() const override { return {.Type = "rtspSession", .ID = id_}; }
  void Close() override { closed = true; }
  [[nodiscard]] bool Enabled(logger::Level) const override { return true; }
  void LogText(logger::Level, std::string_view text) override {
    std::lock_guard lock(mutex_);
    lines.push_back(std::string(text));
  }
  std::atomic<bool> closed{false};
  std::vector<std::string> lines;

 private:
  std::string id_;
  std::mutex mutex_;
};

class FakeReader final : public defs::Reader {
 public:
  explicit FakeReader(std::string id, std::string type = "rtspSession") : id_(std::move(id)), type_(std::move(type)) {}
  [[nodiscard]] defs::APIPathReader APIReaderDescribe() const override { return {.Type = type_, .ID = id_}; }
  void Close() override { closed = true; }
  [[nodiscard]] bool Enabled(logger::Level) const override { return false; }
  void LogText(logger::Level, std::string_view) override {}
  std::atomic<bool> closed{false};

 private:
  std::string id_;
  std::string type_;
};

// Hooks that note what the path starts and stops.
class FakeHooks final : public PathHooks {
 public:
  HookCloser OnInit(const HookParams&) override { return Note("init"); }
  OnDemandCloser OnDemand(const HookParams& p) override {
    Add("demand " + p.Query);
    return [this](const std::string& reason) { Add("undemand " + reason); };
  }
  HookCloser OnAvailable(const HookParams&) override { return Note("available"); }
  HookCloser OnOnline(const HookParams& p) override { return Note("online " + (p.Desc ? p.Desc->ID : "")); }
  void RunOnce(const std::string& cmd, const defs::Environment& env, logger::Writer&) override {
    std::string e = "once " + cmd;
    for (const char* k : {"RLX_PATH", "RLX_SEGMENT_PATH", "RLX_SEGMENT_DURATION"}) {
      if (auto it = env.find(k); it != env.end()) e += " " + it->second;
    }
    Add(e);
  }
  void Add(const std::string& e) {
    std::lock_guard lock(mutex_);
    events_.push_back(e);
    changed_.notify_all();
  }

  std::vector<std::string> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Waits until an event has been noted.
  bool WaitFor(const std::string& e) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return std::find(events_.begin(), events_.end(), e) != events_.end(); });
  }

 private:
  HookCloser Note(const std::string& what) {
    Add(what);
    return [this, what] { Add("end " + what); };
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// Stands between a static-source handler and its path and notes the
// reports that go on to the path.
class ReportNotes final : public staticsources::Parent {
 public:
  ReportNotes(staticsources::Parent* path, FakeHooks& notes) : path_(path), notes_(notes) {}
  [[nodiscard]] bool Enabled(logger::Level level) const override { return path_->Enabled(level); }
  void LogText(logger::Level level, std::string_view text) override { path_->LogText(level, text); }
  common::Task<common::Result<defs::PathSourceStaticSetReadyRes>> StaticSourceHandlerSetReady(
      defs::PathSourceStaticSetReadyReq req) override {
    co_return co_await path_->StaticSourceHandlerSetReady(std::move(req));
  }
  common::Task<void> StaticSourceHandlerSetNotReady() override {
    notes_.Add("to path: not ready");
    co_await path_->StaticSourceHandlerSetNotReady();
  }

 private:
  staticsources::Parent* path_;
  FakeHooks& notes_;
};

// A client of the static-source handler, by the name of its path: "mute"
// never reports a stream; "flaky" reports one, then waits for the gate,
// deaf to the stop, and reports its loss (like a reading thread whose read
// fails while the path stops it); any other reports one and waits to be
// stopped.
class FakeClient final : public staticsources::Source {
 public:
  FakeClient(staticsources::Handler* handler, FakeHooks& notes, common::Signal& gate)
      : handler_(handler), notes_(notes), gate_(gate), name_(handler->Conf->Name) {
    if (name_ == "flaky") {
      reports_ = std::make_unique<ReportNotes>(handler->Parent, notes);
      handler->Parent = reports_.get();
    }
  }
  [[nodiscard]] defs::APIPathSource APISourceDescribe() const override { return {.Type = "rtspSource", .ID = ""}; }
  [[nodiscard]] defs::StaticSourceInfo Info() const override { return {}; }
  [[nodiscard]] bool Enabled(logger::Level level) const override { return handler_->Enabled(level); }
  void LogText(logger::Level level, std::string_view text) override {
    handler_->LogText(level, "[RTSP source] " + std::string(text));
  }
  common::Task<common::Error> Run(defs::StaticSourceRunParams params) override {
    notes_.Add("run " + params.ResolvedSource);
    common::Signal never;
    if (name_ == "mute") {
      co_await never.Wait();  // until stopped
      co_return common::Error("ended");
    }
    // Built apart: g++ 12 destroys aggregates made inside a co_await wrongly.
    defs::PathSourceStaticSetReadyReq req;
    req.Desc = G711Desc();
    auto ready = co_await handler_->SetReady(std::move(req));
    notes_.Add(ready ? "ready" : "refused " + Err(ready));
    if (name_ == "flaky") {
      co_await common::asio::this_coro::reset_cancellation_state(common::asio::disable_cancellation());
      co_await gate_.Wait();
      co_await handler_->SetNotReady();
      notes_.Add("not ready returned");
      co_return common::Error("ended");
    }
    co_await never.Wait();  // until stopped
    co_return common::Error("ended");
  }

 private:
  staticsources::Handler* handler_;
  FakeHooks& notes_;
  common::Signal& gate_;
  std::string name_;
  std::unique_ptr<ReportNotes> reports_;
};

struct FakeClients {
  explicit FakeClients(FakeHooks& notes) {
    table[staticsources::Kind::RTSP] = [this, &notes](const staticsources::SourceParams& p) {
      return std::unique_ptr<staticsources::Source>(new FakeClient(p.Parent, notes, gate));
    };
  }
  common::Signal gate;
  staticsources::SourceFactories table;
};

// Hooks whose runOnAvailable closer runs a function of the test, in the
// path's task.
class UnavailableHook final : public PathHooks {
 public:
  std::function<void()> OnUnavailable = [] {};
  HookCloser OnInit(const HookParams&) override { return [] {}; }
  OnDemandCloser OnDemand(const HookParams&) override { return [](const std::string&) {}; }
  HookCloser OnAvailable(const HookParams&) override { return [this] { OnUnavailable(); }; }
  HookCloser OnOnline(const HookParams&) override { return [] {}; }
  void RunOnce(const std::string&, const defs::Environment&, logger::Writer&) override {}
};

// A forward destination that notes its runs and their ends.
class FakeDest final : public forward::Dest {
 public:
  FakeDest(FakeHooks& notes, std::string url) : notes_(notes), url_(std::move(url)) {}
  [[nodiscard]] defs::ForwardDestInfo Info() const override { return {}; }
  common::Task<common::Error> Run() override {
    notes_.Add("forward " + url_);
    common::Signal never;
    try {
      co_await never.Wait();  // until stopped
    } catch (...) {
    }
    notes_.Add("end forward " + url_);
    co_return common::Error("ended");
  }

 private:
  FakeHooks& notes_;
  std::string url_;
};

// Counts recordings that are open.
class FakeRecorders {
 public:
  RecorderFactory Factory() {
    return [this](RecorderParams p) -> common::Result<std::unique_ptr<Recorder>> {
      EXPECT_NE(p.Stream, nullptr);
      ++open;
      ++made;
      return std::unique_ptr<Recorder>(new Rec(*this));
    };
  }
  std::atomic<int> open{0};
  std::atomic<int> made{0};

 private:
  struct Rec final : Recorder {
    explicit Rec(FakeRecorders& o) : owner(o) {}
    common::Task<void> Close() override {
      --owner.open;
      co_return;
    }
    FakeRecorders& owner;
  };
};

conf::Path Entry(std::string name) {
  conf::Path p = conf::Path::WithDefaults();
  p.Name = name;
  if (name.starts_with("~")) p.Regexp = *conf::PathRegexp::Compile(name.substr(1));
  return p;
}

defs::PathAccessRequest Access(std::string name, bool publish = false) {
  defs::PathAccessRequest a;
  a.Name = std::move(name);
  a.Publish = publish;
  a.Proto = "rtsp";
  return a;
}

// A path manager on a runtime, with a log.
class Fixture {
 public:
  explicit Fixture(conf::PathMap confs, common::Clock* clock = nullptr) {
    pm.PathConfs = std::move(confs);
    pm.Parent = &log;
    pm.Runtime = &rt;
    pm.Clock = clock;
  }
  ~Fixture() { pm.Close(); }

  common::Result<defs::PathAddPublisherRes> Publish(FakePublisher& p, const std::string& name,
                                                    std::shared_ptr<Session> desc = G711Desc(),
                                                    std::shared_ptr<const conf::Path> compare = nullptr) {
    return Sync(rt, pm.AddPublisher({.Author = &p,
                                     .Desc = std::move(desc),
                                     .ConfToCompare = std::move(compare),
                                     .AccessRequest = Access(name, true)}));
  }
  void Unpublish(FakePublisher& p, const defs::PathAddPublisherRes& res) {
    Sync(rt, res.Path->RemovePublisher({.Author = &p}));
  }
  common::Result<defs::PathAddReaderRes> Read(FakeReader& r, const std::string& name) {
    return Sync(rt, pm.AddReader({.Author = &r, .AccessRequest = Access(name)}));
  }
  void Unread(FakeReader& r, const defs::PathAddReaderRes& res) { Sync(rt, res.Path->RemoveReader({.Author = &r})); }
  std::vector<std::string> Listed() {
    auto list = Sync(rt, pm.APIPathsList());
    std::vector<std::string> names;
    for (auto& p : list->Items) names.push_back(p.Name);
    return names;
  }

  common::Runtime rt{2};
  LogCapture log;
  PathManager pm;
};

TEST(PathConf, CanBeUpdated) {
  struct Case {
    const char* what;
    std::function<void(conf::Path&)> change;
    bool in_place;
  };
  const std::vector<Case> cases = {
      {"recordPath", [](conf::Path& p) { p.RecordPath = "/tmp/x/%path"; }, true},
      {"label", [](conf::Path& p) { p.Label = "studio"; }, true},
      {"record", [](conf::Path& p) { p.Record = true; }, true},
      {"source", [](conf::Path& p) { p.Source = "rtsp://127.0.0.1:8554/x"; }, false},
      {"maxReaders", [](conf::Path& p) { p.MaxReaders = 3; }, false},
      {"overridePublisher", [](conf::Path& p) { p.OverridePublisher = false; }, false},
      {"runOnReady", [](conf::Path& p) { p.RunOnDemand = "true"; }, false},
      {"alwaysAvailable", [](conf::Path& p) { p.AlwaysAvailable = true; }, true},
      {"alwaysAvailableFile", [](conf::Path& p) { p.AlwaysAvailableFile = "/tmp/slate.mp4"; }, true},
      {"ndiSlate", [](conf::Path& p) { p.NDISlate = "/tmp/slate.png"; }, true},
  };
  for (const auto& c : cases) {
    conf::Path prev = Entry("cam");
    conf::Path next = prev;
    c.change(next);
    EXPECT_EQ(PathConfCanBeUpdated(prev, next), c.in_place) << c.what;
  }
}

// The refusals and successes of publishers and readers.
TEST(PathManager, PublishersAndReaders) {
  conf::PathMap confs;
  confs["cam"] = Entry("cam");
  confs["one"] = Entry("one");
  confs["one"].MaxReaders = 1;
  confs["solo"] = Entry("solo");
  confs["solo"].OverridePublisher = false;
  confs["pull"] = Entry("pull");
  confs["pull"].Source = "rtsp://127.0.0.1:1/x";
  confs["redir"] = Entry("redir");
  confs["redir"].Source = "redirect";
  confs["redir"].SourceRedirect = "rtsp://127.0.0.1:8554/other";
  FakePublisher p1("p1");
  FakePublisher p2("p2");
  FakeReader r1("r1");
  FakeReader r2("r2");
  FakePublisher p3("p3");
  FakePublisher p4("p4");
  FakeReader r3("r3");
  Fixture f(confs);
  f.pm.Initialize();


  // Nothing to read yet.
  auto none = f.Read(r1, "cam");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(defs::ErrPathNoStreamAvailable));
  EXPECT_EQ(Err(none), "no stream is available on path 'cam'");
  EXPECT_EQ(Err(f.Read(r1, "nope")), "path 'nope' is not configured");

  EXPECT_EQ(Err(f.Publish(p1, "pull")), "can't publish to path 'pull' since 'source' is not 'publisher'");
  auto redirect = Sync(f.rt, f.pm.Describe({.Author = &f.log, .AccessRequest = Access("redir")}));
  ASSERT_TRUE(redirect) << Err(redirect);
  EXPECT_EQ(redirect->Redirect, "rtsp://127.0.0.1:8554/other");
  EXPECT_TRUE(Sync(f.rt, f.pm.AddReader({.Author = &r1, .AccessRequest = Access("redir")}))
                  .error()
                  .Is(defs::ErrPathNoStreamAvailable));

  // One publisher; a second one without override is refused.
  auto pub = f.Publish(p1, "solo");
  ASSERT_TRUE(pub) << Err(pub);
  EXPECT_EQ(Err(f.Publish(p2, "solo")), "someone is already publishing to path 'solo'");
  EXPECT_EQ(p1.lines, std::vector<std::string>{"is publishing to path 'solo'"});
  EXPECT_NE(f.log.WaitFor("[path solo] stream is available and online, 1 track (G711)"), "");

  // maxReaders, a registered reader asking again is not counted twice.
  auto one = f.Publish(p2, "one");
  ASSERT_TRUE(one) << Err(one);
  auto read1 = f.Read(r1, "one");
  ASSERT_TRUE(read1) << Err(read1);
  EXPECT_EQ(read1->Stream, Sync(f.rt, f.pm.Describe({.Author = &f.log, .AccessRequest = Access("one")}))->Stream);
  EXPECT_TRUE(f.Read(r1, "one"));
  EXPECT_EQ(Err(f.Read(r2, "one")), "maximum reader count reached");
  f.Unread(r1, *read1);
  EXPECT_TRUE(f.Read(r2, "one"));

  // Override: the first publisher is closed with its readers, its later
  // leave changes nothing.
  auto first = f.Publish(p3, "cam");
  ASSERT_TRUE(first) << Err(first);
  ASSERT_TRUE(f.Read(r3, "cam"));
  auto second = f.Publish(p4, "cam");
  ASSERT_TRUE(second) << Err(second);
  EXPECT_TRUE(p3.closed);
  EXPECT_TRUE(r3.closed);
  EXPECT_NE(f.log.WaitFor("[path cam] closing existing publisher"), "");
  f.Unpublish(p3, *first);
  auto api = Sync(f.rt, f.pm.APIPathsGet("cam"));
  ASSERT_TRUE(api);
  EXPECT_TRUE(api->Available);
  EXPECT_EQ(api->Source->ID, "p4");
  f.Unpublish(p4, *second);
  EXPECT_FALSE(Sync(f.rt, f.pm.APIPathsGet("cam"))->Available);
  EXPECT_EQ(Err(Sync(f.rt, f.pm.APIPathsGet("zzz"))), "path not found");

  EXPECT_EQ(f.Listed(), (std::vector<std::string>{"cam", "one", "pull", "redir", "solo"}));
}

// The list of paths answers from each path's listing while its task has
// nothing to serve: after every request returns, the list shows what the
// path itself answers, never the state before the request.
TEST(PathManager, ListShowsEveryChangeOnceItsRequestReturns) {
  conf::PathMap confs;
  confs["cam"] = Entry("cam");
  confs["idle"] = Entry("idle");
  FakePublisher p1("p1");
  FakePublisher p2("p2");
  FakeReader r1("r1");
  FakeReader r2("r2", "webRTCSession");
  Fixture f(confs);
  f.pm.Initialize();
  std::optional<defs::PathAddPublisherRes> pub1;
  std::optional<defs::PathAddPublisherRes> pub2;
  std::optional<defs::PathAddReaderRes> read1;
  std::optional<defs::PathAddReaderRes> read2;
  const auto text = [](const defs::APIPath& p) {
    std::string out;
    defs::fields::AppendJSON(out, p);
    return out;
  };
  struct Step {
    std::string what;
    std::function<void()> act;
    bool available;
    std::string source;
    size_t readers;
  };
  const std::vector<Step> steps = {
      {"nothing yet", [] {}, false, "", 0},
      {"a publisher", [&] { pub1 = *f.Publish(p1, "cam"); }, true, "p1", 0},
      {"a reader", [&] { read1 = *f.Read(r1, "cam"); }, true, "p1", 1},
      {"another reader", [&] { read2 = *f.Read(r2, "cam"); }, true, "p1", 2},
      {"one reader left", [&] { f.Unread(r1, *read1); }, true, "p1", 1},
      {"a publisher in its place", [&] { pub2 = *f.Publish(p2, "cam"); }, true, "p2", 0},
      {"the first publisher leaves", [&] { f.Unpublish(p1, *pub1); }, true, "p2", 0},
      {"no publisher", [&] { f.Unpublish(p2, *pub2); }, false, "", 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    // Twice: the second list follows a request that the first may have
    // made of the path's task.
    for (int i = 0; i < 2; ++i) {
      auto list = Sync(f.rt, f.pm.APIPathsList());
      ASSERT_TRUE(list) << Err(list);
      ASSERT_EQ(list->Items.size(), 2U);
      const defs::APIPath& cam = list->Items[0];
      ASSERT_EQ(cam.Name, "cam");
      EXPECT_EQ(cam.Available, step.available);
      EXPECT_EQ(cam.Source ? cam.Source->ID : "", step.source);
      EXPECT_EQ(cam.Readers.size(), step.readers);
      auto own = Sync(f.rt, f.pm.APIPathsGet("cam"));
      ASSERT_TRUE(own) << Err(own);
      EXPECT_EQ(text(cam), text(*own));
      EXPECT_EQ(list->Items[1].Name, "idle");
    }
  }
}

// Hooks whose online hook holds the path's task until the test lets it go.
class HoldingHooks final : public PathHooks {
 public:
  HookCloser OnInit(const HookParams&) override {
    return [] {};
  }
  OnDemandCloser OnDemand(const HookParams&) override {
    return [](const std::string&) {};
  }
  HookCloser OnAvailable(const HookParams&) override {
    return [] {};
  }
  HookCloser OnOnline(const HookParams& p) override {
    std::unique_lock lock(mutex_);
    held = dynamic_cast<Path*>(p.Logger);
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    return [] {};
  }
  void RunOnce(const std::string&, const defs::Environment&, logger::Writer&) override {}

  // Waits until the hook holds a path's task; that path.
  Path* WaitHeld() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return held != nullptr; });
    return held;
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Path* held = nullptr;
  bool released_ = false;
};

// While the path's task serves a request, its listing gives nothing: the
// list then waits for the path's own answer, which comes after the request.
TEST(PathManager, ListingWaitsForTheRequestBeingServed) {
  conf::PathMap confs;
  confs["cam"] = Entry("cam");
  FakePublisher p1("p1");
  HoldingHooks hooks;
  Fixture f(confs);
  f.pm.Hooks = &hooks;
  f.pm.Initialize();
  ASSERT_EQ(f.Listed(), std::vector<std::string>{"cam"});
  std::thread publisher([&] { ASSERT_TRUE(f.Publish(p1, "cam")); });
  Path* path = hooks.WaitHeld();
  EXPECT_FALSE(path->APIPathsListed().has_value());
  hooks.Release();
  publisher.join();
  auto list = Sync(f.rt, f.pm.APIPathsList());
  ASSERT_TRUE(list) << Err(list);
  ASSERT_EQ(list->Items.size(), 1U);
  EXPECT_TRUE(list->Items[0].Online);
  ASSERT_TRUE(list->Items[0].Source);
  EXPECT_EQ(list->Items[0].Source->ID, "p1");
}

// A listed record keeps its version while only its counters may change, and
// gets another one with the path's state.
TEST(PathManager, ListedVersionFollowsTheState) {
  conf::PathMap confs;
  confs["cam"] = Entry("cam");
  FakePublisher p("p");
  FakeReader r("r");
  Fixture f(confs);
  f.pm.Initialize();
  // The path's task publishes its listing once it went idle after a change;
  // until then the list asks the path, whose own answer has no version.
  auto version = [&] {
    uint64_t v = 0;
    EXPECT_TRUE(common::testing::Eventually([&] {
      auto list = Sync(f.rt, f.pm.APIPathsList());
      EXPECT_TRUE(list) << Err(list);
      v = list && list->Items.size() == 1 ? list->Items[0].Version : 0;
      return v != 0;
    }));
    return v;
  };
  const uint64_t idle = version();
  EXPECT_EQ(version(), idle);
  auto pub = f.Publish(p, "cam");
  ASSERT_TRUE(pub) << Err(pub);
  const uint64_t online = version();
  EXPECT_NE(online, idle);
  EXPECT_EQ(version(), online);
  auto read = f.Read(r, "cam");
  ASSERT_TRUE(read) << Err(read);
  const uint64_t reading = version();
  EXPECT_NE(reading, online);
  EXPECT_EQ(version(), reading);
  f.Unread(r, *read);
  f.Unpublish(p, *pub);
}

// A publisher whose tracks the stream cannot carry leaves the path without
// stream, and the next publisher is taken.
TEST(PathManager, SubStreamFailure) {
  conf::PathMap confs;
  confs["cam"] = Entry("cam");
  FakePublisher bad("bad");
  FakePublisher good("good");
  Fixture f(confs);
  f.pm.Initialize();
  EXPECT_EQ(Err(f.Publish(bad, "cam", Desc(std::make_shared<fmt::G722>()))),
            "RTP encoder not available for format *format.G722");
  auto api = Sync(f.rt, f.pm.APIPathsGet("cam"));
  EXPECT_FALSE(api->Available);
  EXPECT_FALSE(api->Source.has_value());
  auto res = f.Publish(good, "cam");
  ASSERT_TRUE(res) << Err(res);
  EXPECT_EQ(Sync(f.rt, f.pm.APIPathsGet("cam"))->Source->ID, "good");
  f.Unpublish(good, *res);
}

// A name served by an expression gets its own path with the groups, closed
// once idle.
TEST(PathManager, ExpressionPathsAndIdleClose) {
  conf::PathMap confs;
  confs["~^cam(\\d+)$"] = Entry("~^cam(\\d+)$");
  FakePublisher p("p");
  FakeReader r("r");
  Fixture f(confs);
  f.pm.Initialize();
  EXPECT_TRUE(f.Listed().empty());

  auto res = f.Publish(p, "cam7");
  ASSERT_TRUE(res) << Err(res);
  EXPECT_EQ(res->Path->Name(), "cam7");
  auto env = res->Path->ExternalCmdEnv();
  EXPECT_EQ(env["G1"], "7");
  EXPECT_EQ(env["RLX_PATH"], "cam7");
  EXPECT_FALSE(env.contains("G0"));
  EXPECT_EQ(f.Listed(), std::vector<std::string>{"cam7"});

  // A reader with nothing to read leaves no path behind.
  EXPECT_TRUE(f.Read(r, "cam8").error().Is(defs::ErrPathNoStreamAvailable));

  f.Unpublish(p, *res);
  // The idle path is closed: "destroyed" is its last line.
  EXPECT_NE(f.log.WaitFor("[path cam7] destroyed: terminated"), "");
  EXPECT_NE(f.log.WaitFor("[path cam8] destroyed: terminated"), "");
  EXPECT_TRUE(f.Listed().empty());
}

// Reloads: settings that a path takes in place keep it and its publisher;
// others re-create it; a publisher whose settings changed meanwhile is refused.
TEST(PathManager, Reload) {
  conf::PathMap confs;
  confs["a"] = Entry("a");
  confs["b"] = Entry("b");
  FakePublisher pa("pa");
  FakePublisher pb("pb");
  FakePublisher again("again");
  Fixture f(confs);
  f.pm.Initialize();
  auto ra = f.Publish(pa, "a");
  auto rb = f.Publish(pb, "b");
  ASSERT_TRUE(ra && rb);

  auto found = Sync(f.rt, f.pm.FindPathConf({.Author = &f.log, .AccessRequest = Access("a", true)}));
  ASSERT_TRUE(found) << Err(found);

  conf::PathMap next = confs;
  next["a"].RecordPath = "/tmp/elsewhere/%path";
  next["b"].Source = "rtsp://127.0.0.1:1/b";
  f.pm.ReloadPathConfs(next);
  EXPECT_NE(f.log.WaitFor("[path b] destroyed"), "");
  EXPECT_TRUE(pb.closed);
  // The new settings reached path a, which kept its publisher.
  for (int i = 0; i < 1000 && ra->Path->SafeConf()->RecordPath != "/tmp/elsewhere/%path"; ++i) {
    std::this_thread::yield();
    Sync(f.rt, f.pm.APIPathsGet("a"));
  }
  EXPECT_EQ(ra->Path->SafeConf()->RecordPath, "/tmp/elsewhere/%path");
  EXPECT_FALSE(pa.closed);
  EXPECT_EQ(Sync(f.rt, f.pm.APIPathsGet("a"))->Source->ID, "pa");
  EXPECT_EQ(f.Listed(), (std::vector<std::string>{"a", "b"}));

  EXPECT_EQ(Err(f.Publish(again, "a", G711Desc(), found->Conf)), "configuration has changed");
  f.Unpublish(pa, *ra);
}

// Forwarding runs while the path has a stream, follows reloads in place and
// is listed through the manager.
TEST(PathManager, Forwarding) {
  conf::PathMap confs;
  confs["cam"] = Entry("cam");
  confs["cam"].Forward = {conf::ForwardDest{.Dest = "rtsp://127.0.0.1:1/$RLX_PATH"}};
  FakePublisher p("p");
  FakeHooks notes;
  forward::DestFactories dests;
  dests["rtsp"] = [&](const forward::DestParams& d) { return std::make_unique<FakeDest>(notes, d.Dest); };
  Fixture f(confs);
  f.pm.ForwardDestFactories = &dests;
  f.pm.Initialize();

  auto list = Sync(f.rt, f.pm.APIForwardDestsList("cam"));
  ASSERT_TRUE(list) << Err(list);
  ASSERT_EQ(list->Items.size(), 1u);
  EXPECT_EQ(list->Items[0].State, "idle");
  EXPECT_EQ(Err(Sync(f.rt, f.pm.APIForwardDestsList("nope"))), "path not found");

  auto pub = f.Publish(p, "cam");
  ASSERT_TRUE(pub) << Err(pub);
  EXPECT_TRUE(notes.WaitFor("forward rtsp://127.0.0.1:1/cam"));
  const auto first = list->Items[0].ID;
  auto got = Sync(f.rt, f.pm.APIForwardDestsGet("cam", first));
  ASSERT_TRUE(got) << Err(got);
  EXPECT_EQ(got->State, "forwarding");
  EXPECT_EQ(Err(Sync(f.rt, f.pm.APIForwardDestsGet("cam", common::UUID::New()))), "forward destination not found");

  // A changed destination is replaced in place; the publisher stays.
  conf::PathMap next = confs;
  next["cam"].Forward = {conf::ForwardDest{.Dest = "rtsp://127.0.0.1:2/$RLX_PATH"}};
  f.pm.ReloadPathConfs(next);
  EXPECT_TRUE(notes.WaitFor("end forward rtsp://127.0.0.1:1/cam"));
  EXPECT_TRUE(notes.WaitFor("forward rtsp://127.0.0.1:2/cam"));
  EXPECT_FALSE(p.closed);
  EXPECT_EQ(Err(Sync(f.rt, f.pm.APIForwardDestsGet("cam", first))), "forward destination not found");

  f.Unpublish(p, *pub);
  EXPECT_TRUE(notes.WaitFor("end forward rtsp://127.0.0.1:2/cam"));
}

// An H.264 track in MPEG-TS, a few access units.
common::Bytes H264TS() {
  namespace ts = pelkora::mpegts;
  namespace t = protocols::mpegts::testing;
  common::BytesWriter sink;
  ts::Writer w;
  w.W = &sink;
  auto track = std::make_shared<ts::Track>();
  track->Codec = std::make_shared<ts::codecs::H264>();
  w.Tracks = {track};
  EXPECT_TRUE(w.Initialize());
  for (int i = 0; i < 5; ++i) {
    const common::ByteView au[] = {t::kSPS, t::kPPS, t::kIDR};
    EXPECT_TRUE(w.WriteH264(*track, 3000 * i, 3000 * i, au));
  }
  return sink.Buffer;
}

int FreeUDPPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// The client tables hold every client of the server; a path pulls MPEG-TS
// over UDP on demand through them.
TEST(PathManager, MPEGTSSource) {
  common::Runtime rt{2};
  PathClients clients(rt);
  for (auto kind : {staticsources::Kind::MPEGTS, staticsources::Kind::RTMP, staticsources::Kind::HLS,
                    staticsources::Kind::SRT}) {
    EXPECT_TRUE(clients.Sources.contains(kind)) << static_cast<int>(kind);
  }
  EXPECT_TRUE(clients.Dests.contains("rtmp"));
  EXPECT_TRUE(clients.Dests.contains("srt"));

  const auto& sources = clients.Sources;
  const int port = FreeUDPPort();
  conf::PathMap confs;
  confs["ts"] = Entry("ts");
  confs["ts"].Source = "udp+mpegts://127.0.0.1:" + std::to_string(port);
  confs["ts"].SourceOnDemand = true;
  FakeReader r("r");
  Fixture f(confs);
  f.pm.StaticSourceFactories = &sources;
  f.pm.ReadTimeout = std::chrono::seconds(10);
  f.pm.Initialize();

  std::atomic<bool> stop{false};
  std::thread sender([port, &stop, data = H264TS()] {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Until the reader is served: what is sent before the source listens is lost.
    for (int round = 0; round < 2000 && !stop; ++round) {
      for (size_t i = 0; i < data.size(); i += 1316) {
        (void)sendto(fd, data.data() + i, std::min<size_t>(1316, data.size() - i), 0,
                     reinterpret_cast<sockaddr*>(&to), sizeof(to));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // paces the peer: a sender streams in real time
    }
    close(fd);
  });
  auto got = f.Read(r, "ts");
  stop = true;
  sender.join();
  ASSERT_TRUE(got) << Err(got);
  ASSERT_EQ(got->Stream->OrigDesc->Medias.size(), 1u);
  EXPECT_EQ(got->Stream->OrigDesc->Medias[0]->Formats[0]->Codec(), "H264");
  auto item = Sync(f.rt, f.pm.APIStaticSourcesGet("ts"));
  ASSERT_TRUE(item) << Err(item);
  EXPECT_EQ(item->Type, "mpegtsSource");
  EXPECT_EQ(item->State, "running");
  EXPECT_EQ(Sync(f.rt, f.pm.APIPathsGet("ts"))->Source->Type, "mpegtsSource");

  // The path ends while the source's reading thread runs.
  f.pm.Close();
  EXPECT_EQ(f.log.Count("[path ts] [MPEG-TS source] stopped: path is closing"), 1u);
  EXPECT_TRUE(r.closed);
}

// The runOnDemand publisher: started by a reader, which is served when the
// publisher arrives; stopped after the close delay; a start that takes too
// long fails the held requests.
TEST(PathManager, OnDemandPublisher) {
  conf::PathMap confs;
  confs["od"] = Entry("od");
  confs["od"].RunOnDemand = "publish-something";
  FakePublisher p("p");
  FakeReader r1("r1");
  FakeReader r2("r2");
  common::ManualClock clock;
  FakeHooks hooks;
  Fixture f(confs, &clock);
  f.pm.Hooks = &hooks;
  f.pm.Initialize();

  auto held = std::async(std::launch::async, [&] {
    return Sync(f.rt, f.pm.AddReader({.Author = &r1, .AccessRequest = Access("od")}));
  });
  ASSERT_TRUE(hooks.WaitFor("demand "));
  ASSERT_EQ(clock.AwaitArmed(1), 1u);  // the ready timer
  auto pub = f.Publish(p, "od");
  ASSERT_TRUE(pub) << Err(pub);
  auto got = held.get();
  ASSERT_TRUE(got) << Err(got);
  EXPECT_EQ(got->Stream, Sync(f.rt, f.pm.Describe({.Author = &f.log, .AccessRequest = Access("od")}))->Stream);

  // The last reader leaves: the command is stopped after the close delay,
  // unless a reader comes back meanwhile.
  f.Unread(r1, *got);
  ASSERT_EQ(clock.AwaitArmed(1), 1u);
  EXPECT_EQ(clock.Advance(std::chrono::seconds(9)), 0u);
  auto back = f.Read(r2, "od");
  ASSERT_TRUE(back);
  EXPECT_EQ(clock.Advance(std::chrono::seconds(5)), 0u);  // stopped: never fires
  f.Unread(r2, *back);
  ASSERT_EQ(clock.AwaitArmed(1), 1u);
  EXPECT_EQ(clock.Advance(std::chrono::seconds(10)), 1u);
  ASSERT_TRUE(hooks.WaitFor("undemand not needed by anyone"));
  f.Unpublish(p, *pub);

  // Nobody publishes in time.
  auto late = std::async(std::launch::async, [&] {
    return Sync(f.rt, f.pm.AddReader({.Author = &r1, .AccessRequest = Access("od")}));
  });
  ASSERT_EQ(clock.AwaitArmed(1), 1u);
  EXPECT_EQ(clock.Advance(std::chrono::seconds(10)), 1u);
  EXPECT_EQ(Err(late.get()), "source of path 'od' has timed out");
  ASSERT_TRUE(hooks.WaitFor("undemand timed out"));
}

// An on-demand static source goes through the same states, through the
// static-source handler and a fake client.
TEST(PathManager, OnDemandStaticSource) {
  conf::PathMap confs;
  confs["pull"] = Entry("pull");
  confs["pull"].Source = "rtsp://127.0.0.1:1/x?$RLX_QUERY";
  confs["pull"].SourceOnDemand = true;
  FakeReader r("r");
  common::ManualClock clock;
  FakeHooks notes;
  FakeClients clients(notes);
  Fixture f(confs, &clock);
  f.pm.StaticSourceFactories = &clients.table;
  f.pm.Initialize();

  auto idle = Sync(f.rt, f.pm.APIStaticSourcesGet("pull"));
  ASSERT_TRUE(idle) << Err(idle);
  EXPECT_EQ(idle->State, "idle");
  EXPECT_EQ(idle->Type, "rtspSource");

  auto access = Access("pull");
  access.Query = "a=1";
  auto got = Sync(f.rt, f.pm.AddReader({.Author = &r, .AccessRequest = access}));
  ASSERT_TRUE(got) << Err(got);
  EXPECT_TRUE(notes.WaitFor("run rtsp://127.0.0.1:1/x?a=1"));
  EXPECT_FALSE(f.log.WaitFor("[path pull] [RTSP source] started on demand").empty());
  EXPECT_EQ(Sync(f.rt, f.pm.APIPathsGet("pull"))->Source->Type, "rtspSource");
  EXPECT_EQ(Sync(f.rt, f.pm.APIStaticSourcesGet("pull"))->State, "running");

  f.Unread(r, *got);
  ASSERT_EQ(clock.AwaitArmed(1), 1u);
  EXPECT_EQ(clock.Advance(std::chrono::seconds(10)), 1u);
  EXPECT_FALSE(f.log.WaitFor("stopped: not needed by anyone").empty());
  EXPECT_FALSE(Sync(f.rt, f.pm.APIPathsGet("pull"))->Available);
  EXPECT_EQ(Sync(f.rt, f.pm.APIStaticSourcesGet("pull"))->State, "idle");
}

// A source that does not become ready in time fails the held reader. A
// source that reports the loss of its stream while the path is closing it
// (the close delay has passed; the path is still making itself unavailable)
// is answered although the path then waits for the client's end: the path
// does not hang.
TEST(PathManager, OnDemandStaticSourceTimeoutAndStop) {
  conf::PathMap confs;
  for (const char* name : {"mute", "flaky"}) {
    confs[name] = Entry(name);
    confs[name].Source = std::string("rtsp://127.0.0.1:1/") + name;
    confs[name].SourceOnDemand = true;
  }
  FakeReader r("r");
  common::ManualClock clock;
  FakeHooks notes;
  FakeClients clients(notes);
  UnavailableHook hooks;
  Fixture f(confs, &clock);
  f.pm.StaticSourceFactories = &clients.table;
  f.pm.Hooks = &hooks;
  f.pm.Initialize();

  auto held = std::async(std::launch::async, [&] { return f.Read(r, "mute"); });
  ASSERT_TRUE(notes.WaitFor("run rtsp://127.0.0.1:1/mute"));
  ASSERT_EQ(clock.AwaitArmed(1), 1u);
  EXPECT_EQ(clock.Advance(std::chrono::seconds(10)), 1u);
  EXPECT_EQ(Err(held.get()), "source of path 'mute' has timed out");
  EXPECT_FALSE(f.log.WaitFor("[path mute] [RTSP source] stopped: timed out").empty());

  auto got = f.Read(r, "flaky");
  ASSERT_TRUE(got) << Err(got);
  f.Unread(r, *got);
  hooks.OnUnavailable = [&] {
    clients.gate.Set();
    // The report has passed the handler, which is not stopped yet.
    EXPECT_TRUE(notes.WaitFor("to path: not ready"));
  };
  ASSERT_EQ(clock.AwaitArmed(1), 1u);
  EXPECT_EQ(clock.Advance(std::chrono::seconds(10)), 1u);
  EXPECT_TRUE(notes.WaitFor("not ready returned"));
  EXPECT_FALSE(f.log.WaitFor("[path flaky] [RTSP source] stopped: not needed by anyone").empty());
  auto p = Sync(f.rt, f.pm.APIPathsGet("flaky"));
  ASSERT_TRUE(p) << Err(p);
  EXPECT_FALSE(p->Available);
  EXPECT_EQ(Sync(f.rt, f.pm.APIStaticSourcesGet("flaky"))->State, "idle");
  EXPECT_EQ(Err(Sync(f.rt, f.pm.APIStaticSourcesGet("nope"))), "path not found");
}

// An always-available path keeps its readers while publishers come and go,
// refuses one with other tracks, and records only online periods unless
// alwaysAvailableRecorded is set.
TEST(PathManager, AlwaysAvailable) {
  conf::AlwaysAvailableTrack track;
  track.Codec = "G711";
  track.SampleRate = 8000;
  track.ChannelCount = 1;
  track.MULaw = true;
  conf::PathMap confs;
  for (const char* name : {"aa", "all-recorded"}) {
    confs[name] = Entry(name);
    confs[name].AlwaysAvailable = true;
    confs[name].AlwaysAvailableTracks = {track};
    confs[name].Record = true;
    confs[name].AlwaysAvailableRecorded = std::string(name) == "all-recorded";
  }
  FakePublisher wrong("wrong");
  FakePublisher p("p");
  FakeReader r("r");
  FakeRecorders recorders;
  FakeHooks hooks;
  Fixture f(confs);
  f.pm.NewRecorder = recorders.Factory();
  f.pm.Hooks = &hooks;
  f.pm.Initialize();
  EXPECT_NE(f.log.WaitFor("[path aa] stream is available, 1 track (G711)"), "");
  EXPECT_NE(f.log.WaitFor("[path all-recorded] stream is available, 1 track (G711)"), "");
  EXPECT_EQ(recorders.open, 1);  // all-recorded records the offline content too

  auto read = f.Read(r, "aa");
  ASSERT_TRUE(read) << Err(read);
  EXPECT_EQ(Err(f.Publish(wrong, "aa", Desc(std::make_shared<fmt::G722>()))),
            "wants to publish [G722], but stream expects [G711]");
  EXPECT_FALSE(Sync(f.rt, f.pm.APIPathsGet("aa"))->Online);

  for (int round = 0; round < 2; ++round) {
    auto pub = f.Publish(p, "aa");
    ASSERT_TRUE(pub) << Err(pub);
    auto api = Sync(f.rt, f.pm.APIPathsGet("aa"));
    EXPECT_TRUE(api->Online);
    EXPECT_EQ(recorders.open, 2);
    f.Unpublish(p, *pub);
    EXPECT_FALSE(Sync(f.rt, f.pm.APIPathsGet("aa"))->Online);
    EXPECT_EQ(recorders.open, 1);
  }
  EXPECT_FALSE(r.closed);
  EXPECT_EQ(f.log.Count("[path aa] stream is offline"), 2u);
  EXPECT_EQ(f.log.Count("[path aa] stream is available"), 1u);
  EXPECT_TRUE(hooks.WaitFor("end online p"));
  f.Unread(r, *read);
}

// Offline content switched on, changed and off while a publisher and a
// reader are there: both stay, the content plays when the publisher leaves
// and gives way when it comes back; switched off while it plays, the path
// ends with its readers.
TEST(PathManager, OfflineContentChangesInPlace) {
  conf::AlwaysAvailableTrack track;
  track.Codec = "G711";
  track.SampleRate = 8000;
  track.ChannelCount = 1;
  track.MULaw = true;
  conf::PathMap confs;
  confs["cam"] = Entry("cam");
  FakePublisher p("p");
  FakePublisher back("back");
  FakeReader r("r");
  Fixture f(confs);
  f.pm.Initialize();
  auto pub = f.Publish(p, "cam");
  ASSERT_TRUE(pub) << Err(pub);
  auto read = f.Read(r, "cam");
  ASSERT_TRUE(read) << Err(read);

  auto reload = [&](bool on, std::vector<conf::AlwaysAvailableTrack> tracks) {
    conf::PathMap next = confs;
    next["cam"].AlwaysAvailable = on;
    next["cam"].AlwaysAvailableTracks = std::move(tracks);
    f.pm.ReloadPathConfs(next);
    while (!(read->Path->SafeConf()->AlwaysAvailable == on &&
             read->Path->SafeConf()->AlwaysAvailableTracks == next["cam"].AlwaysAvailableTracks)) {
      std::this_thread::yield();
    }
    // Answered after the change was applied.
    return Sync(f.rt, f.pm.APIPathsGet("cam"));
  };
  reload(true, {track});
  reload(false, {});
  auto api = reload(true, {track});
  EXPECT_TRUE(api->Online);
  EXPECT_FALSE(p.closed);
  EXPECT_FALSE(r.closed);
  EXPECT_EQ(f.log.Count("[path cam] destroyed"), 0u);

  f.Unpublish(p, *pub);
  EXPECT_NE(f.log.WaitFor("[path cam] stream is offline"), "");
  api = Sync(f.rt, f.pm.APIPathsGet("cam"));
  EXPECT_TRUE(api->Ready);
  EXPECT_FALSE(api->Online);
  EXPECT_FALSE(r.closed);

  // Changed while it plays: the new content takes over at once.
  reload(true, {track, track});
  EXPECT_NE(f.log.WaitFor("[path cam] unable to restart the offline content"), "");
  EXPECT_TRUE(r.closed);  // two tracks do not fit the stream of one: a new one
  EXPECT_TRUE(Sync(f.rt, f.pm.APIPathsGet("cam"))->Ready);
  FakeReader r2("r2");
  auto read2 = f.Read(r2, "cam");
  ASSERT_TRUE(read2) << Err(read2);
  reload(true, {track});
  EXPECT_NE(f.log.WaitFor("[path cam] unable to restart the offline content"), "");

  auto again = f.Publish(back, "cam");
  ASSERT_TRUE(again) << Err(again);
  EXPECT_TRUE(Sync(f.rt, f.pm.APIPathsGet("cam"))->Online);
  f.Unpublish(back, *again);
  EXPECT_EQ(f.log.WaitForCount("[path cam] stream is offline", 2), 2u);

  reload(false, {});
  EXPECT_FALSE(Sync(f.rt, f.pm.APIPathsGet("cam"))->Ready);
  EXPECT_EQ(f.log.Count("[path cam] destroyed"), 0u);
}

// Authentication runs in the manager for every request but those that say
// they have authenticated already; a refusal is logged on the requester's
// log, and the stream key of a path is checked for publishers.
TEST(PathManager, Authentication) {
  conf::PathMap confs;
  confs["cam"] = Entry("cam");
  confs["keyed"] = Entry("keyed");
  confs["keyed"].PublishKey = "s3cret";
  FakePublisher p("p");
  FakeReader r("r");
  Fixture f(confs);
  std::atomic<int> asked{0};
  f.pm.Authenticate = [&asked](auth::Request req) -> common::Task<auth::Result> {
    ++asked;
    if (req.Credentials != nullptr && req.Credentials->User == "admin") co_return std::string("admin");
    if (req.Query == "ask=1") co_return tl::unexpected(auth::Error{common::Error("no credentials"), true});
    co_return tl::unexpected(auth::Error{common::Error("wrong user"), false});
  };
  f.pm.Initialize();
  auto creds = std::make_shared<auth::Credentials>();
  creds->User = "admin";

  // Refused: logged on the requester's log; asking for credentials is not.
  auto refused = Sync(f.rt, f.pm.Describe({.Author = &p, .AccessRequest = Access("cam")}));
  EXPECT_TRUE(refused.error().Is(ErrAuthenticationFailed));
  EXPECT_EQ(Err(refused), "failed to authenticate: wrong user");
  EXPECT_EQ(p.lines, std::vector<std::string>{"failed to authenticate: wrong user"});
  auto ask = Access("cam");
  ask.Query = "ask=1";
  EXPECT_TRUE(Sync(f.rt, f.pm.Describe({.Author = &p, .AccessRequest = ask})).error().Is(ErrAskCredentials));
  EXPECT_EQ(p.lines.size(), 1u);

  // SkipAuth is honoured by requests, never by the settings lookup.
  auto skip = Access("cam");
  skip.SkipAuth = true;
  const int before = asked;
  EXPECT_TRUE(Sync(f.rt, f.pm.AddReader({.Author = &r, .AccessRequest = skip})).error().Is(defs::ErrPathNoStreamAvailable));
  EXPECT_EQ(asked, before);
  EXPECT_TRUE(Sync(f.rt, f.pm.FindPathConf({.Author = &f.log, .AccessRequest = skip})).error().Is(ErrAuthenticationFailed));

  // The user comes back with the path; a publish key is checked after it.
  auto as_admin = Access("cam", true);
  as_admin.Credentials = creds;
  auto pub = Sync(f.rt, f.pm.AddPublisher({.Author = &p, .Desc = G711Desc(), .AccessRequest = as_admin}));
  ASSERT_TRUE(pub) << Err(pub);
  EXPECT_EQ(pub->User, "admin");
  as_admin.Name = "keyed";
  EXPECT_EQ(Err(Sync(f.rt, f.pm.AddPublisher({.Author = &p, .Desc = G711Desc(), .AccessRequest = as_admin}))),
            "failed to authenticate: wrong or missing stream key");
  f.Unpublish(p, *pub);
}

// The HLS server learns which paths are ready; recordings run the segment
// commands with their variables.
class ListenerNotes final : public PathReadyListener {
 public:
  explicit ListenerNotes(FakeHooks& notes) : notes_(notes) {}
  void PathReady(const std::shared_ptr<defs::Path>& p) override {
    notes_.Add("ready " + p->Name());
  }
  void PathNotReady(const std::shared_ptr<defs::Path>& p) override {
    notes_.Add("not ready " + p->Name());
  }

 private:
  FakeHooks& notes_;
};

TEST(PathManager, HLSServerAndSegmentCommands) {
  conf::PathMap confs;
  confs["a"] = Entry("a");
  confs["b"] = Entry("b");
  confs["b"].Record = true;
  confs["b"].RunOnRecordSegmentComplete = "on-complete";
  FakePublisher pa("pa");
  FakePublisher pb("pb");
  FakeHooks notes;
  ListenerNotes hls(notes);
  std::function<void(const std::string&, std::chrono::nanoseconds)> complete;
  std::mutex complete_mutex;
  Fixture f(confs);
  f.pm.Hooks = &notes;
  f.pm.NewRecorder = [&](RecorderParams p) -> common::Result<std::unique_ptr<Recorder>> {
    std::lock_guard lock(complete_mutex);
    complete = p.OnSegmentComplete;
    struct NullRecorder final : Recorder {
      common::Task<void> Close() override { co_return; }
    };
    return std::unique_ptr<Recorder>(new NullRecorder());
  };
  f.pm.Initialize();

  auto ra = f.Publish(pa, "a");
  ASSERT_TRUE(ra);
  auto ready = Sync(f.rt, f.pm.SetHLSServer(&hls));
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0]->Name(), "a");
  auto rb = f.Publish(pb, "b");
  ASSERT_TRUE(rb);
  ASSERT_TRUE(notes.WaitFor("ready b"));
  f.Unpublish(pa, *ra);
  ASSERT_TRUE(notes.WaitFor("not ready a"));

  {
    std::lock_guard lock(complete_mutex);
    ASSERT_TRUE(complete);
    complete("/rec/b/1.mp4", std::chrono::milliseconds(4500));
  }
  ASSERT_TRUE(notes.WaitFor("once on-complete b /rec/b/1.mp4 4.5"));
  EXPECT_NE(f.log.WaitFor("[path b] runOnRecordSegmentComplete command launched"), "");
  EXPECT_TRUE(Sync(f.rt, f.pm.SetHLSServer(nullptr)).size() == 1u);
  f.Unpublish(pb, *rb);
}

// The runOnDemand command as a real process: started for a held reader,
// killed with its process group after the close delay, then runOnUnDemand
// runs.
TEST(PathManager, OnDemandCommand) {
  const std::string dir = ::testing::TempDir();
  const std::string done_file = dir + "/undemand-" + std::to_string(::getpid());
  std::remove(done_file.c_str());
  const std::string marker = "sleep 987" + std::to_string(::getpid() % 1000);
  conf::PathMap confs;
  confs["od"] = Entry("od");
  confs["od"].RunOnDemand = marker;
  confs["od"].RunOnUnDemand = "touch " + done_file;
  FakePublisher p("p");
  FakeReader r("r");
  common::ManualClock clock;
  // Outlives the runtime's threads: the last command's task may still be
  // signalling the pool's end when Close returns.
  std::optional<externalcmd::Pool> pool;
  Fixture f(confs, &clock);
  pool.emplace(f.rt);
  ExternalHooks hooks(*pool);
  f.pm.Hooks = &hooks;
  f.pm.Initialize();
  auto running = [&] { return std::system(("pgrep -f '^" + marker + "$' >/dev/null").c_str()) == 0; };

  auto held = std::async(std::launch::async, [&] {
    return Sync(f.rt, f.pm.AddReader({.Author = &r, .AccessRequest = Access("od")}));
  });
  ASSERT_EQ(clock.AwaitArmed(1), 1u);
  EXPECT_TRUE(common::testing::Eventually(running));
  auto pub = f.Publish(p, "od");
  ASSERT_TRUE(pub) << Err(pub);
  auto got = held.get();
  ASSERT_TRUE(got) << Err(got);
  f.Unread(r, *got);
  ASSERT_EQ(clock.AwaitArmed(1), 1u);
  EXPECT_EQ(clock.Advance(std::chrono::seconds(10)), 1u);
  EXPECT_TRUE(common::testing::Eventually([&] { return std::ifstream(done_file).good(); }));
  EXPECT_TRUE(common::testing::Eventually([&] { return !running(); }));
  f.Unpublish(p, *pub);
  f.pm.Close();
  pool->Close();
  std::remove(done_file.c_str());
}

// A reload that changes one path's runOnInit re-creates that path only: its
// command is restarted, the other path's command keeps its process.
TEST(PathManager, ReloadRestartsChangedInitCommand) {
  const std::string tag = std::to_string(::getpid() % 1000);
  const std::string a_old = "sleep 8761" + tag, a_new = "sleep 8762" + tag, b_cmd = "sleep 8763" + tag;
  conf::PathMap confs;
  confs["a"] = Entry("a");
  confs["a"].RunOnInit = a_old;
  confs["b"] = Entry("b");
  confs["b"].RunOnInit = b_cmd;
  // Outlives the runtime's threads: the last command's task may still be
  // signalling the pool's end when Close returns.
  std::optional<externalcmd::Pool> pool;
  Fixture f(confs);
  pool.emplace(f.rt);
  ExternalHooks hooks(*pool);
  f.pm.Hooks = &hooks;
  f.pm.Initialize();
  // The process id of a command ("" when none runs), polled: processes are
  // started and ended by the pool's threads.
  auto pid = [](const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(("pgrep -f '^" + cmd + "$'").c_str(), "r")) {
      char buf[64];
      while (std::fgets(buf, sizeof(buf), p) != nullptr) out += buf;
      ::pclose(p);
    }
    return out;
  };
  auto await = [&](const std::string& cmd, bool running) {
    return common::testing::Eventually([&] { return pid(cmd).empty() != running; });
  };
  ASSERT_TRUE(await(a_old, true));
  ASSERT_TRUE(await(b_cmd, true));
  const std::string b_pid = pid(b_cmd);

  conf::PathMap next = confs;
  next["a"].RunOnInit = a_new;
  f.pm.ReloadPathConfs(next);
  EXPECT_TRUE(await(a_new, true));
  EXPECT_TRUE(await(a_old, false));
  EXPECT_EQ(pid(b_cmd), b_pid);
  EXPECT_EQ(f.log.Count("[path b] destroyed"), 0u);

  f.pm.Close();
  EXPECT_TRUE(await(a_new, false));
  EXPECT_TRUE(await(b_cmd, false));
  pool->Close();
}

}  // namespace
}  // namespace velm::core
