#include "common/url.hpp"

#include <gtest/gtest.h>

#include "common/test_util.hpp"

namespace common {
namespace {

using common::testing::ErrorOf;

TEST(URL, Parse) {
  auto u = ParseURL("RTSP://user:pa%24s@host:8554/cam%201?x=1&y=%20#fr%41g");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->Scheme, "rtsp");
  ASSERT_TRUE(u->User);
  EXPECT_EQ(u->User->Username, "user");
  EXPECT_EQ(u->User->Password, "pa$s");
  EXPECT_TRUE(u->User->PasswordSet);
  EXPECT_EQ(u->Host, "host:8554");
  EXPECT_EQ(u->Hostname(), "host");
  EXPECT_EQ(u->Port(), "8554");
  EXPECT_EQ(u->Path, "/cam 1");
  EXPECT_EQ(u->RawPath, "");
  EXPECT_EQ(u->RawQuery, "x=1&y=%20");
  EXPECT_EQ(u->Fragment, "frAg");
  EXPECT_EQ(u->RequestURI(), "/cam%201?x=1&y=%20");
  EXPECT_EQ(u->String(), "rtsp://user:pa$s@host:8554/cam%201?x=1&y=%20#fr%41g");  // the fragment as written

  // An escaped slash keeps its encoded form.
  u = ParseURL("http://h/a%2Fb");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Path, "/a/b");
  EXPECT_EQ(u->EscapedPath(), "/a%2Fb");

  u = ParseURL("http://[fe80::1]:80");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Hostname(), "fe80::1");
  EXPECT_EQ(u->Port(), "80");
  EXPECT_EQ(u->RequestURI(), "/");

  u = ParseURL("mailto:someone@example.com");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Opaque, "someone@example.com");

  u = ParseURL("rtsp://h/p?");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->ForceQuery);
  EXPECT_EQ(u->String(), "rtsp://h/p?");

  u = ParseURL("file:///tmp/x");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Host, "");
  EXPECT_EQ(u->Path, "/tmp/x");
  EXPECT_EQ(u->String(), "file:///tmp/x");
}

