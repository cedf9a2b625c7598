#include "internal/staticsources/handler.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include "common/test_util.hpp"
#include "common/url.hpp"

namespace velm::staticsources {
namespace {

using common::testing::Collected;
using common::testing::ErrorOf;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

TEST(ResolveSource, Placeholders) {
  const std::vector<std::string> matches = {"cam1-2-3-4-5-6-7-8-9-10-11-12", "1", "2",  "3",  "4",  "5", "6",
                                            "7",                             "8", "9", "10", "11", "twelve"};
  struct Case {
    std::string source;
    std::vector<std::string> matches;
    std::string query;
    std::string want;
  };
  const Case cases[] = {
      {"rtsp://cam/$G12/$G1/$G2$G10", matches, "", "rtsp://cam/twelve/1/210"},
      {"rtsp://cam/$G1/$G2", {"cam7", "7"}, "", "rtsp://cam/7/$G2"},
      {"rtsp://cam/$G1", {"cam"}, "", "rtsp://cam/$G1"},
      {"rtsp://cam/s?$RLX_QUERY", {}, "a=1&b=x y", "rtsp://cam/s?a=1&b=x%20y"},
      {"rtsp://cam/s?fixed=1&$RLX_QUERY#frag", {}, "a=%41&b=%zz#x", "rtsp://cam/s?fixed=1&a=%41&b=%25zz%23x#frag"},
      {"rtsp://cam/s?$RLX_QUERY", {}, "", "rtsp://cam/s?"},
      {"rtsp://cam/s", {}, "a=1", "rtsp://cam/s"},
      {"rtsp://$RLX_QUERY@cam/s", {}, "a", "error: $RLX_QUERY can be used only in the query of the source URL"},
      {"rtsp://cam/$RLX_QUERY?x=1", {}, "a", "error: $RLX_QUERY can be used only in the query of the source URL"},
      {"rtsp://cam/s?x=1#$RLX_QUERY", {}, "a", "error: $RLX_QUERY can be used only in the query of the source URL"},
      {"rtsp://cam/s$RLX_QUERY", {}, "a", "error: $RLX_QUERY can be used only in the query of the source URL"},
  };
  for (const auto& c : cases) {
    auto got = ResolveSource(c.source, c.matches, c.query);
    EXPECT_EQ(got ? *got : "error: " + ErrorOf(got), c.want) << c.source;
  }
}

// Whatever the reader's query holds, the server dials the host, port, user
// and path of the configured URL.
TEST(ResolveSource, QueryNeverChangesTheTarget) {
  const std::string queries[] = {
      "a=1&b=2",         "@evil.example:1/x", "x#@evil:99/p", "/../../other?y=1", "u:p@h",
      "%23%40&key=v#",   "a b\tc\r\n",        "?#?#",         "&&==",             std::string("\0\x01\xff", 3),
  };
  for (const std::string tmpl : {"rtsp://user:pw@cam.local:8554/live/main?$RLX_QUERY",
                                 "rtsp://cam.local:8554/live/main?token=1&$RLX_QUERY#x"}) {
    const auto want = common::ParseURL(ResolveSource(tmpl, {}, "").value());
    ASSERT_TRUE(want);
    for (const auto& q : queries) {
      auto got = ResolveSource(tmpl, {}, q);
      ASSERT_TRUE(got) << q;
      auto u = common::ParseURL(*got);
      ASSERT_TRUE(u) << *got << ": " << ErrorOf(u);
      EXPECT_EQ(u->Host, want->Host) << *got;
      EXPECT_EQ(u->User, want->User) << *got;
      EXPECT_EQ(u->Path, want->Path) << *got;
      EXPECT_EQ(u->Fragment, want->Fragment) << *got;
    }
  }
}

TEST(FindScheme, Table) {
  struct Case {
    std::string source;
    std::string type;  // "" for none
    std::string prefix;
  };
  const Case cases[] = {
      {"rtsp://a", "rtspSource", "[RTSP source]"},         {"rtsps+ws://a", "rtspSource", "[RTSP source]"},
      {"rtmps://a", "rtmpSource", "[RTMP source]"},        {"https://a/x.m3u8", "hlsSource", "[HLS source]"},
      {"udp://1.2.3.4:1", "mpegtsSource", "[MPEG-TS source]"}, {"unix+mpegts:///s", "mpegtsSource", "[MPEG-TS source]"},
      {"srt://a:1", "srtSource", "[SRT source]"},          {"moqt://a", "moqSource", "[MoQ source]"},
      {"wheps://a", "webRTCSource", "[WebRTC source]"},    {"udp+rtp://1.2.3.4:1", "rtpSource", "[RTP source]"},
      {"rpiCamera", "rpiCameraSource", "[RPI Camera source]"}, {"rpiCamera2", "", ""},
      {"publisher", "", ""},
  };
  for (const auto& c : cases) {
    auto s = FindScheme(c.source);
    EXPECT_EQ(s ? std::string(s->type) : "", c.type) << c.source;
    EXPECT_EQ(s ? std::string(s->prefix) : "", c.prefix) << c.source;
  }
}

// The path: every line, and ready requests refused.
class FakeParent final : public Parent {
 public:
  [[nodiscard]] bool Enabled(logger::Level) const override { return true; }
  void LogText(logger::Level level, std::string_view text) override {
    lines.Add((level == logger::Level::Error ? "ERR " : "INF ") + std::string(text));
  }
  common::Task<common::Result<defs::PathSourceStaticSetReadyRes>> StaticSourceHandlerSetReady(
      defs::PathSourceStaticSetReadyReq) override {
    co_return common::Fail("refused");
  }
  common::Task<void> StaticSourceHandlerSetNotReady() override { co_return; }
  Collected<std::string> lines;
};

// A client whose runs the test ends: each run records its URL and settings,
// takes new settings from its reload channel, and fails with the next text
// sent on `fail`.
class FakeSource final : public Source {
 public:
  explicit FakeSource(Handler* parent) : parent_(parent) {}
  [[nodiscard]] defs::APIPathSource APISourceDescribe() const override { return {"rtspSource", ""}; }
  [[nodiscard]] defs::StaticSourceInfo Info() const override {
    defs::APIStaticSourceTypeSpecificRTSP r;
    r.RemoteAddr = "127.0.0.1:8554";
    return {r};
  }
  common::Task<common::Error> Run(defs::StaticSourceRunParams params) override {
    events.Add("run " + params.ResolvedSource + " " + params.Conf->RunOnInit);
    auto ready = co_await parent_->SetReady({});
    events.Add("ready: " + (ready ? std::string("ok") : ErrorOf(ready)));
    while (true) {
      auto which = co_await (params.ReloadConf->Receive() || fail->Receive());
      if (which.index() == 0) {
        events.Add("reload " + (*std::get<0>(which))->RunOnInit);
        continue;
      }
      co_return common::Error(std::get<1>(which).value_or("closed"));
    }
  }
  [[nodiscard]] bool Enabled(logger::Level level) const override { return parent_->Enabled(level); }
  void LogText(logger::Level level, std::string_view text) override {
    parent_->LogText(level, "[RTSP source] " + std::string(text));
  }

