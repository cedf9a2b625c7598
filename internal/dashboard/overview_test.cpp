/*
 * Checks the plain functions with hand-made configurations, viewers and path lists, and the routes
 * by HTTP requests to a running dashboard wired to fakes. The fixture prepares that dashboard but
 * does not start it, so a test sets its time-outs first, then calls Start and, with a password,
 * Login. Time stands still unless a test moves it: a long poll is asked from a second thread while
 * the test waits for its timer, then moves the clock or adds an entry. Fakes are changed between
 * requests to make the next answer differ.
 */
#include "internal/dashboard/overview.hpp"

#include <gtest/gtest.h>

#include <future>

#include "common/test_util.hpp"
#include "internal/defs/api_path.hpp"
#include "internal/defs/record_json.hpp"
#include "internal/dashboard/test_util.hpp"

namespace velm::dashboard {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Fetch;
using testing::Reply;

// An address without a port, a service name and an empty port all give 0, so a caller cannot tell
// them apart; the brackets of an IPv6 host do not get in the way of the port.
TEST(PortOf, Table) {
  EXPECT_EQ(portOf(":8554"), 8554);
  EXPECT_EQ(portOf("example.com:1935"), 1935);
  EXPECT_EQ(portOf("[::1]:8890"), 8890);
  EXPECT_EQ(portOf("example.com"), 0);
  EXPECT_EQ(portOf(":http"), 0);
  EXPECT_EQ(portOf(":"), 0);
  EXPECT_EQ(portOf(""), 0);
}

// RTSP strict, RTMP optional, HLS encrypted, SRT off and WebRTC without an address: each protocol
// shows another case of endpoints, and the same configuration then goes through serversJSON.
TEST(Endpoints, StrictEncryptionShowsTheEncryptedAddress) {
  conf::Conf c = conf::Conf::WithDefaults();
  c.RTSPEncryption = "strict";
  c.RTSPAddress = ":8554";
  c.RTSPSAddress = ":8322";
  c.RTMPEncryption = "optional";
  c.HLSEncryption = true;
  c.SRT = false;
  c.WebRTCAddress = "";
  const auto e = endpoints(c);
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(json::parse(e.at("rtsp").MarshalJSON().dump()),
            json::parse(R"({"enabled":true,"scheme":"rtsps","port":8322,"proto":"tcp"})"));
  EXPECT_EQ(e.at("rtmp").Scheme, "rtmp");  // "optional" shows the plain scheme and address
  EXPECT_EQ(e.at("rtmp").Port, 1935);
  EXPECT_EQ(e.at("hls").Scheme, "https");
  EXPECT_FALSE(e.at("srt").Enabled);
  EXPECT_EQ(e.at("srt").Proto, "udp");
  EXPECT_FALSE(e.at("webrtc").Enabled);  // no address

  // The server rows list both RTSP addresses whatever the encryption.
  const auto servers = json::parse(serversJSON(c).dump());
  ASSERT_EQ(servers.size(), 9u);
  EXPECT_EQ(servers[0],
            json::parse(R"j({"name":"RTSP","enabled":true,"listeners":[":8554 (TCP)",":8322 (TCP/TLS)"]})j"));
  EXPECT_EQ(servers[3]["name"], "WebRTC");
  // The HTTP address was emptied above and the TCP/ICE one is empty by default, so one listener of
  // three is left.
  EXPECT_EQ(servers[3]["listeners"], json::parse(R"j([":8189 (UDP/ICE)"])j"));
  EXPECT_EQ(servers[5],
            json::parse(R"j({"name":"MoQ","enabled":true,"listeners":[":8892 (TCP)",":8893 (UDP/QUIC)"]})j"));
  std::vector<std::string> names;
  for (const auto& s : servers) names.push_back(s["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"RTSP", "RTMP", "HLS", "WebRTC", "SRT", "MoQ", "Playback", "Control API",
                                             "Metrics"}));
  EXPECT_EQ(servers[7], json::parse(R"j({"name":"Control API","enabled":false,"listeners":[":9997 (TCP/HTTP)"]})j"));
}

core::Viewer V(std::string path, std::string protocol, std::string addr, int64_t created, std::string ua,
               uint64_t bytes) {
  core::Viewer v;
  v.Path = std::move(path);
  v.Protocol = std::move(protocol);
  v.RemoteAddr = std::move(addr);
  v.Created.Time = std::chrono::system_clock::time_point(std::chrono::seconds(created));
  v.UserAgent = std::move(ua);
  v.BytesSent = bytes;
  return v;
}

