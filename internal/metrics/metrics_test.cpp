/*
 * Checks the text of a scrape on two levels: first by running Render as a coroutine against
 * in-memory sources, then by asking a listening Metrics over HTTP with curl. The fakes hand out
 * whatever lists a test has stored in their public fields, so a test fills the fields, renders,
 * and compares the exact text or the number of lines. The rendering tests have no listener and no
 * registration. The listener tests add the steps before the route (pre-flight, authentication) and
 * the rule that clearing a source waits for calls still running in it.
 */
#include "internal/metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include <boost/asio/use_future.hpp>

#include "common/blocking.hpp"
#include "common/runtime.hpp"
#include "common/sync.hpp"
#include "internal/defs/api_path.hpp"
#include "internal/defs/api_sources.hpp"
#include "tests/support/log_lines.hpp"
#include "tests/support/shell.hpp"

namespace velm::metrics {
namespace {

using namespace std::chrono_literals;
using testsupport::Curl;

// The number fills the last group, padded to 12 digits, so ID(2) is
// 00000000-0000-4000-8000-000000000002, the form the expected texts spell out. It must not be
// negative, since a minus sign would stand where a digit belongs.
common::UUID ID(int n) {
  auto id = common::UUID::Parse(common::Sprintf("00000000-0000-4000-8000-%012d", n));
  EXPECT_TRUE(id);
  return *id;
}

// ---- fake sources ----

class FakePathManager final : public defs::APIPathManager {
 public:
  std::vector<defs::APIPath> Paths;
  // A path without a key makes the destination list fail, while a key with an empty vector gives a
  // list that succeeds with no items. The tests depend on that difference.
  std::map<std::string, std::vector<defs::APIForwardDest>> Dests;
  bool Fails = false;
  // When set, the path list waits for a value on it, after `Entered`.
  common::Channel<int>* Gate = nullptr;
  // A promise can be fulfilled once, so with Gate set the path list may be called only once on the
  // same fake.
  std::promise<void> Entered;

  common::Task<common::Result<defs::APIForwardDest>> APIForwardDestsGet(std::string, common::UUID) override {
    co_return common::Fail("not used");
  }
  // The items are copied into the answer, so the stored destinations remain for the next query of
  // the same test.
  common::Task<common::Result<defs::APIForwardDestList>> APIForwardDestsList(std::string path) override {
    auto it = Dests.find(path);
    if (it == Dests.end()) co_return common::Fail("path not found");
    defs::APIForwardDestList l;
    l.Items = it->second;
    co_return l;
  }
  common::Task<common::Result<defs::APIPath>> APIPathsGet(std::string) override { co_return common::Fail("not used"); }
  common::Task<common::Result<defs::APIPathList>> APIPathsList() override {
    if (Gate != nullptr) {
      // Signalled before the wait on the gate: whoever waits on the future knows that the call is
      // inside the source and stays there until a value arrives.
      Entered.set_value();
      (void)co_await Gate->Receive();
    }
    // Looked at after the gate, so a gated call can also end in a failure.
    if (Fails) co_return common::Fail("terminated");
    defs::APIPathList l;
    l.Items = Paths;
    co_return l;
  }
  common::Task<common::Result<defs::APIStaticSource>> APIStaticSourcesGet(std::string) override {
    co_return common::Fail("not used");
  }
};

// Serves as the plain and as the encrypted server, since both slots of Sources have the same type.
// The line prefix, rtsp_ or rtsps_, therefore follows from the slot and not from the object.
class FakeRTSP final : public defs::APIRTSPServer {
 public:
  std::vector<defs::APIRTSPConn> Conns;
  std::vector<defs::APIRTSPSession> Sessions;
  defs::APIResult<defs::APIRTSPConn> APIConnsGet(common::UUID) override { co_return common::Fail("not used"); }
  defs::APIResult<defs::APIRTSPConnsList> APIConnsList() override {
    defs::APIRTSPConnsList l;
    l.Items = Conns;
    co_return l;
  }
  defs::APIResult<defs::APIRTSPSession> APISessionsGet(common::UUID) override { co_return common::Fail("not used"); }
  common::Task<common::Status> APISessionsKick(common::UUID) override { co_return common::Fail("not used"); }
  defs::APIResult<defs::APIRTSPSessionList> APISessionsList() override {
    defs::APIRTSPSessionList l;
    l.Items = Sessions;
    co_return l;
  }
};

class FakeSRT final : public defs::APISRTServer {
 public:
  std::vector<defs::APISRTConn> Conns;
  bool Fails = false;
  defs::APIResult<defs::APISRTConn> APIConnsGet(common::UUID) override { co_return common::Fail("not used"); }
  common::Task<common::Status> APIConnsKick(common::UUID) override { co_return common::Fail("not used"); }
  defs::APIResult<defs::APISRTConnList> APIConnsList() override {
    if (Fails) co_return common::Fail("terminated");
    defs::APISRTConnList l;
    l.Items = Conns;
    co_return l;
  }
};

defs::APIPath Path(std::string name, bool ready, std::vector<std::string> readerTypes = {}) {
  defs::APIPath p;
  p.Name = std::move(name);
  p.Ready = ready;
  // Readers share the ID "x" because the tests look at their types alone; a type given twice makes
  // two readers.
  for (auto& t : readerTypes) p.Readers.push_back({t, "x"});
  return p;
}

class MetricsRender : public ::testing::Test {
 protected:
  common::Runtime rt_{2};
  FakePathManager pm_;
  FakeRTSP rtsp_;
  FakeSRT srt_;