  std::shared_ptr<common::Channel<std::string>> fail = std::make_shared<common::Channel<std::string>>(8);
  Collected<std::string> events;

 private:
  Handler* parent_;
};

std::shared_ptr<const conf::Path> Settings(const std::string& source, const std::string& marker) {
  auto p = std::make_shared<conf::Path>(conf::Path::WithDefaults());
  p->Source = source;
  p->RunOnInit = marker;
  return p;
}

class HandlerTest : public ::testing::Test {
 protected:
  void Make(const std::string& source) {
    factories_[Kind::RTSP] = [this](const SourceParams& p) {
      auto s = std::make_unique<FakeSource>(p.Parent);
      fake_ = s.get();
      return s;
    };
    h_.Conf = Settings(source, "v1");
    h_.Matches = {"cam7", "7"};
    h_.Parent = &parent_;
    h_.Runtime = &rt_;
    h_.Factories = &factories_;
    h_.Clock = &clock_;
    h_.Initialize();
  }
  void Stop(const std::string& reason) {
    boost::asio::co_spawn(rt_.MakeStrand(), h_.Stop(reason), boost::asio::use_future).get();
  }
  std::string State() {
    auto item = h_.APIItem();
    return item.State + (item.LastError.empty() ? "" : ": " + item.LastError);
  }

