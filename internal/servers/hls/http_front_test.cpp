#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "internal/servers/hls/server.hpp"
#include "internal/servers/hls/server_test_util.hpp"

namespace velm::servers::hls {
namespace {

using namespace hlstest;  // NOLINT

// curl's status line, headers and body of one request.
std::string Curl(const std::string& args) {
  int status = 0;
  return RunCommand("curl -s -i --max-time 20 " + args, &status);
}

// The answers that need no media: 404s, the pre-flight, redirects, the
// cookie check, a segment without session and the set-up errors.
TEST(HTTPFront, Answers) {
  Fixture f({"cam", "empty"});
  f.server.Address = "127.0.0.1:0";
  f.server.AlwaysRemux = true;
  f.Start();
  const std::string base = "http://" + f.server.ListenAddress();
  auto pub = f.Publish("cam", stream::testing::Desc({{"video", H264()}}));
  ASSERT_TRUE(pub);

  struct Case {
    std::string args;
    std::vector<std::string> parts;  // each must be in the answer
  };
  const std::vector<Case> cases = {
      {base + "/", {"HTTP/1.1 404", "404 page not found"}},
      {base + "/favicon.ico", {"HTTP/1.1 404"}},
      {"-X POST " + base + "/cam/index.m3u8", {"HTTP/1.1 404"}},
      {"-X OPTIONS " + base + "/cam/index.m3u8", {"HTTP/1.1 404"}},
      {"-X OPTIONS -H 'Access-Control-Request-Method: GET' " + base + "/cam/index.m3u8",
       {"HTTP/1.1 204", "Access-Control-Allow-Methods: OPTIONS, GET",
        "Access-Control-Allow-Headers: Authorization, Range"}},
      {base + "/cam", {"HTTP/1.1 302", "Location: /cam/\r\n"}},
      {"'" + base + "/cam?a=1'", {"HTTP/1.1 302", "Location: /cam/?a=1\r\n"}},
      {"'" + base + "/cam/index.m3u8?a=b'",
       {"HTTP/1.1 302", "Location: /cam/index.m3u8?a=b&cookieCheck=1\r\n",
        "Set-Cookie: cookieCheck=1; HttpOnly; Secure; SameSite=None; Partitioned"}},
      {"'" + base + "/cam/index.m3u8?cookieCheck=2'", {"HTTP/1.1 302", "Location: /cam/index.m3u8?cookieCheck=1\r\n"}},
      {base + "/cam/seg1.mp4",
       {"HTTP/1.1 401", "application/json; charset=utf-8", R"({"status":"error","error":"session not found"})"}},
      {"'" + base + "/cam/seg1.mp?session=0f8fad5b-d9cb-469f-a165-70867728950e'",
       {"HTTP/1.1 401", "session not found"}},
      {"'" + base + "/empty/index.m3u8?cookieCheck=1'",
       {"HTTP/1.1 404", R"("error":"no stream is available on path 'empty'")"}},
      {"'" + base + "/nope/index.m3u8?cookieCheck=1'", {"HTTP/1.1 500", R"("error":"path 'nope' is not configured")"}},
      // The player page of a folder, its script in any folder.
      {base + "/cam/",
       {"HTTP/1.1 200", "Cache-Control: max-age=3600", "Content-Type: text/html", "<video", "hls.min.js",
        "'index.m3u8' + window.location.search"}},
      {base + "/nope/", {"HTTP/1.1 500", R"("error":"path 'nope' is not configured")"}},
      {base + "/cam/hls.min.js",
       {"HTTP/1.1 200", "Cache-Control: max-age=3600", "Content-Type: application/javascript",
        "\n//# sourceMappingURL=hls.min.js.map"}},
      {base + "/a/b/hls.min.js", {"HTTP/1.1 200", "application/javascript"}},
      {base + "/hls.min.js", {"HTTP/1.1 302", "Location: /hls.min.js/\r\n"}},
      {base + "/cam/hls.min.js.map", {"HTTP/1.1 404"}},
  };
  for (const auto& c : cases) {
    const std::string out = Curl(c.args);
    for (const auto& p : c.parts) EXPECT_NE(out.find(p), std::string::npos) << c.args << "\n" << out.substr(0, 2000);
  }
  // The script whole, byte for byte.
  int status = 0;
  EXPECT_EQ(RunCommand("curl -s --max-time 20 " + base + "/cam/hls.min.js | sha256sum", &status).substr(0, 64),
            "a12e7ee1cd64a69dcdb314157e45dafcba705bfb0b1440b7935cb265d374423e");
  f.Unpublish(*pub);
}

// A viewer through the front: the playlists' addresses carry the session,
// answers are private to it and counted; the CDN skips the cookie check and
// keeps the muxer's caching; ffprobe reads both streams over HTTP.
TEST(HTTPFront, Playback) {
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "velm-hls-front";
  std::filesystem::create_directories(dir);
  TSFeed feed((dir / "feed.ts").string());
  ASSERT_EQ(feed.error, "");
  Fixture f({"cam"});
  f.server.Address = "127.0.0.1:0";
  f.server.AlwaysRemux = true;
  f.server.CDNSecret = "cdn-secret";
  f.server.TrustedProxies.push_back(conf::MustParseCIDR("127.0.0.1/32"));
  f.Start();
  const std::string base = "http://" + f.server.ListenAddress();
  auto pub = f.Publish("cam", feed.desc);
  ASSERT_TRUE(pub);
  EXPECT_NE(f.log.WaitFor("is converting into HLS"), "");
  feed.Feed(*pub->SubStream);

  const std::string main = Curl("'" + base + "/cam/index.m3u8?cookieCheck=1&a=b'");
  EXPECT_NE(main.find("HTTP/1.1 200"), std::string::npos) << main;
  EXPECT_NE(main.find("Cache-Control: private, no-cache"), std::string::npos) << main;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(main, m, std::regex(R"(([A-Za-z0-9_]+_stream\.m3u8\?a=b&session=[0-9a-f-]{36}))"))) << main;
  const std::string media = Curl("'" + base + "/cam/" + m[1].str() + "'");
  EXPECT_NE(media.find("HTTP/1.1 200"), std::string::npos) << media;
  EXPECT_NE(media.find("#EXTINF"), std::string::npos) << media;
  // The same address from a session that does not exist.
  const std::string other = std::regex_replace(m[1].str(), std::regex("session=[0-9a-f-]{36}"),
                                               "session=0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_NE(Curl("'" + base + "/cam/" + other + "'").find("HTTP/1.1 401"), std::string::npos);

  const std::string cdn = Curl("-H 'Authorization: Bearer cdn-secret' " + base + "/cam/index.m3u8");
  EXPECT_NE(cdn.find("HTTP/1.1 200"), std::string::npos) << cdn;
  EXPECT_EQ(cdn.find("private, no-cache"), std::string::npos) << cdn;
  EXPECT_EQ(cdn.find("session="), std::string::npos) << cdn;
  const std::string not_cdn = Curl("-H 'Authorization: Bearer cdn-secreT' " + base + "/cam/index.m3u8");
  EXPECT_NE(not_cdn.find("HTTP/1.1 302"), std::string::npos) << not_cdn;

  auto sessions = Sync(f.rt, f.server.APISessionsList());
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->Items.size(), 2u);
  EXPECT_TRUE(sessions->Items[0].OutboundBytes > 0 || sessions->Items[1].OutboundBytes > 0);
  auto muxers = Sync(f.rt, f.server.APIMuxersList());
  ASSERT_TRUE(muxers);
  ASSERT_EQ(muxers->Items.size(), 1u);
  EXPECT_GT(muxers->Items[0].OutboundBytes, 0u);