  // Blocks until the coroutine has finished, so a test may change the fakes between two calls
  // without a lock.
  std::string Body(const Sources& s, const std::string& query) {
    return common::RunBlocking(rt_, metrics::Render(s, query));
  }
};

// Without paths the names carry no labels, and paths_readers stands in the deprecated section.
// Once there are paths it moves to the first section, as the expected text of PathsLines shows.
constexpr std::string_view kEmptyPaths =
    "# Paths\n"
    "paths 0\n"
    "paths_inbound_bytes 0\n"
    "paths_outbound_bytes 0\n"
    "paths_inbound_frames_in_error 0\n"
    "\n"
    "# Paths (deprecated)\n"
    "paths_bytes_received 0\n"
    "paths_bytes_sent 0\n"
    "paths_readers 0\n"
    "\n";

TEST_F(MetricsRender, OnlyThePathManagerWithoutPaths) {
  EXPECT_EQ(Body({.PathManager = &pm_}, ""), kEmptyPaths);
  // A failing list counts as empty.
  pm_.Fails = true;
  EXPECT_EQ(Body({.PathManager = &pm_}, ""), kEmptyPaths);
  // Nothing registered: nothing at all.
  EXPECT_EQ(Body({}, ""), "");
}

TEST_F(MetricsRender, PathsLines) {
  // Readers are counted by type and written in the order of the type names: these three give
  // rtmpConn 1, then rtspSession 2. A path without readers still gets one line, with an empty
  // readerType and the value 0.
  auto live = Path("live", true, {"rtspSession", "rtmpConn", "rtspSession"});
  // The current and the deprecated byte fields are set separately, because the fake derives
  // neither from the other; hence 500 and 900 appear in both sections.
  live.InboundBytes = 500;
  live.OutboundBytes = 900;
  live.BytesReceived = 500;
  live.BytesSent = 900;
  auto idle = Path("idle", false);
  idle.InboundFramesInError = 3;
  pm_.Paths = {idle, live};
  EXPECT_EQ(Body({.PathManager = &pm_}, ""),
            "# Paths\n"
            "paths{name=\"idle\",state=\"notReady\"} 1\n"
            "paths_readers{name=\"idle\",readerType=\"\",state=\"notReady\"} 0\n"
            "paths_inbound_bytes{name=\"idle\",state=\"notReady\"} 0\n"
            "paths_outbound_bytes{name=\"idle\",state=\"notReady\"} 0\n"
            "paths_inbound_frames_in_error{name=\"idle\",state=\"notReady\"} 3\n"
            "paths{name=\"live\",state=\"ready\"} 1\n"
            "paths_readers{name=\"live\",readerType=\"rtmpConn\",state=\"ready\"} 1\n"
            "paths_readers{name=\"live\",readerType=\"rtspSession\",state=\"ready\"} 2\n"
            "paths_inbound_bytes{name=\"live\",state=\"ready\"} 500\n"
            "paths_outbound_bytes{name=\"live\",state=\"ready\"} 900\n"
            "paths_inbound_frames_in_error{name=\"live\",state=\"ready\"} 0\n"
            "\n"
            "# Paths (deprecated)\n"
            "paths_bytes_received{name=\"idle\",state=\"notReady\"} 0\n"
            "paths_bytes_sent{name=\"idle\",state=\"notReady\"} 0\n"
            "paths_bytes_received{name=\"live\",state=\"ready\"} 500\n"
            "paths_bytes_sent{name=\"live\",state=\"ready\"} 900\n"
            "\n");
}

defs::APIForwardDest Dest(int id, int64_t pos, uint64_t bytes) {
  defs::APIForwardDest d;
  d.ID = ID(id);
  d.Pos = pos;
  d.State = "forwarding";
  d.Type = "srt";
  // Type and Protocol are separate fields with a label each, and both have to be set for the
  // expected tag set.
  d.Protocol = "srt";
  d.OutboundBytes = bytes;
  return d;
}

TEST_F(MetricsRender, ForwardDestinations) {
  pm_.Paths = {Path("a", true), Path("b", true)};
  // "a" has an empty list here, and "b" has no key yet, so its list fails. Both leave the scrape
  // without destinations.
  pm_.Dests["a"] = {};
  const std::string dest2 =
      "{id=\"00000000-0000-4000-8000-000000000002\",path=\"b\",pos=\"1\",protocol=\"srt\",state=\"forwarding\","
      "type=\"srt\"}";
  struct Case {
    std::string query;
    std::string want;
  };
  // With no destination at all, the plain type query writes zero lines without labels, while a
  // further filter by path or by destination leaves the body empty.
  const std::vector<Case> withoutDests = {
      {"type=forward_dests", "# Forward destinations\nforward_dests 0\nforward_dests_outbound_bytes 0\n\n"},
      {"type=forward_dests&path=a", ""},
      {"forward_dest=00000000-0000-4000-8000-000000000002", ""},
  };
  for (const auto& c : withoutDests) EXPECT_EQ(Body({.PathManager = &pm_}, c.query), c.want) << c.query;

  // "b" has two destinations; "a"'s list is empty, and a path whose list
  // fails ("path not found") contributes nothing.
  pm_.Paths.push_back(Path("gone", false));
  pm_.Dests["b"] = {Dest(1, 0, 10), Dest(2, 1, 20)};
  // The line on the protocol label is written only along with real destinations; the zero lines
  // above come without it.
  const std::string header =
      "# Forward destinations\n# The forward_dests protocol label is deprecated and superseded by type.\n";
  const std::vector<Case> withDests = {
      {"forward_dest=00000000-0000-4000-8000-000000000002",
       header + "forward_dests" + dest2 + " 1\nforward_dests_outbound_bytes" + dest2 + " 20\n\n"},
      {"type=forward_dests&path=a", ""},
  };
  for (const auto& c : withDests) EXPECT_EQ(Body({.PathManager = &pm_}, c.query), c.want) << c.query;
  const std::string all = Body({.PathManager = &pm_}, "type=forward_dests");
  EXPECT_EQ(all.substr(0, header.size()), header);
  EXPECT_NE(all.find("forward_dests_outbound_bytes" + dest2 + " 20\n"), std::string::npos) << all;
  // Two header lines, two destinations with two lines each, and the closing empty line: 7 line
  // feeds.
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 2 + 4 + 1);
}

TEST_F(MetricsRender, FiltersAndTypes) {
  pm_.Paths = {Path("live", true)};
  const Sources all{.PathManager = &pm_, .RTSPServer = &rtsp_, .SRTServer = &srt_};
  struct Case {
    std::string query;
    std::string want;
  };
  // In the last case HLS is not registered, so the empty body shows that the first type was taken;
  // had "paths" counted, the path lines would appear.
  const std::vector<Case> cases = {
      // A path that does not exist: both headers, each with its empty line.
      {"path=nothere", "# Paths\n\n# Paths (deprecated)\n\n"},
      // A connection filter while the server has no connection: nothing.
      {"rtsp_conn=00000000-0000-4000-8000-000000000009", ""},
      {"type=unknown", ""},
      {"type=srt_conns", "# SRT connections\n# The remoteAddr label is deprecated.\n"},
      // Empty values count as absent; the first of repeated values counts.
      {"path=&type=", ""},
      {"type=hls_sessions&type=paths", ""},
  };
  for (const auto& c : cases) {
    auto got = Body(all, c.query);
    // Two queries are not compared with `want` as a whole. The SRT one is checked by its header
    // and its line count, 2 + 55 + 1 = 58, and the one with empty values must equal the body of an
    // empty query.
    if (c.query == "type=srt_conns") {
      EXPECT_EQ(got.substr(0, c.want.size()), c.want);
      EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 2 + 55 + 1) << got;
    } else if (c.query == "path=&type=") {
      EXPECT_EQ(got, Body(all, "")) << c.query;
    } else {
      EXPECT_EQ(got, c.want) << c.query;
    }
  }

