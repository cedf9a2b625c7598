#include "internal/staticsources/rtsp/source.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "common/test_util.hpp"
#include "internal/staticsources/test_support.hpp"

namespace velm::staticsources::rtsp {
namespace {

using namespace std::chrono_literals;

TEST(RTSPSource, TargetOf) {
  struct Case {
    std::string source;
    std::string scheme;
    rivelka::Tunnel tunnel;
    std::string url;
  };
  const Case cases[] = {
      {"rtsp://cam:8554/live", "rtsp", rivelka::TunnelNone, "rtsp://cam:8554/live"},
      {"rtsps://cam/live?x=1", "rtsps", rivelka::TunnelNone, "rtsps://cam/live?x=1"},
      {"rtsp+http://cam/live", "rtsp", rivelka::TunnelHTTP, "rtsp://cam/live"},
      {"rtsps+http://cam/live", "rtsps", rivelka::TunnelHTTP, "rtsps://cam/live"},
      {"rtsp+ws://cam/live", "rtsp", rivelka::TunnelWebSocket, "rtsp://cam/live"},
      {"rtsps+ws://user:pass@cam:443/live", "rtsps", rivelka::TunnelWebSocket, "rtsps://user:pass@cam:443/live"},
  };
  for (const auto& c : cases) {
    auto t = TargetOf(c.source);
    ASSERT_TRUE(t) << c.source << ": " << t.error().Message();
    EXPECT_EQ(t->Scheme, c.scheme) << c.source;
    EXPECT_EQ(t->Tunnel, c.tunnel) << c.source;
    EXPECT_EQ(t->URL.Scheme, c.scheme) << c.source;
    EXPECT_EQ(t->URL.String(), c.url) << c.source;
  }
  EXPECT_FALSE(TargetOf("rtsp://cam/live#fragment"));
  EXPECT_FALSE(TargetOf("rtsp://[::1/live"));
}

TEST(RTSPSource, CreateRangeHeader) {
  struct Case {
    std::string type;
    std::string start;
    std::optional<std::string> header;  // nothing: no Range
    bool fails;
  };
  const Case cases[] = {
      {"npt", "1m30s", "npt=90-", false},
      {"npt", "", std::nullopt, true},
      {"npt", "soon", std::nullopt, true},
      {"clock", "20240131T153000Z", "clock=20240131T153000Z-", false},
      {"clock", "2024-01-31", std::nullopt, true},
      {"smpte", "10s", "smpte=0:00:10-", false},
      {"smpte", "x", std::nullopt, true},
      {"", "", std::nullopt, false},
      {"", "garbage", std::nullopt, false},
  };
  for (const auto& c : cases) {
    conf::Path p = conf::Path::WithDefaults();
    p.RTSPRangeType = c.type;
    p.RTSPRangeStart = c.start;
    auto r = CreateRangeHeader(p);
    const std::string name = c.type + " " + c.start;
    if (c.fails) {
      EXPECT_FALSE(r) << name;
      continue;
    }
    ASSERT_TRUE(r) << name << ": " << r.error().Message();
    ASSERT_EQ(r->has_value(), c.header.has_value()) << name;
    if (c.header) {
      const auto v = (*r)->Marshal();
      ASSERT_EQ(v.size(), 1u);
      EXPECT_EQ(v[0], *c.header) << name;
    }
  }
}

TEST(RTSPSource, UDPSourcePortRange) {
  struct Case {
    std::vector<uint64_t> range;
    bool ok;
  };
  const Case cases[] = {
      {{32768, 60999}, true}, {{1000, 1000}, true}, {{}, false}, {{5000}, false}, {{1, 2, 3}, false}, {{70000, 70001}, false},
  };
  for (const auto& c : cases) {
    conf::Path p = conf::Path::WithDefaults();
    p.RTSPUDPSourcePortRange = c.range;
    auto r = UDPSourcePortRange(p);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.range.size();
    if (r) {
      EXPECT_EQ((*r)[0], c.range[0]);
      EXPECT_EQ((*r)[1], c.range[1]);
    } else {
      EXPECT_NE(r.error().Message().find("rtspUDPSourcePortRange"), std::string::npos);
    }
  }
}

// Runs that fail before the source has a stream: each is logged with the
// source's prefix and its error, the handler shows the error and waits to
// start again, and no client is left for the API.
TEST(RTSPSource, FailedRuns) {
  common::Runtime rt(2);
  boost::asio::io_context io;
  // A listener that is closed at once: connections to its port are refused.
  boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const int refused_port = closed.local_endpoint().port();
  closed.close();

  struct Case {
    std::string name;
    std::string source;
    std::vector<uint64_t> ports;
    std::string error;  // the start of the error
  };
  const Case cases[] = {
      {"short port range", "rtsp://127.0.0.1:1/live", {40000}, "rtspUDPSourcePortRange must hold two port numbers"},
      {"refused", "rtsp://127.0.0.1:" + std::to_string(refused_port) + "/live", {32768, 60999}, "dial tcp"},
      {"refused tunnel", "rtsp+ws://127.0.0.1:" + std::to_string(refused_port) + "/live", {32768, 60999},
       "dial tcp 127.0.0.1:" + std::to_string(refused_port)},
      {"refused HTTP tunnel", "rtsps+http://127.0.0.1:" + std::to_string(refused_port) + "/live", {32768, 60999},
       "dial tcp 127.0.0.1:" + std::to_string(refused_port)},
      {"bad URL", "rtsp://[::1/live", {32768, 60999}, "parse"},
  };
  for (const auto& c : cases) {
    staticsources::testing::TestHandler t(rt);
    Register(t.factories, rt);
    auto conf = std::make_shared<conf::Path>(conf::Path::WithDefaults());
    conf->Source = c.source;
    conf->RTSPUDPSourcePortRange = c.ports;
    t.Initialize(conf, 2s);
    EXPECT_EQ(t.h.APISourceDescribe(), (defs::APIPathSource{"rtspSource", ""})) << c.name;
    t.h.Start(false, "");
    ASSERT_EQ(t.clock.AwaitArmed(1), 1u) << c.name;
    auto item = t.h.APIItem();
    EXPECT_EQ(item.State, "error") << c.name;
    EXPECT_EQ(item.LastError.rfind(c.error, 0), 0u) << c.name << ": " << item.LastError;
    EXPECT_TRUE(std::holds_alternative<std::monostate>(item.TypeSpecific)) << c.name;
    const auto lines = t.path.lines.Now();
    ASSERT_GE(lines.size(), 3u) << c.name;
    EXPECT_EQ(lines[1], "[RTSP source] connecting") << c.name;
    EXPECT_EQ(lines.back(), "[RTSP source] " + item.LastError) << c.name;
    t.Stop();
  }
}

// A server that takes the connection and never answers: stopping the source
// while its first request waits ends the run at once, without an error and
// without waiting for the read time-out; no client is left for the API.
TEST(RTSPSource, StoppedWhileWaitingForAnAnswer) {
  common::Runtime rt(2);
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const int port = silent.local_endpoint().port();

  staticsources::testing::TestHandler t(rt);
  Register(t.factories, rt);
  auto conf = std::make_shared<conf::Path>(conf::Path::WithDefaults());
  conf->Source = "rtsp://127.0.0.1:" + std::to_string(port) + "/live";
  t.Initialize(conf, 3600s);
  t.h.Start(false, "");
  std::vector<std::string> lines;
  for (size_t n = 1;; ++n) {
    lines = t.path.lines.WaitFor(n);
    ASSERT_GE(lines.size(), n);
    if (lines.back().rfind("[RTSP source] [c->s] OPTIONS rtsp://127.0.0.1:", 0) == 0) break;
  }
  EXPECT_EQ(t.h.APIItem().State, "running");
  t.Stop();
  lines = t.path.lines.Now();
  EXPECT_EQ(lines.back(), "[RTSP source] stopped: done");
  for (const auto& l : lines) EXPECT_EQ(l.find("terminated"), std::string::npos) << l;
  EXPECT_TRUE(std::holds_alternative<std::monostate>(t.h.APIItem().TypeSpecific));
}

}  // namespace
}  // namespace velm::staticsources::rtsp
