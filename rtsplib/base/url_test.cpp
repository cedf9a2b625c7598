#include "rtsplib/base/url.hpp"

#include <gtest/gtest.h>

#include "common/test_util.hpp"

namespace rivelka::base {
namespace {

using common::testing::ErrorOf;

TEST(ParseURL, Table) {
  struct Case {
    const char* text;
    const char* error;  // empty: success
    const char* scheme = "";
    const char* user = nullptr;  // nullptr: no user information
    const char* password = "";
    const char* host = "";
    const char* path = "";
    const char* query = "";
  };
  const Case cases[] = {
      {"rtsp://host:8554/stream", "", "rtsp", nullptr, "", "host:8554", "/stream"},
      {"rtsp://[::1]:8554/stream?ch=1&x", "", "rtsp", nullptr, "", "[::1]:8554", "/stream", "ch=1&x"},
      // The scheme is compared and returned in lower case.
      {"RTSP://host/stream", "", "rtsp", nullptr, "", "host", "/stream"},
      {"RTSPS://host/stream", "", "rtsps", nullptr, "", "host", "/stream"},
      {"http://host/stream", "unsupported scheme 'http'"},
      {"RTMP://host/stream", "unsupported scheme 'rtmp'"},
      {"rtsp://host/stream#frag", "URLs with fragments are not supported"},
      {"rtsp:host/stream", "URLs with opaque data are not supported"},
      {"rtsp://host:x/stream", R"(parse "rtsp://host:x/stream": invalid port ":x" after host)"},
      // IPv6 zones (RFC 6874): ASCII names only (found by fuzzing: a raw
      // byte above 0x7F was accepted, then written escaped, which does not
      // read again).
      {"rtsp://[fe80::1%25eth0]:8554/s", "", "rtsp", nullptr, "", "[fe80::1%eth0]:8554", "/s"},
      {"rtsp://[%25\xff]", R"(parse "rtsp://[%25\xff]": invalid character "\xff" in host name)"},
      {"rtsp://[%25]\xaa]", R"(parse "rtsp://[%25]\xaa]": invalid character "\xaa" in host name)"},
      {"rtsp://[fe80::1%25e\xc3\xa9]:8554/s",
       "parse \"rtsp://[fe80::1%25e\xc3\xa9]:8554/s\": invalid character \"\\xc3\" in host name"},

      // An "@" in the password, with a "%" after it: the "%" is taken as
      // typed, and a "%25" there is the same "%".
      {"rtsp://admin:p@ss%word@192.168.1.10:554/stream", "", "rtsp", "admin", "p@ss%word", "192.168.1.10:554",
       "/stream"},
      {"rtsp://admin:p@ss%25word@host/stream", "", "rtsp", "admin", "p@ss%word", "host", "/stream"},
      {"rtsp://admin:p@ss%zz@host/stream", "", "rtsp", "admin", "p@ss%zz", "host", "/stream"},
      // The host part ends at the first "/" after the first "@": escapes in
      // the path keep their meaning.
      {"rtsp://u:p@ss@host/a%20b", "", "rtsp", "u", "p@ss", "host", "/a b"},
      // Without an "@" in it, the password is percent-decoded as usual.
      {"rtsp://admin:%41b@host/stream", "", "rtsp", "admin", "Ab", "host", "/stream"},
      {"rtsp://user:%zz@host/x", R"(parse "rtsp://user:%zz@host/x": invalid URL escape "%zz")"},
      // No "/" after the credentials: nothing is pre-escaped.
      {"rtsp://admin:p@ss@host", "", "rtsp", "admin", "p@ss", "host", ""},
      {"rtsp://admin:p@ss%@host", R"(parse "rtsp://admin:p@ss%@host": invalid URL escape "%")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto u = ParseURL(c.text);
    EXPECT_EQ(ErrorOf(u), c.error);
    if (!u) continue;
    EXPECT_EQ(u->Scheme, c.scheme);
    if (c.user == nullptr) {
      EXPECT_FALSE(u->User.has_value());
    } else {
      ASSERT_TRUE(u->User.has_value());
      EXPECT_EQ(u->User->Username, c.user);
      EXPECT_EQ(u->User->Password, c.password);
    }
    EXPECT_EQ(u->Host, c.host);
    EXPECT_EQ(u->Path, c.path);
    EXPECT_EQ(u->RawQuery, c.query);
    EXPECT_TRUE(u->Opaque.empty());
    EXPECT_TRUE(u->Fragment.empty());
  }
}

TEST(ParseURL, Clones) {
  auto u = ParseURL("rtsp://user:pass@host:554/a/b?x=1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->String(), "rtsp://user:pass@host:554/a/b?x=1");
  EXPECT_EQ(Clone(*u), *u);
  const URL anon = CloneWithoutCredentials(*u);
  EXPECT_EQ(anon.String(), "rtsp://host:554/a/b?x=1");
  EXPECT_EQ(u->String(), "rtsp://user:pass@host:554/a/b?x=1");
  EXPECT_EQ(u->RequestURI(), "/a/b?x=1");
  EXPECT_EQ(u->Hostname(), "host");
  EXPECT_EQ(u->Port(), "554");
}

}  // namespace
}  // namespace rivelka::base