  // With connections, a filter that matches none leaves the headers.
  defs::APIRTSPConn conn;
  conn.ID = ID(1);
  conn.InboundBytes = 7;
  rtsp_.Conns = {conn};
  // The same filter gave an empty body while the server had no connection; with one connection
  // that does not match, both headers stay, each with its empty line.
  EXPECT_EQ(Body(all, "rtsp_conn=00000000-0000-4000-8000-000000000009"),
            "# RTSP connections\n\n# RTSP connections (deprecated)\n\n");
  // InboundBytes alone is set, yet 7 appears twice: the deprecated bytes_received line reads the
  // same field.
  EXPECT_EQ(Body(all, "rtsp_conn=00000000-0000-4000-8000-000000000001"),
            "# RTSP connections\n"
            "rtsp_conns{id=\"00000000-0000-4000-8000-000000000001\"} 1\n"
            "rtsp_conns_inbound_bytes{id=\"00000000-0000-4000-8000-000000000001\"} 7\n"
            "rtsp_conns_outbound_bytes{id=\"00000000-0000-4000-8000-000000000001\"} 0\n"
            "\n"
            "# RTSP connections (deprecated)\n"
            "rtsp_conns_bytes_received{id=\"00000000-0000-4000-8000-000000000001\"} 7\n"
            "rtsp_conns_bytes_sent{id=\"00000000-0000-4000-8000-000000000001\"} 0\n"
            "\n");
}

