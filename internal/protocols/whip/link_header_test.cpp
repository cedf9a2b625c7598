/*
 * Checks the Link header writer and reader against literal header lines, because the exact
 * spacing, order and quoting are the contract. Marshal output is compared with fixed strings and
 * then read back, malformed values are matched to their full error text, and multi-value calls
 * show what stays in Servers after a failure. The quoted string reader is also tested on its own,
 * including the text it leaves unread.
 */
#include "internal/protocols/whip/link_header.hpp"

#include <gtest/gtest.h>

#include "common/test_util.hpp"

namespace velm::protocols::whip {
namespace {

using common::testing::ErrorOf;
using webrtclib::transport::ICEServer;

TEST(LinkHeader, Marshal) {
  // The servers cover a second URL, plain credentials, characters that need escaping, and a user
  // name with an empty credential.
  LinkHeader lh{{
      {{"stun:stun.example.org:3478", "stun:unused"}, "", ""},
      {{"turn:192.0.2.1:3478?transport=tcp"}, "user", "pass"},
      {{"turns:example.org"}, R"(a"b\c)", R"(\")"},
      {{"turn:example.org"}, "u", ""},
  }};
  // In the third line the two-character credential `\"` becomes `\\\"`, as each character gets a
  // backslash of its own. The fourth keeps `credential=""`, since a non-empty user name alone
  // decides that the parameters are written.
  EXPECT_EQ(
      lh.Marshal(),
      (std::vector<std::string>{
          R"(<stun:stun.example.org:3478>; rel="ice-server")",
          R"(<turn:192.0.2.1:3478?transport=tcp>; rel="ice-server"; username="user"; credential="pass"; credential-type="password")",
          R"(<turns:example.org>; rel="ice-server"; username="a\"b\\c"; credential="\\\""; credential-type="password")",
          R"(<turn:example.org>; rel="ice-server"; username="u"; credential=""; credential-type="password")",
      }));