// The kept parts of the paths' text: each answer is what the plain writer
// writes for the same list, across counters that change under one version,
// records that change with their version, paths that come, go and come
// back, and records without a version.
TEST(PathsText, WritesWhatThePlainWriterWrites) {
  // Tracks are filled only for an online path, so a change of state alters the text before the
  // counters too. The counters come from one number: 5000 gives 5000 in, 2500 out and 2 frames in
  // error.
  auto path = [](std::string name, uint64_t version, uint64_t bytes, bool online) {
    defs::APIPath p;
    p.Name = p.ConfName = std::move(name);
    p.Version = version;
    p.Online = p.Available = p.Ready = online;
    if (online) {
      p.Tracks = {formatlabel::Label("H264")};
      p.Tracks2 = {defs::APIPathTrack{.Codec = formatlabel::Label("H264"), .CodecProps = {}}};
    }
    p.InboundBytes = p.BytesReceived = bytes;
    p.OutboundBytes = p.BytesSent = bytes / 2;
    p.InboundFramesInError = bytes % 3;
    return p;
  };
  const std::vector<std::vector<defs::APIPath>> answers = {
      {path("a", 1, 0, false), path("b", 2, 100, true)},
      {path("a", 1, 0, false), path("b", 2, 5000, true)},       // counters alone
      {path("a", 3, 0, true), path("b", 2, 7001, true)},        // a's state
      {path("b", 2, 9002, true)},                               // a gone
      {path("a", 1, 0, false), path("b", 4, 9003, false)},      // a back with an old version, b offline
      {path("a", 0, 10, true), path("b", 0, 9004, true)},       // no versions
      {path("a", 0, 20, false), path("b", 4, 9005, false)},
      {},
  };
  // One writer serves all the answers, in order; a new one per answer would have no kept text, and
  // reuse and forgetting would go untested.
  pathsText text;
  for (size_t i = 0; i < answers.size(); ++i) {
    defs::APIPathList list;
    list.Items = answers[i];
    list.ItemCount = static_cast<int>(list.Items.size());
    std::string want;
    // The expected text comes from the plain writer, and the two are compared as text and not as
    // parsed JSON, so a missing comma or another key order fails as well.
    defs::fields::AppendJSON(want, list);
    std::string got;
    text.Append(got, list);
    EXPECT_EQ(got, want) << "answer " << i;
  }
}

// Nine viewers become seven rows: the three HLS readers that share path, host and agent fold into
// one. Another host, agent or path keeps a reader apart, and so does a protocol other than HLS.
TEST(GroupViewers, HLSReadersOfOneHostAndAgentFoldIntoOneRow) {
  const auto rows = groupViewers({
      V("cam", "HLS", "10.0.0.5:4000", 30, "Chrome", 100),
      V("cam", "RTSP", "10.0.0.5:5000", 20, "ffmpeg", 7),
      V("cam", "HLS", "10.0.0.5:4001", 10, "Chrome", 200),
      V("cam", "RTSP", "10.0.0.5:5001", 25, "ffmpeg", 8),
      V("cam", "HLS", "10.0.0.5:4002", 40, "Chrome", 300),
      V("cam", "HLS", "10.0.0.6:4000", 50, "Chrome", 1),
      V("cam", "HLS", "10.0.0.5:4003", 60, "Safari", 1),
      V("alpha", "HLS", "10.0.0.5:4004", 70, "Chrome", 1),
      V("cam", "WebRTC", "[2001:db8::7]:9000", 5, "Firefox", 9),
  });
  ASSERT_EQ(rows.size(), 7u);
  // alpha first; then cam by start.
  EXPECT_EQ(rows[0].Path, "alpha");
  EXPECT_EQ(rows[1].Protocol, "WebRTC");
  EXPECT_EQ(rows[1].Host, "2001:db8::7");
  // The row was opened by the reader that started at 30, but its start is the earliest of 30, 10
  // and 40, so it sorts ahead of the RTSP rows at 20 and 25. The bytes are 100 + 200 + 300.
  const viewerGroup& chrome = rows[2];
  EXPECT_EQ(chrome.Protocol, "HLS");
  EXPECT_EQ(chrome.Host, "10.0.0.5");
  EXPECT_EQ(chrome.Sessions, 3);
  EXPECT_EQ(chrome.BytesSent, 600u);
  EXPECT_EQ(chrome.Since.Time.time_since_epoch(), std::chrono::seconds(10));
  EXPECT_EQ(rows[3].Protocol, "RTSP");  // two RTSP readers, two rows
  EXPECT_EQ(rows[4].Protocol, "RTSP");
  EXPECT_EQ(rows[3].Sessions, 1);
  EXPECT_EQ(rows[5].Host, "10.0.0.6");
  EXPECT_EQ(rows[6].UserAgent, "Safari");
  EXPECT_EQ(json::parse(rows[1].MarshalJSON().dump()).size(), 7u);
}