  common::Runtime rt_{2};
  common::ManualClock clock_;
  FakeParent parent_;
  SourceFactories factories_;
  FakeSource* fake_ = nullptr;
  Handler h_;
};

TEST_F(HandlerTest, FailsRetriesReloadsAndStops) {
  Make("rtsp://cam/$G1?$RLX_QUERY");
  EXPECT_EQ(State(), "idle");
  h_.Start(true, "user=me");
  EXPECT_EQ(fake_->events.WaitFor(2), (std::vector<std::string>{"run rtsp://cam/7?user=me v1", "ready: refused"}));
  EXPECT_EQ(State(), "running");
  EXPECT_EQ(h_.APISourceDescribe(), (defs::APIPathSource{"rtspSource", ""}));

  // New settings reach the running client.
  h_.ReloadConf(Settings("rtsp://cam/$G1?$RLX_QUERY", "v2"));
  EXPECT_EQ(fake_->events.WaitFor(3).back(), "reload v2");

  // A failure: "error" with its text, logged literally; no run before the pause.
  ASSERT_TRUE(fake_->fail->TrySend("dial failed: 100% refused"));
  ASSERT_EQ(clock_.AwaitArmed(1), 1u);
  EXPECT_EQ(State(), "error: dial failed: 100% refused");
  EXPECT_EQ(parent_.lines.Now().back(), "ERR [RTSP source] dial failed: 100% refused");

  // Settings given during the pause are those of the next run.
  h_.ReloadConf(Settings("rtsp://cam/$G1?$RLX_QUERY", "v3"));
  EXPECT_EQ(clock_.Advance(4999ms), 0u);
  EXPECT_EQ(fake_->events.Now().size(), 3u);
  EXPECT_EQ(clock_.Advance(1ms), 1u);
  EXPECT_EQ(fake_->events.WaitFor(4)[3], "run rtsp://cam/7?user=me v3");
  fake_->events.WaitFor(5);
  EXPECT_EQ(State(), "running");

  // Fails again; a stop during the pause ends at once.
  ASSERT_TRUE(fake_->fail->TrySend("gone"));
  ASSERT_EQ(clock_.AwaitArmed(1), 1u);
  Stop("not needed by anyone");
  EXPECT_EQ(State(), "idle");
  EXPECT_FALSE(h_.Running());
  EXPECT_EQ(fake_->events.Now().size(), 5u);

  // A stopped handler refuses ready reports.
  auto late = boost::asio::co_spawn(rt_.MakeStrand(), h_.SetReady({}), boost::asio::use_future).get();
  EXPECT_EQ(ErrorOf(late), "terminated");

  // Started again, and stopped while running.
  h_.Start(false, "");
  EXPECT_EQ(fake_->events.WaitFor(7)[5], "run rtsp://cam/7? v3");
  Stop("path closed");
  EXPECT_EQ(State(), "idle");

  const std::vector<std::string> want = {"INF [RTSP source] started on demand",
                                         "ERR [RTSP source] dial failed: 100% refused",
                                         "ERR [RTSP source] gone",
                                         "INF [RTSP source] stopped: not needed by anyone",
                                         "INF [RTSP source] started",
                                         "INF [RTSP source] stopped: path closed"};
  EXPECT_EQ(parent_.lines.Now(), want);
  EXPECT_EQ(h_.APIItem().MarshalJSON()["typeSpecific"]["remoteAddr"], "127.0.0.1:8554");
}

// The camera stub and a kind without a client fail at every attempt.
TEST_F(HandlerTest, ClientsThatAlwaysFail) {
  struct Case {
    std::string source;
    std::string type;
    std::string line;
  };
  const Case cases[] = {
      {"rpiCamera", "rpiCameraSource",
       "ERR [RPI Camera source] server was compiled without support for the Raspberry Pi Camera"},
      {"srt://cam:9000", "srtSource", "ERR [SRT source] no SRT source client is available in this server"},
  };
  for (const auto& c : cases) {
    FakeParent parent;
    Handler h;
    h.Conf = Settings(c.source, "");
    h.Parent = &parent;
    h.Runtime = &rt_;
    h.Clock = &clock_;
    h.Initialize();
    h.Start(false, "");
    for (size_t attempt = 1; attempt <= 3; ++attempt) {
      ASSERT_EQ(parent.lines.WaitFor(1 + attempt).size(), 1 + attempt) << c.source;
      EXPECT_EQ(parent.lines.Now().back(), c.line) << c.source;
      ASSERT_EQ(clock_.AwaitArmed(1), 1u);
      auto item = h.APIItem();
      EXPECT_EQ(item.Type, c.type);
      EXPECT_EQ(item.State, "error");
      EXPECT_EQ("ERR " + std::string(FindScheme(c.source)->prefix) + " " + item.LastError, c.line);
      EXPECT_TRUE(item.MarshalJSON()["typeSpecific"].is_null());
      if (attempt < 3) {
        EXPECT_EQ(clock_.Advance(5s), 1u);
      }
    }
    boost::asio::co_spawn(rt_.MakeStrand(), h.Close("closing"), boost::asio::use_future).get();
    EXPECT_EQ(h.APIItem().State, "idle");
  }
}

}  // namespace
}  // namespace velm::staticsources