  // Behind a trusted proxy the client is the forwarded address: a new
  // session of its own, and its secret is not valid from the proxy's own
  // address.
  const std::string proxied = Curl("-H 'X-Forwarded-For: 192.0.2.7' '" + base + "/cam/index.m3u8?cookieCheck=1'");
  std::smatch pm;
  ASSERT_TRUE(std::regex_search(proxied, pm, std::regex(R"(([A-Za-z0-9_]+_stream\.m3u8\?session=[0-9a-f-]{36}))")))
      << proxied;
  EXPECT_NE(Curl("-H 'X-Forwarded-For: 192.0.2.7' '" + base + "/cam/" + pm[1].str() + "'").find("HTTP/1.1 200"),
            std::string::npos);
  EXPECT_NE(Curl("'" + base + "/cam/" + pm[1].str() + "'").find("HTTP/1.1 401"), std::string::npos);
  {
    auto all = Sync(f.rt, f.server.APISessionsList());
    ASSERT_TRUE(all);
    ASSERT_EQ(all->Items.size(), 3u);
    EXPECT_EQ(all->Items[2].RemoteAddr.rfind("192.0.2.7:", 0), 0u) << all->Items[2].RemoteAddr;
  }

  // The viewers kicked: their next requests are refused, the CDN's still served.
  for (const auto& item : sessions->Items) {
    if (!item.IsCDN) {
      ASSERT_TRUE(Sync(f.rt, f.server.APISessionsKick(item.ID)));
    }
  }
  const std::string kicked = Curl("'" + base + "/cam/" + m[1].str() + "'");
  EXPECT_NE(kicked.find("HTTP/1.1 401"), std::string::npos) << kicked;
  EXPECT_NE(kicked.find("session not found"), std::string::npos) << kicked;
  EXPECT_NE(Curl("-H 'Authorization: Bearer cdn-secret' " + base + "/cam/index.m3u8").find("HTTP/1.1 200"),
            std::string::npos);

  int status = 0;
  const std::string probe = RunCommand(
      "ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + base + "/cam/index.m3u8?cookieCheck=1'",
      &status);
  EXPECT_EQ(status, 0) << probe;
  EXPECT_NE(probe.find("h264"), std::string::npos) << probe;
  EXPECT_NE(probe.find("aac"), std::string::npos) << probe;
  f.Unpublish(*pub);
  std::filesystem::remove_all(dir);
}

// The metrics registry hears of the server once it serves, and of its end
// before anything closes.
TEST(Server, RegistersWithMetrics) {
  struct Metrics final : ServerMetrics {
    void SetHLSServer(defs::APIHLSServer* s) override { calls.push_back(s); }
    std::vector<defs::APIHLSServer*> calls;
  } metrics;
  Fixture f({"cam"});
  f.server.Metrics = &metrics;
  f.Start();
  EXPECT_EQ(metrics.calls, std::vector<defs::APIHLSServer*>{&f.server});
  f.server.Close();
  f.closed = true;
  EXPECT_EQ(metrics.calls, (std::vector<defs::APIHLSServer*>{&f.server, nullptr}));
}

}  // namespace
}  // namespace velm::servers::hls