TEST_F(MetricsRender, RegisteredServerWithoutItemsWritesZeroLines) {
  const std::string got = Body({.RTSPSServer = &rtsp_}, "");
  EXPECT_TRUE(
      got.starts_with("# RTSPS connections\n"
                      "rtsps_conns 0\n"
                      "rtsps_conns_inbound_bytes 0\n"
                      "rtsps_conns_outbound_bytes 0\n"
                      "\n"
                      "# RTSPS connections (deprecated)\n"
                      "rtsps_conns_bytes_received 0\n"
                      "rtsps_conns_bytes_sent 0\n"
                      "\n"
                      "# RTSPS sessions\n"))
      << got;
  // Sections 7 and 8 complete: 5 + 23 names, 5 header lines, 4 empty lines.
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 5 + 23 + 5 + 4);
  EXPECT_NE(got.find("# RTSPS sessions\n# The remoteAddr label is deprecated.\nrtsps_sessions 0\n"), std::string::npos);
  EXPECT_NE(got.find("rtsps_sessions_inbound_rtp_packets_jitter 0\n"), std::string::npos);
  EXPECT_NE(got.find("# RTSPS sessions (deprecated)\nrtsps_sessions_bytes_received 0\n"), std::string::npos);
  // "rtsps_" does not contain "rtsp_", as an "s" follows the "p", so this search finds only lines
  // written with the wrong prefix.
  EXPECT_EQ(got.find("rtsp_"), std::string::npos);
  // A failing list is an empty one.
  srt_.Fails = true;
  const std::string srt = Body({.SRTServer = &srt_}, "");
  EXPECT_EQ(std::count(srt.begin(), srt.end(), '\n'), 2 + 55 + 1);
}