// A dashboard with a path manager, a self-updater and a close bridge of the
// test's choice.
class RoutesTest : public ::testing::Test {
 protected:
  common::Runtime rt_{2};
  common::ManualClock clock_;
  common::ManualClock loopClock_;
  testsupport::LogLines log_;
  loghub::Hub logHub_;
  testing::FakeParent parent_;
  testing::FakePathManager paths_;
  std::shared_ptr<testing::FakeUpdater> updater_;
  appui::Bridge bridge_;
  // Declared after the objects it points to, so that it is destroyed before them.
  Dashboard d_;
  std::string cookie_;

  void SetUp() override {
    auto c = std::make_shared<conf::Conf>(conf::Conf::WithDefaults());
    parent_.conf = c;
    parent_.log = &log_;
    d_.Runtime = &rt_;
    d_.Version = "v1.2.3";
    d_.Address = "127.0.0.1:0";
    d_.ReadTimeout = 10s;
    d_.WriteTimeout = 10s;
    d_.LogHub = &logHub_;
    d_.PathManager = &paths_;
    d_.Parent = &parent_;
    // The lambda reads updater_ at each call, so a test can replace the updater, or take it away,
    // after Start.
    d_.Updater = [this] { return std::shared_ptr<updateControl>(updater_); };
    d_.AppUI = &bridge_;
    d_.Time = &clock_;
    d_.Wall = &clock_;
    d_.LoopTime = &loopClock_;  // the background loops stay still
  }

  // The password has to be in place before Initialize. With an empty one the tests ask the routes
  // without logging in. A failed ASSERT leaves only this helper, so the test itself goes on.
  void Start(std::string pass = "") {
    d_.Pass = std::move(pass);
    ASSERT_TRUE(d_.Initialize());
  }
  // Needs a Start with a password first. The cookie it stores is then sent by Get and Post, which
  // send none while it is empty.
  void Login() {
    const Reply r =
        Fetch(d_.ListenAddress(), "POST", "/api/login", {"X-Requested-With: " + std::string(RequestOriginWord())},
              R"({"pass":")" + d_.Pass.Value + R"("})");
    ASSERT_EQ(r.status, 200);
    const std::string c = r.Header("set-cookie");
    // Only the name and value go back to the server, so the cookie's attributes after the first
    // semicolon are cut off.
    cookie_ = "Cookie: " + c.substr(0, c.find(';'));
  }
  Reply Get(const std::string& target) {
    std::vector<std::string> h;
    if (!cookie_.empty()) h.push_back(cookie_);
    return Fetch(d_.ListenAddress(), "GET", target, h);
  }
  Reply Post(const std::string& target, const std::string& body = "", bool origin = true) {
    std::vector<std::string> h;
    if (!cookie_.empty()) h.push_back(cookie_);
    if (origin) h.push_back("X-Requested-With: " + std::string(RequestOriginWord()));
    return Fetch(d_.ListenAddress(), "POST", target, h, body);
  }
  // A request answered only after the test clock moved by `step`.
  Reply GetAfter(const std::string& target, std::chrono::nanoseconds step) {
    auto reply = std::async(std::launch::async, [&] { return Get(target); });
    // Waits until the poll has set its timer. If the clock moved before that, the timer would
    // count from the later time and not fire at the step.
    clock_.AwaitArmed(1);
    EXPECT_EQ(reply.wait_for(0s), std::future_status::timeout) << target;
    // One nanosecond short of the step fires no timer and the last one fires exactly one, which
    // fixes the wait to the step itself and not just to at most that long.
    EXPECT_EQ(clock_.Advance(step - 1ns), 0u) << target;
    EXPECT_EQ(clock_.Advance(1ns), 1u) << target;
    return reply.get();
  }
};