TEST(URL, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://h:port/", R"(parse "http://h:port/": invalid port ":port" after host)"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"1http://x", R"(parse "1http://x": first path segment in URL cannot contain colon)"},
      {"http://h/\x01", R"(parse "http://h/\x01": net/url: invalid control character in URL)"},
      {"http://u:%zz@h/", R"(parse "http://u:%zz@h/": invalid URL escape "%zz")"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://u<@h/", R"(parse "http://u<@h/": net/url: invalid userinfo)"},
      {"http://h/%", R"(parse "http://h/%": invalid URL escape "%")"},
      // IPv6 zones are ASCII: a raw byte above 0x7F was accepted, then
      // written escaped, which does not read again.
      {"http://[fe80::1%25e\xc3\xa9]/", "parse \"http://[fe80::1%25e\xc3\xa9]/\": invalid character \"\\xc3\" in host name"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(ErrorOf(ParseURL(text)), error) << text;
}

// A request's target: a leading "//" is part of the path, never a host.
TEST(URL, ParseRequestURI) {
  struct Case {
    const char* text;
    const char* host;
    const char* path;
    const char* query;
  };
  const Case cases[] = {
      {"/live/cam?user=x", "", "/live/cam", "user=x"},
      {"//evil.example/a/../b", "", "//evil.example/a/../b", ""},
      {"///x", "", "///x", ""},
      {"http://h:8/p?q", "h:8", "/p", "q"},
  };
  for (const auto& c : cases) {
    auto u = ParseRequestURI(c.text);
    ASSERT_TRUE(u) << c.text;
    EXPECT_EQ(u->Host, c.host) << c.text;
    EXPECT_EQ(u->Path, c.path) << c.text;
    EXPECT_EQ(u->RawQuery, c.query) << c.text;
  }
  EXPECT_EQ(ErrorOf(ParseRequestURI("cam")), R"(parse "cam": invalid URI for request)");
  EXPECT_EQ(ErrorOf(ParseRequestURI("")), R"(parse "": invalid URI for request)");
  // As a URL, the same text names a host.
  EXPECT_EQ(ParseURL("//evil.example/a")->Host, "evil.example");
}

TEST(URL, WrittenFormReadsBack) {
  const char* texts[] = {
      "rtsp://user:p%40ss@host:554/a/b?c=d",
      "http://host/a%2Fb%3Fc",
      "srt://host:9000?streamid=publish:cam1&passphrase=x",
      "https://[::1]:8443/",
      "http://[fe80::1%25eth0]:8080/",
      "whip://h/p#x%20y",
  };
  for (const char* text : texts) {
    auto u = ParseURL(text);
    ASSERT_TRUE(u) << text;
    EXPECT_EQ(u->String(), text);
    auto again = ParseURL(u->String());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *u) << text;
  }
  // After a scheme, a path that begins with "//" is written after an empty
  // authority, so that it does not read as a host (found by fuzzing:
  // "rtsp:/%2F\xc3\xa9" was written as "rtsp://%C3%A9").
  const std::pair<const char*, const char*> paths[] = {
      {"rtsp:/%2F\xc3\xa9", "rtsp:////%C3%A9"},
      {"rtsp:/%2F[x", "rtsp:/%2F[x"},  // the path as written is kept
  };
  for (const auto& [text, written] : paths) {
    auto u = ParseURL(text);
    ASSERT_TRUE(u) << text;
    EXPECT_EQ(u->String(), written);
    auto again = ParseURL(u->String());
    ASSERT_TRUE(again) << text;
    EXPECT_EQ(again->Host, u->Host) << text;
    EXPECT_EQ(again->Path, u->Path) << text;
  }
}

TEST(URL, ParseQuery) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(*ParseQuery("a=1&b=x+y&a=%2F&&flag"), (Pairs{{"a", "1"}, {"b", "x y"}, {"a", "/"}, {"flag", ""}}));
  EXPECT_EQ(*ParseQuery(""), Pairs{});
  EXPECT_EQ(ParseQuery("a=1;b=2").error().Message(), "invalid semicolon separator in query");
  EXPECT_FALSE(ParseQuery("a=%zz"));
  EXPECT_EQ(QueryValue(*ParseQuery("x=1&token=t1&token=t2"), "token"), "t1");
  EXPECT_EQ(QueryValue(*ParseQuery("x=1"), "token"), std::nullopt);
}

TEST(URL, QueryEscaping) {
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(*QueryUnescape("a+b%26"), "a b&");
  EXPECT_FALSE(QueryUnescape("%g0"));
}

// RFC 3986 section 5.4: normal and abnormal examples against one base.
TEST(URL, ResolveReference) {
  const URL base = *ParseURL("http://a/b/c/d;p?q");
  const std::pair<const char*, const char*> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"https://x:1/y/../z", "https://x:1/z"},
  };
  for (const auto& [ref, want] : cases) {
    auto r = ParseURL(ref);
    ASSERT_TRUE(r) << ref;
    EXPECT_EQ(ResolveReference(base, *r).String(), want) << ref;
  }
  // The user information of the base stays for references without authority.
  const URL with_user = *ParseURL("http://u:p@h/live/index.m3u8");
  EXPECT_EQ(ResolveReference(with_user, *ParseURL("seg%201.ts")).String(), "http://u:p@h/live/seg%201.ts");
}

TEST(URL, RedactedAndEncodedQuery) {
  EXPECT_EQ(ParseURL("http://user:secret@h/a")->Redacted(), "http://user:xxxxx@h/a");
  EXPECT_EQ(ParseURL("http://user@h/a")->Redacted(), "http://user@h/a");
  EXPECT_EQ(ParseURL("http://h/a?x=1")->Redacted(), "http://h/a?x=1");
  EXPECT_EQ(EncodeQuery({{"b", "2"}, {"_HLS_skip", "YES"}, {"a", "x y"}, {"b", "1"}}), "_HLS_skip=YES&a=x+y&b=2&b=1");
  EXPECT_EQ(EncodeQuery({}), "");
}

}  // namespace
}  // namespace common