TEST_F(MetricsRender, SessionLinesAndFloats) {
  defs::APIRTSPSession s;
  s.ID = ID(3);
  s.Path = "cam";
  s.RemoteAddr = "127.0.0.1:5000";
  s.State = "read";
  s.InboundRTPPacketsJitter = 0.25;
  s.OutboundRTPPackets = 12;
  rtsp_.Sessions = {s};
  const std::string t =
      "{id=\"00000000-0000-4000-8000-000000000003\",path=\"cam\",remoteAddr=\"127.0.0.1:5000\","
      "state=\"read\"}";
  const std::string got = Body({.RTSPServer = &rtsp_}, "type=rtsp_sessions");
  EXPECT_NE(got.find("rtsp_sessions" + t + " 1\n"), std::string::npos) << got;
  EXPECT_NE(got.find("rtsp_sessions_inbound_rtp_packets_jitter" + t + " 0.25\n"), std::string::npos) << got;
  // The jitter is written under its current and its deprecated name, and the packets sent come
  // from OutboundRTPPackets.
  EXPECT_NE(got.find("rtsp_sessions_rtp_packets_jitter" + t + " 0.25\n"), std::string::npos) << got;
  EXPECT_NE(got.find("rtsp_sessions_rtp_packets_sent" + t + " 12\n"), std::string::npos) << got;

  defs::APISRTConn c;
  c.ID = ID(4);
  c.State = "publish";
  c.Stats.MsRTT = 2;
  c.Stats.ByteMSS = 1500;
  c.Stats.BytesSent = 1;
  c.Stats.BytesReceived = 2;
  srt_.Conns = {c};
  const std::string srt = Body({.SRTServer = &srt_}, "");
  EXPECT_NE(srt.find("srt_conns_ms_rtt{"), std::string::npos);
  // The search text runs across the line feed, so it checks the value 2 without decimals and also
  // which metric follows the round-trip time.
  EXPECT_NE(srt.find("state=\"publish\"} 2\nsrt_conns_mbps_send_rate"), std::string::npos) << srt;
  EXPECT_NE(srt.find("srt_conns_bytes_mss{"), std::string::npos);
  // If the sent line were missing, find would return npos, the largest size_t, and the comparison
  // would fail as well.
  EXPECT_LT(srt.find("srt_conns_bytes_sent{"), srt.find("srt_conns_bytes_received{"));
}

TEST(MetricsLine, Values) {
  struct Case {
    double value;
    std::string_view want;
  };
  // 0.1 has no exact binary form but must come out as the shortest text that reads back the same,
  // and 1e21 must be written out in digits without an exponent.
  const std::vector<Case> floats = {
      {2, "2"},
      {0.25, "0.25"},
      {0, "0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {1e21, "1000000000000000000000"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {-3.5, "-3.5"},
  };
  for (const auto& c : floats) {
    std::string buf;
    metricFloat(buf, "m", "", c.value);
    EXPECT_EQ(buf, "m " + std::string(c.want) + "\n");
  }
  std::string buf;
  // Byte order puts "B" before "a" and "b", and the quote inside the value is written unescaped.
  metric(buf, "m", tags({{"b", "2"}, {"a", "x\"y"}, {"B", ""}}), -5);
  // Values are signed on output: the largest uint64_t becomes -1 in the cast, as would show for a
  // counter that high.
  metric(buf, "n", "", static_cast<int64_t>(std::numeric_limits<uint64_t>::max()));
  EXPECT_EQ(buf, "m{B=\"\",a=\"x\"y\",b=\"2\"} -5\nn -1\n");
}

// ---- the listener ----

class MetricsListener : public ::testing::Test {
 protected:
  common::Runtime rt_{4};
  testsupport::LogLines log_;
  Metrics m_;
  FakePathManager pm_;

  // The settings must be in place before Initialize. Port 0 lets the system pick a free port,
  // which ListenAddress then reports, and the zero delay spares the tests the random wait after a
  // refusal.
  void SetUp() override {
    m_.Runtime = &rt_;
    m_.Address = "127.0.0.1:0";
    m_.ReadTimeout = 10s;
    m_.WriteTimeout = 10s;
    m_.AuthErrorDelay = 0ns;
    m_.AuthManager = [](auth::Request req) -> common::Task<auth::Result> {
      EXPECT_EQ(req.Action.String(), "metrics");
      const auto& c = *req.Credentials;
      // The flag in the error selects the answer: true, for missing credentials, brings a 401 with
      // a Www-Authenticate header, while false, for wrong ones, brings a 401 without it and a
      // warning in the log.
      if (c.User.empty() && c.Token.empty()) {
        co_return tl::unexpected(auth::Error{common::Error("credentials are missing"), true});
      }
      if (c.User != "u" || c.Pass != "p") {
        co_return tl::unexpected(auth::Error{common::Error("wrong credentials"), false});
      }
      co_return std::string("u");
    };
    m_.Parent = &log_;
    ASSERT_TRUE(m_.Initialize());
  }
  // Runs before the members are destroyed, so the listener stops while the fake source, the log
  // and the runtime still exist.
  void TearDown() override { m_.Close(); }
  // The single quotes keep the shell from acting on "?" and "&" in the target.
  std::string URL(const std::string& target, bool creds = true) {
    return "'http://" + std::string(creds ? "u:p@" : "") + m_.ListenAddress() + target + "'";
  }
};

TEST_F(MetricsListener, StepsAndRoutes) {
  auto lines = log_.Take();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "info [metrics] started with listener on 127.0.0.1:0 (TCP/HTTP)");

  auto none = Curl(URL("/metrics", false));
  EXPECT_EQ(none.status, 401);
  EXPECT_NE(none.headers.find("Www-Authenticate: Basic realm=\"relaynox\""), std::string::npos) << none.headers;
  EXPECT_EQ(none.body, R"({"status":"error","error":"authentication error"})");

  auto wrong = Curl("'http://u:x@" + m_.ListenAddress() + "/metrics'");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.headers.find("Www-Authenticate"), std::string::npos);
  // Two requests have been refused by now, but only the one with wrong credentials may log a
  // warning.
  int warnings = 0;
  for (const auto& l : log_.Take()) {
    if (l.starts_with("warn [metrics] [conn 127.0.0.1:") && l.find("failed to authenticate") != std::string::npos) {
      warnings++;
    }
  }
  EXPECT_EQ(warnings, 1);

  auto pre = Curl("-X OPTIONS -H 'Access-Control-Request-Method: GET' " + URL("/metrics", false));
  EXPECT_EQ(pre.status, 204);
  EXPECT_NE(pre.headers.find("Access-Control-Allow-Methods: OPTIONS, GET"), std::string::npos);
  EXPECT_NE(pre.headers.find("Access-Control-Allow-Headers: Authorization"), std::string::npos);
  // Without the Access-Control-Request-Method header an OPTIONS request is no pre-flight: it goes
  // on to authentication and gets 401. With credentials it reaches the router, which has no such
  // route, hence 404.
  EXPECT_EQ(Curl("-X OPTIONS " + URL("/metrics", false)).status, 401);
  auto other = Curl("-X OPTIONS " + URL("/metrics"));
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, "404 page not found");
  EXPECT_EQ(Curl(URL("/other")).status, 404);

  // Nothing registered, or an unknown type: 200 with an empty body.
  auto empty = Curl(URL("/metrics?type=unknown"));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  m_.SetPathManager(static_cast<defs::APIPathManager*>(&pm_));
  auto paths = Curl(URL("/metrics"));
  EXPECT_EQ(paths.status, 200);
  EXPECT_EQ(paths.body, kEmptyPaths);
  EXPECT_NE(paths.headers.find("Content-Type: text/plain; charset=utf-8"), std::string::npos) << paths.headers;
  // The cast picks one of the two SetPathManager overloads; a bare nullptr would fit both.
  m_.SetPathManager(static_cast<defs::APIPathManager*>(nullptr));
  EXPECT_EQ(Curl(URL("/metrics")).body, "");
}