// The first requests carry neither the origin header nor a cookie. The two POSTs would fail both
// checks, and the 401 shows which comes first; once logged in, a POST without the header gets 403.
TEST_F(RoutesTest, TheLoginCheckComesBeforeTheOriginCheck) {
  Start("s3cret");
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{{"GET", "/api/overview"},
                                                                                       {"GET", "/api/paths"},
                                                                                       {"POST", "/api/update/check"},
                                                                                       {"POST", "/api/app/close"}}) {
    const Reply r = Fetch(d_.ListenAddress(), method, target);
    EXPECT_EQ(r.status, 401) << target;
    EXPECT_EQ(r.JSON()["error"], "login required") << target;
  }
  Login();
  const Reply r = Post("/api/update/check", "", false);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.JSON()["error"], "missing X-Requested-With header");
  EXPECT_EQ(Get("/api/overview").status, 200);
}

// The two hubs get different entries, to show that each count comes from its own hub. Only levels
// that occurred are listed. The start time is the epoch, where the manual clock stands.
TEST_F(RoutesTest, Overview) {
  Start();
  logHub_.Add(logger::Level::Info, "a");
  logHub_.Add(logger::Level::Warn, "b");
  logHub_.Add(logger::Level::Warn, "c");
  d_.Events().Add(logger::Level::Error, "e");
  const auto o = Get("/api/overview").JSON();
  EXPECT_EQ(o["version"], "v1.2.3");
  EXPECT_EQ(o["started"], "1970-01-01T00:00:00Z");
  EXPECT_EQ(o["servers"].size(), 9u);
  EXPECT_EQ(o["endpoints"]["rtsp"]["port"], 8554);
  EXPECT_EQ(o["tunnel"], json::parse(R"({"enabled":false,"server":"","protocol":"","restarts":0,"proxies":[]})"));
  EXPECT_EQ(o["logCounts"], json::parse(R"({"info":1,"warn":2})"));
  EXPECT_EQ(o["events"], json::parse(R"({"error":1})"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : o.items()) keys.push_back(k);
  EXPECT_EQ(keys.size(), 7u);
}

// The answer is the dump of the value, in its key order, and follows a new
// configuration at once (the servers and endpoints are kept per snapshot).
TEST_F(RoutesTest, OverviewTextFollowsTheConfiguration) {
  Start();
  logHub_.Add(logger::Level::Info, "a \"quoted\" line");
  // The expected answer is built as a tree and dumped, so the hand-written text has to match it in
  // key order, commas and escaping.
  auto expect = [this](const conf::Conf& c) {
    defs::JSON eps = defs::JSON::object();
    for (const auto& [key, e] : endpoints(c)) eps[key] = e.MarshalJSON();
    defs::JSON want = defs::JSON::object();
    want["version"] = "v1.2.3";
    want["started"] = "1970-01-01T00:00:00Z";
    want["servers"] = serversJSON(c);
    want["endpoints"] = std::move(eps);
    want["tunnel"] = parent_.DashboardTunnelStatus().MarshalJSON();
    want["logCounts"] = defs::JSON::parse(R"({"info":1})");
    want["events"] = defs::JSON::object();
    return conf::jsonwrapper::Dump(want);
  };
  const auto first = parent_.APIConfigSnapshot();
  EXPECT_EQ(Get("/api/overview").body, expect(*first));
  // The change is made in a new object, since the kept text is dropped only when the snapshot is
  // another object.
  auto next = std::make_shared<conf::Conf>(*first);
  next->RTSPAddress = "127.0.0.1:18554";
  next->RTMP = false;
  parent_.SetConf(next);
  const std::string after = Get("/api/overview").body;
  EXPECT_EQ(after, expect(*next));
  EXPECT_NE(after, expect(*first));
  parent_.SetConf(nullptr);
  const auto none = Get("/api/overview").JSON();
  EXPECT_EQ(none["servers"], json::array());
  EXPECT_EQ(none["endpoints"], json::object());
}

defs::APIPath P(std::string name, bool online, bool available) {
  defs::APIPath p;
  p.Name = std::move(name);
  p.Online = online;
  p.Available = available;
  return p;
}

TEST_F(RoutesTest, PathsLeaveOutTheProgramsOwnAndNeedAStream) {
  Start();
  paths_.list.ItemCount = 6;
  paths_.list.PageCount = 1;
  // callx stays because the filter's prefix ends in a slash, and cam is online without being
  // available. Two of the six are the program's own, which leaves four, while the page count stays
  // as given.
  paths_.list.Items = {P("call/x", true, true), P("callx", true, true),     P("cam", true, false),
                       P("live", true, true),   P("multiview", true, true), P("off", false, false)};
  const auto p = Get("/api/paths").JSON();
  EXPECT_EQ(p["itemCount"], 4);
  EXPECT_EQ(p["pageCount"], 1);
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& i : p["items"]) got.emplace_back(i["name"], i["online"]);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                     {"callx", true}, {"cam", false}, {"live", true}, {"off", false}}));
  paths_.fail = "terminated";
  const Reply r = Get("/api/paths");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.JSON()["error"], "terminated");
}

