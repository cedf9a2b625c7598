#include "rtsplib/base/url.hpp"

#include <gtest/gtest.h>

namespace rivelka::base {
namespace {

std::string ErrorOf(const common::Result<URL>& r) { return r ? "" : std::string(r.error().Message()); }

TEST(ParseURL, SchemesAndShapes) {
  const std::pair<const char*, const char*> cases[] = {
      {"rtsp://host:8554/stream", ""},
      {"RTSPS://host/stream", ""},
      {"http://host/stream", "unsupported scheme 'http'"},
      {"RTMP://host/stream", "unsupported scheme 'rtmp'"},
      {"rtsp://host/stream#frag", "URLs with fragments are not supported"},
      {"rtsp:host/stream", "URLs with opaque data are not supported"},
      {"rtsp://host:x/stream", R"(parse "rtsp://host:x/stream": invalid port ":x" after host)"},
      {"rtsp://user:%zz@host/x", R"(parse "rtsp://user:%zz@host/x": invalid URL escape "%zz")"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(ErrorOf(ParseURL(text)), error) << text;
  EXPECT_EQ(ParseURL("RTSP://host/stream")->Scheme, "rtsp");
}

TEST(ParseURL, Passwords) {
  // An "@" in the password, with a "%" after it: the "%" is taken as typed.
  auto u = ParseURL("rtsp://admin:p@ss%word@192.168.1.10:554/stream");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->User->Password, "p@ss%word");
  EXPECT_EQ(u->Host, "192.168.1.10:554");
  EXPECT_EQ(u->Path, "/stream");

  // A "%25" there is the same "%".
  u = ParseURL("rtsp://admin:p@ss%25word@host/stream");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->User->Password, "p@ss%word");

  // Without an "@" in it, the password is percent-decoded as usual.
  u = ParseURL("rtsp://admin:%41b@host/stream");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->User->Password, "Ab");

  // No "/" after the credentials: nothing is pre-escaped.
  u = ParseURL("rtsp://admin:p@ss@host");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->User->Password, "p@ss");
  EXPECT_EQ(u->Host, "host");
}

TEST(ParseURL, Clones) {
  auto u = ParseURL("rtsp://user:pass@host:554/a/b?x=1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->String(), "rtsp://user:pass@host:554/a/b?x=1");
  EXPECT_EQ(Clone(*u), *u);
  const URL anon = CloneWithoutCredentials(*u);
  EXPECT_EQ(anon.String(), "rtsp://host:554/a/b?x=1");
  EXPECT_EQ(u->String(), "rtsp://user:pass@host:554/a/b?x=1");
}

}  // namespace
}  // namespace rivelka::base