// A scrape while the path manager is replaced: the clearing setter returns
// only after the running list call has, and the scrape answers 200.
TEST_F(MetricsListener, ClearingWaitsForRunningCalls) {
  // The one free slot lets the later TrySend succeed even if the list call has signalled Entered
  // but has not yet reached Receive.
  common::Channel<int> gate(1);
  pm_.Gate = &gate;
  auto entered = pm_.Entered.get_future();
  m_.SetPathManager(static_cast<defs::APIPathManager*>(&pm_));
  // Needs the explicit async policy: a deferred call would start only at get(), and the wait on
  // `entered` below would never end.
  auto scrape = std::async(std::launch::async, [&] { return Curl(URL("/metrics?type=paths")); });
  entered.wait();

  std::mutex mu;
  std::vector<std::string> order;
  // The setter blocks until the list call returns, and that needs the gate opened further down, so
  // it has to run on a thread of its own.
  std::thread clearer([&] {
    m_.SetPathManager(static_cast<defs::APIPathManager*>(nullptr));
    std::lock_guard lock(mu);
    order.push_back("cleared");
  });
  {
    std::lock_guard lock(mu);
    // Noted before the gate opens, so a setter that waits as it should can add its entry only
    // after this one.
    order.push_back("released");
  }
  ASSERT_TRUE(gate.TrySend(1));
  clearer.join();
  auto r = scrape.get();
  EXPECT_EQ(r.status, 200);
  // The scrape works on the registrations it copied at its start, so it still writes the path
  // lines although the source has been cleared meanwhile.
  EXPECT_EQ(r.body, kEmptyPaths);
  EXPECT_EQ(order, (std::vector<std::string>{"released", "cleared"}));
}

}  // namespace
}  // namespace velm::metrics