TEST_F(RoutesTest, ViewersLeaveOutTheInternalReaders) {
  Start();
  // The reader with the program's own user agent would be a third row and raise cam's count to 2;
  // without it cam has one row of two sessions. b sorts first, so cam is at index 1.
  parent_.viewers = {V("cam", "HLS", "127.0.0.1:1", 1, "Chrome", 1), V("cam", "HLS", "127.0.0.1:2", 2, "Chrome", 1),
                     V("cam", "RTSP", "127.0.0.1:3", 3, "VELM Live-meter", 1),
                     V("b", "RTSP", "127.0.0.1:4", 4, "ffmpeg", 1)};
  const auto v = Get("/api/viewers").JSON();
  EXPECT_EQ(v["items"].size(), 2u);
  EXPECT_EQ(v["items"][1]["sessions"], 2);
  EXPECT_EQ(v["counts"], json::parse(R"({"b":1,"cam":1})"));
}

TEST_F(RoutesTest, LongPolls) {
  Start();
  // Entries are numbered from 1, so these get 1 to 3: after=1 returns two of them and after=3 has
  // nothing newer.
  for (int i = 0; i < 3; ++i) logHub_.Add(logger::Level::Info, "line " + std::to_string(i));
  // At once: what is newer than "after"; malformed values count as 0.
  EXPECT_EQ(Get("/api/logs?after=1").JSON()["entries"].size(), 2u);
  EXPECT_EQ(Get("/api/logs?after=x&wait=0").JSON()["entries"].size(), 3u);
  EXPECT_EQ(Get("/api/logs?after=-1").JSON()["entries"].size(), 3u);
  // Nothing newer and no wait asked ("true" and "2" are not "1"): at once.
  for (const char* w : {"", "&wait=true", "&wait=2"}) {
    EXPECT_EQ(Get(std::string("/api/logs?after=3") + w).body, R"({"entries":[]})") << w;
  }
  // "wait" 1: WriteTimeout minus 2 s, 8 s here; then an empty list.
  EXPECT_EQ(GetAfter("/api/logs?after=3&wait=1", 8s).body, R"({"entries":[]})");
  // An entry that comes during the wait ends it.
  auto reply = std::async(std::launch::async, [&] { return Get("/api/events?after=0&wait=1"); });
  // The event must come after the poll has begun to wait; added sooner, it would be in the
  // immediate answer and the wake-up would go untested.
  clock_.AwaitArmed(1);
  d_.Events().Add(logger::Level::Warn, "disk low");
  const auto e = reply.get().JSON();
  ASSERT_EQ(e["entries"].size(), 1u);
  EXPECT_EQ(e["entries"][0]["message"], "disk low");
  EXPECT_EQ(e["entries"][0]["level"], "warn");
  // The events hub numbers its entries by itself: 1 here, although the log hub already has three.
  EXPECT_EQ(e["entries"][0]["id"], 1);
}

// 60 s minus the margin of 2 s is 58 s, so the cap of 25 s decides.
TEST_F(RoutesTest, LongPollWaitIsBoundedByTheWriteTimeout) {
  d_.WriteTimeout = 60s;
  Start();
  EXPECT_EQ(GetAfter("/api/events?after=0&wait=1", 25s).body, R"({"entries":[]})");
}

// 2 s minus the margin leaves nothing, so the answer comes at once and no timer is left on the
// clock.
TEST_F(RoutesTest, ShortWriteTimeoutsDoNotWait) {
  d_.WriteTimeout = 2s;
  Start();
  EXPECT_EQ(Get("/api/events?after=0&wait=1").body, R"({"entries":[]})");
  EXPECT_EQ(clock_.Armed(), 0u);
}

