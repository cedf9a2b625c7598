/*
 * Checks the HTTP side of the RTSP tunnel: recognising a request by its first bytes, reading it
 * incrementally, and the exact text of the responses. The request tests feed bytes to an
 * HTTPRequestReader through Push, whose result is an error, or a flag that turns true once the
 * header block is complete. Request is looked at only after that flag is true. Bytes that follow
 * the blank line must come out in Rest.
 */
#include "rtsplib/tunnel_http.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/test_util.hpp"

namespace rivelka {
namespace {

using common::testing::ErrorOf;

// The view borrows the characters, so the text has to outlive the call that reads it.
common::ByteView V(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(TunnelHTTP, Start) {
  // Four bytes are enough to decide, and the space after GET matters: it keeps an RTSP method that
  // begins with the same three letters out.
  EXPECT_TRUE(IsHTTPStart(V("GET ")));
  EXPECT_TRUE(IsHTTPStart(V("POST")));
  EXPECT_FALSE(IsHTTPStart(V("GET_")));  // GET_PARAMETER
  EXPECT_FALSE(IsHTTPStart(V("get ")));
  EXPECT_FALSE(IsHTTPStart(V("OPTI")));
  EXPECT_FALSE(IsHTTPStart(V("$\x00\x00\x04")));
}

TEST(TunnelHTTP, Requests) {
  struct Case {
    const char* name;
    std::string text;
    bool http_tunnel;
    std::string rest;
  };
  const Case cases[] = {
      {"GET half",
       "GET /cam?x=1 HTTP/1.1\r\nHost: h:8554\r\nX-Sessioncookie: abc\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n",
       true, ""},
      {"POST half with body",
       "POST /cam HTTP/1.0\r\nx-sessioncookie: abc\r\ncontent-type:application/x-rtsp-tunnelled\r\n"
       "Content-Length: 30000\r\n\r\nT1BUSU9OUw==",
       true, "T1BUSU9OUw=="},
      {"no cookie", "GET / HTTP/1.1\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n", false, ""},
      {"empty cookie", "GET / HTTP/1.1\r\nAccept: application/x-rtsp-tunnelled\r\nX-Sessioncookie:\r\n\r\n", false, ""},
      {"other accept", "GET / HTTP/1.1\r\nAccept: text/html\r\nX-Sessioncookie: a\r\n\r\n", false, ""},
      {"second accept only",
       "GET / HTTP/1.1\r\nAccept: text/html\r\nAccept: application/x-rtsp-tunnelled\r\nX-Sessioncookie: a\r\n\r\n",
       false, ""},
      {"GET with the POST's header",
       "GET / HTTP/1.1\r\nContent-Type: application/x-rtsp-tunnelled\r\nX-Sessioncookie: a\r\n\r\n", false, ""},
  };
  for (const auto& c : cases) {
    // Each request is cut in two at every position. Cut 0 makes the first push empty and the last
    // cut makes the second one empty, so an empty push must neither fail nor lose the completed
    // state.
    for (size_t cut = 0; cut <= c.text.size(); ++cut) {
      HTTPRequestReader r;
      auto first = r.Push(V(std::string_view(c.text).substr(0, cut)));
      ASSERT_TRUE(first) << c.name << " " << cut << ": " << ErrorOf(first);
      auto second = r.Push(V(std::string_view(c.text).substr(cut)));
      ASSERT_TRUE(second) << c.name << " " << cut << ": " << ErrorOf(second);
      ASSERT_TRUE(*second) << c.name << " " << cut;
      EXPECT_EQ(IsHTTPTunnel(r.Request()), c.http_tunnel) << c.name;
      EXPECT_EQ(std::string(r.Request().Rest.begin(), r.Request().Rest.end()), c.rest) << c.name << " " << cut;
    }
  }
}

TEST(TunnelHTTP, RequestFields) {
  HTTPRequestReader r;
  // The first cookie has extra blanks around its value and the second repeats the name in other
  // letter case. First must ignore case, trim the value and return the earlier one, "id1".
  auto done = r.Push(V("POST /a/b?c HTTP/1.0\r\nX-Sessioncookie:  id1 \r\nX-SESSIONCOOKIE: id2\r\n\r\nxyz"));
  ASSERT_TRUE(done && *done);
  const auto& req = r.Request();
  EXPECT_EQ(req.Method, "POST");
  EXPECT_EQ(req.Target, "/a/b?c");
  EXPECT_EQ(req.VersionMinor, 0);
  EXPECT_EQ(req.First("x-sessioncookie"), "id1");
  // An absent header reads as an empty value, not as an error.
  EXPECT_EQ(req.First("Host"), "");
  // Later bytes join the rest.
  ASSERT_TRUE(r.Push(V("uvw")));
  // `req` is a reference into the reader, so it shows the bytes of the second push without another
  // call to Request.
  EXPECT_EQ(std::string(req.Rest.begin(), req.Rest.end()), "xyzuvw");
}

TEST(TunnelHTTP, Errors) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  const std::string big_header = "GET / HTTP/1.1\r\nX-Pad: " + std::string(MaxHTTPHeaderSize, 'a') + "\r\n\r\n";
  // The fixed text takes 23 bytes: 16 for the request line with its CRLF, 3 for "X: " and 4 for
  // the closing CRLF pair. The padding fills the rest up to the limit.
  const std::string at_limit = "GET / HTTP/1.1\r\nX: " + std::string(MaxHTTPHeaderSize - 23, 'a') + "\r\n\r\n";
  const Case cases[] = {
      {"no version", "GET /\r\n\r\n", "invalid HTTP request line 'GET /'"},
      {"HTTP/2", "GET / HTTP/2.0\r\n\r\n", "invalid HTTP request line 'GET / HTTP/2.0'"},
      {"RTSP", "GET / RTSP/1.0\r\n\r\n", "invalid HTTP request line 'GET / RTSP/1.0'"},
      {"header without colon", "GET / HTTP/1.1\r\nAccept\r\n\r\n", "invalid HTTP header line 'Accept'"},
      {"space in name", "GET / HTTP/1.1\r\nAc cept: x\r\n\r\n", "invalid HTTP header line 'Ac cept: x'"},
      {"too large", big_header, "HTTP header block is too large"},
      {"too large, never ended", "GET / HTTP/1.1\r\nX: " + std::string(MaxHTTPHeaderSize, 'a'),
       "HTTP header block is too large"},
  };
  for (const auto& c : cases) {
    HTTPRequestReader r;
    EXPECT_EQ(ErrorOf(r.Push(V(c.text))), c.error) << c.name;
  }
  // A block of exactly the largest size passes, fed byte by byte.
  ASSERT_EQ(at_limit.size(), MaxHTTPHeaderSize);
  HTTPRequestReader r;
  common::Result<bool> done = false;
  for (char ch : at_limit) {
    done = r.Push(V(std::string_view(&ch, 1)));
    ASSERT_TRUE(done) << ErrorOf(done);
  }
  EXPECT_TRUE(*done);
}

TEST(TunnelHTTP, Responses) {
  EXPECT_EQ(HTTPTunnelResponse(1),
            "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nConnection: close\r\n"
            "Content-Type: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\n\r\n");
  // The argument is the minor version of the status line; 17 is the length of that line with its
  // CRLF.
  EXPECT_EQ(HTTPTunnelResponse(0).substr(0, 17), "HTTP/1.0 200 OK\r\n");
  EXPECT_EQ(HTTPBadRequestResponse(0), "HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
}

}  // namespace
}  // namespace rivelka
