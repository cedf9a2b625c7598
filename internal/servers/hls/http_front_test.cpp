#include <gtest/gtest.h>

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
  };
  for (const auto& c : cases) {
    const std::string out = Curl(c.args);
    for (const auto& p : c.parts) EXPECT_NE(out.find(p), std::string::npos) << c.args << "\n" << out;
  }
  f.Unpublish(*pub);
}

}  // namespace
}  // namespace velm::servers::hls