// Goes from updates off to a failed check, a refused install and an install that works. With no
// updater the refusals are 400; a check that the updater itself refuses is 502.
TEST_F(RoutesTest, UpdateControls) {
  Start();
  // Updates off: the running version, and the two refusals.
  updater_ = nullptr;
  const auto off = Get("/api/update").JSON();
  EXPECT_EQ(off, json::parse(R"({"enabled":false,"current":"v1.2.3","latest":"","notes":"",
      "date":"0001-01-01T00:00:00Z","checking":false,"downloading":false,"ready":false,"size":0,"received":0,
      "error":"","lastCheck":"0001-01-01T00:00:00Z"})"));
  Reply r = Post("/api/update/check");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.JSON()["error"], "updates are off (updateCheck in the configuration)");
  r = Post("/api/update/install");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.JSON()["error"], "no update is ready");

  updater_ = std::make_shared<testing::FakeUpdater>();
  EXPECT_EQ(Get("/api/update").JSON()["latest"], "1.1.0");
  EXPECT_EQ(Post("/api/update/check").JSON()["enabled"], true);
  updater_->check = common::Fail("a check is already running");
  r = Post("/api/update/check");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.JSON()["error"], "a check is already running");
  updater_->install = common::Fail("no update is ready");
  EXPECT_EQ(Post("/api/update/install").JSON()["error"], "no update is ready");
  updater_->install = common::Ok();
  r = Post("/api/update/install");
  EXPECT_EQ(r.body, R"({"status":"ok"})");
  // Only the install that succeeded left an event; the refused ones before it left none.
  const auto events = d_.Events().Since(0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].Message.starts_with("update to 1.1.0 installed by 127.0.0.1:")) << events[0].Message;
  EXPECT_TRUE(events[0].Message.ends_with(": restarting"));
}

TEST_F(RoutesTest, CloseHandshake) {
  Start();
  bridge_.SetTray(true);
  common::testing::Collected<std::pair<int64_t, std::string>> choices;
  bridge_.SetHandler([&](int64_t seq, std::string action) { choices.Add({seq, std::move(action)}); });
  EXPECT_EQ(Get("/api/app/close-wait?now=1").body, R"({"seq":0,"tray":true})");
  // A poll at the current number waits the whole 25 s.
  EXPECT_EQ(GetAfter("/api/app/close-wait?after=0", 25s).body, R"({"seq":0,"tray":true})");
  // A request wakes the poll.
  auto reply = std::async(std::launch::async, [&] { return Get("/api/app/close-wait?after=0"); });
  // The close is requested only once the poll's timer is set, so that it wakes a poll in progress
  // and raises the number from 0 to 1.
  clock_.AwaitArmed(1);
  bridge_.RequestClose();
  EXPECT_EQ(reply.get().body, R"({"seq":1,"tray":true})");
  // Below the current number, negative or not a number: at once.
  for (const char* q : {"after=0", "after=-4", "after=x", ""}) {
    EXPECT_EQ(Get(std::string("/api/app/close-wait?") + q).body, R"({"seq":1,"tray":true})") << q;
  }

  EXPECT_EQ(Post("/api/app/close", R"({"seq":1,"action":"ack","extra":0})").body, R"({"status":"ok"})");
  EXPECT_EQ(Post("/api/app/close", R"({"seq":1,"action":"quit"})").status, 200);
  // Actions are matched by case, and an object without one is refused like an unknown word.
  for (const char* bad : {R"({"seq":1,"action":"Quit"})", R"({"seq":1,"action":"close"})", "{}"}) {
    const Reply r = Post("/api/app/close", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.JSON()["error"], "invalid action") << bad;
  }
  const Reply broken = Post("/api/app/close", R"({"seq":"one"})");
  EXPECT_EQ(broken.status, 400);
  EXPECT_TRUE(broken.JSON()["error"].get<std::string>().starts_with("json: cannot unmarshal string"));
  // Only the two accepted requests reached the handler, in the order they were sent.
  EXPECT_EQ(choices.Now(), (std::vector<std::pair<int64_t, std::string>>{{1, "ack"}, {1, "quit"}}));
}

}  // namespace
}  // namespace velm::dashboard