  LinkHeader back;
  ASSERT_EQ(ErrorOf(back.Unmarshal(lh.Marshal())), "");
  ASSERT_EQ(back.Servers.size(), 4u);
  // Compared with a literal and not with lh.Servers[0], whose second URL is not written and so
  // cannot come back.
  EXPECT_EQ(back.Servers[0], (ICEServer{{"stun:stun.example.org:3478"}, "", ""}));
  EXPECT_EQ(back.Servers[1], lh.Servers[1]);
  EXPECT_EQ(back.Servers[2], lh.Servers[2]);
  EXPECT_EQ(back.Servers[3], lh.Servers[3]);
}

TEST(LinkHeader, Empty) {
  // Starts with one server, so the checks below show that reading no values clears the list and
  // still succeeds.
  LinkHeader lh{{{{"stun:a"}, "", ""}}};
  ASSERT_EQ(ErrorOf(lh.Unmarshal({})), "");
  EXPECT_TRUE(lh.Servers.empty());
  EXPECT_TRUE(lh.Marshal().empty());
}

TEST(LinkHeader, Invalid) {
  struct Case {
    std::string value;
    std::string err;
  };
  // Each error shows the text at which reading stopped. With `; foo="bar"` after the relation,
  // that whole remainder is shown behind a "<", while a quoted string that cannot be read leaves
  // nothing to show, hence the bare "<".
  const Case cases[] = {
      {"", "invalid link header: ''"},
      {R"(stun:a>; rel="ice-server")", R"(invalid link header: 'stun:a>; rel="ice-server"')"},
      {"<stun:a>", "invalid link header: '<stun:a>'"},
      {R"(<stun:a>; rel=ice-server)", R"(invalid link header: '<stun:a>; rel=ice-server')"},
      {R"(<stun:a> ; rel="ice-server")", R"(invalid link header: '<stun:a> ; rel="ice-server"')"},
      // Another parameter after the relation: everything after it.
      {R"(<turn:a>; rel="ice-server"; foo="bar")", R"(invalid link header: '<; foo="bar"')"},
      {R"(<turn:a>; rel="ice-server" ; username="u")", R"(invalid link header: '< ; username="u"')"},
      // Several links on one line are one value.
      {R"(<stun:a>; rel="ice-server", <stun:b>; rel="ice-server")",
       R"(invalid link header: '<, <stun:b>; rel="ice-server"')"},
      // The user name: not quoted, unterminated, a bad escape, empty.
      {R"(<turn:a>; rel="ice-server"; username=u; credential="p"; credential-type="password")",
       "invalid link header: '<'"},
      {R"(<turn:a>; rel="ice-server"; username="u)", "invalid link header: '<'"},
      {R"(<turn:a>; rel="ice-server"; username="\u"; credential="p"; credential-type="password")",
       "invalid link header: '<'"},
      {R"(<turn:a>; rel="ice-server"; username=""; credential="p"; credential-type="password")",
       R"(invalid link header: '<; credential="p"; credential-type="password"')"},
      // What follows the user name.
      {R"(<turn:a>; rel="ice-server"; username="u")", "invalid link header: '<'"},
      {R"(<turn:a>; rel="ice-server"; username="u"; password="p"; credential-type="password")",
       R"(invalid link header: '<; password="p"; credential-type="password"')"},
      // The credential.
      {R"(<turn:a>; rel="ice-server"; username="u"; credential=p; credential-type="password")",
       "invalid link header: '<'"},
      {R"(<turn:a>; rel="ice-server"; username="u"; credential="p)", "invalid link header: '<'"},
      {R"(<turn:a>; rel="ice-server"; username="u"; credential="\x"; credential-type="password")",
       "invalid link header: '<'"},
      // The credential type: missing, another, or followed by anything.
      {R"(<turn:a>; rel="ice-server"; username="u"; credential="p")", "invalid link header: '<'"},
      {R"(<turn:a>; rel="ice-server"; username="u"; credential="p"; credential-type="oauth")",
       R"(invalid link header: '<; credential-type="oauth"')"},
      {R"(<turn:a>; rel="ice-server"; username="u"; credential="p"; credential-type=password)",
       R"(invalid link header: '<; credential-type=password')"},
      {R"(<turn:a>; rel="ice-server"; username="u"; credential="p"; credential-type="password"; x=1)",
       "invalid link header: '<; x=1'"},
      {R"(<turn:a>; rel="ice-server"; username="u"; credential="p"; credential-type="password" )",
       "invalid link header: '< '"},
  };
  for (const auto& c : cases) {
    // A fresh header for each case, so no result depends on the case before it.
    LinkHeader lh;
    EXPECT_EQ(ErrorOf(lh.Unmarshal({c.value})), c.err) << c.value;
  }
}

// The URL is the text before the first relation; the servers before a
// failing value stay filled.
TEST(LinkHeader, PartialFill) {
  LinkHeader lh;
  // The URL ends at the first relation, which leaves `>; rel="ice-server"` as the parameters. They
  // do not begin with the user name piece, so the very first value fails and "bad" is never
  // reached.
  EXPECT_EQ(ErrorOf(lh.Unmarshal({R"(<stun:a>; rel="ice-server">; rel="ice-server")", R"(<stun:b>; rel="ice-server")",
                                  "bad", R"(<stun:c>; rel="ice-server")"})),
            "invalid link header: '<>; rel=\"ice-server\"'");
  // All four entries exist although reading stopped at the first, because the list is sized before
  // any value is read.
  ASSERT_EQ(lh.Servers.size(), 4u);
  EXPECT_EQ(lh.Servers[0], (ICEServer{}));

  // Reuses the same header: the four entries left by the failed call are replaced by three, not
  // added to.
  ASSERT_EQ(ErrorOf(lh.Unmarshal({R"(<stun:b>; rel="ice-server")", "bad", R"(<stun:c>; rel="ice-server")"})),
            "invalid link header: 'bad'");
  ASSERT_EQ(lh.Servers.size(), 3u);
  EXPECT_EQ(lh.Servers[0].URLs, (std::vector<std::string>{"stun:b"}));
  // The third value is well formed, but it comes after the failing one and is not read.
  EXPECT_TRUE(lh.Servers[2].URLs.empty());
}

TEST(LinkHeader, ReadQuotedCredential) {
  struct Case {
    std::string text;
    bool ok;
    std::string value;
    std::string rest;
  };
  // In `"a""b"` the second quote ends the string, so the rest begins with a quote again. In
  // `"abc\"` the last quote is escaped, so the string never closes. Failed cases expect an empty
  // value even where characters such as "abc" had been read.
  const Case cases[] = {
      {R"("abc"rest)", true, "abc", "rest"},
      {R"("")", true, "", ""},
      {R"("a\"b\\c"; x)", true, R"(a"b\c)", "; x"},
      {R"("\\\"")", true, R"(\")", ""},
      {R"("a""b")", true, "a", R"("b")"},
      {"", false, "", ""},
      {"abc", false, "", ""},
      {R"( "abc")", false, "", ""},
      {R"("abc)", false, "", ""},
      {R"("abc\")", false, "", ""},
      {R"("a\b")", false, "", ""},
      {R"("\)", false, "", ""},
  };
  for (const auto& c : cases) {
    // Rest is a view into c.text, so the text has to outlive the result.
    auto r = readQuotedCredential(c.text);
    EXPECT_EQ(r.Ok, c.ok) << c.text;
    EXPECT_EQ(r.Value, c.value) << c.text;
    EXPECT_EQ(r.Rest, c.rest) << c.text;
  }
}

}  // namespace
}  // namespace velm::protocols::whip
