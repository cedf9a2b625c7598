/*
 * Checks the server from outside, with curl against a loopback HTTP endpoint, and from inside, by
 * running its coroutine methods to completion with Sync. No test gets as far as a peer connection:
 * sessions are refused while their path is looked up, and the API calls ask for ids that nobody
 * has. The rest covers what happens at the edges: a listener that cannot open, calls after
 * Close(), and the plain functions that limit a body, build a Location and parse a secret. Tests
 * that need a server build their own Fixture, so they share no state.
 */
#include "internal/servers/webrtc/server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "internal/protocols/httpp/httpp.hpp"
#include "internal/servers/webrtc/http_server.hpp"
#include "internal/servers/webrtc/server_test_util.hpp"
#include "platform/udp_socket.hpp"
#include "tests/support/shell.hpp"

namespace velm::servers::webrtc {
namespace {

using testing::Fixture;
using testing::Sync;

// The answers that need no peer connection: the pre-flight, OPTIONS with
// its authentication, the faults of a POST, the methods without answer and
// the session resource of an unknown secret.
TEST(WebRTCServer, HTTPAnswers) {
  Fixture f;
  ASSERT_TRUE(f.Start());
  // The line repeats the configured addresses, port 0 included. The port that was really bound
  // comes from HTTPListenAddress(), which Base() uses.
  EXPECT_NE(f.log.WaitFor("[WebRTC] started with listeners on 127.0.0.1:0 (TCP/HTTP), 127.0.0.1:0 (UDP/ICE)"), "");
  const std::string base = f.Base();
  // "v=0" is no usable offer, but the cases that send it fail on the content type or the path,
  // before a session hands its offer to a peer connection.
  const std::string sdp = "-H 'Content-Type: application/sdp' --data-binary 'v=0' ";

  struct Case {
    std::string args;
    int status;
    std::vector<std::string> parts;  // each in the headers or the body
  };
  // The Access-Control-Request-Method header makes an OPTIONS a pre-flight, which gets its 204 on
  // "sec" without credentials, while a plain OPTIONS there needs user:pass. An unknown path gives
  // 500 to OPTIONS but 400 to POST. A secret without dashes still parses, so it ends in 404 (no
  // such session) and not in 400 (invalid secret).
  const std::vector<Case> cases = {
      {"-X OPTIONS -H 'Access-Control-Request-Method: POST' " + base + "/sec/whep",
       204,
       {"Access-Control-Allow-Methods: OPTIONS, GET, POST, PATCH, DELETE",
        "Access-Control-Allow-Headers: Authorization, Content-Type, If-Match"}},
      {"-X OPTIONS " + base + "/cam/whep",
       204,
       {"Accept-Post: application/sdp", "Access-Control-Expose-Headers: Accept-Post, Link"}},
      {"-X OPTIONS " + base + "/sec/whep",
       401,
       {"Www-Authenticate: Basic realm=\"relaynox\"", R"({"status":"error","error":"authentication error"})"}},
      {"-X OPTIONS -u user:pass " + base + "/sec/whep", 204, {}},
      {"-X OPTIONS " + base + "/nope/whep", 500, {R"("error":"path 'nope' is not configured")"}},
      {"-H 'Content-Type: text/plain' --data-binary 'v=0' " + base + "/cam/whep",
       400,
       {R"({"status":"error","error":"invalid Content-Type"})"}},
      {sdp + base + "/empty/whep", 404, {R"("error":"no stream is available on path 'empty'")"}},
      {sdp + base + "/sec/whep", 401, {"Www-Authenticate: Basic realm=\"relaynox\"", "authentication error"}},
      {sdp + base + "/nope/whep", 400, {R"("error":"path 'nope' is not configured")"}},
      {"-H 'Content-Type: application/sdp; charset=utf-8' --data-binary 'v=0' " + base + "/empty/whep", 404, {}},
      {base + "/cam/whep", 405, {R"({"status":"error","error":"method not allowed"})"}},
      {"-X PUT " + base + "/cam/whep", 405, {"method not allowed"}},
      {"-I " + base + "/cam/whep", 405, {}},
      {"-X PATCH " + base + "/cam/whep", 404, {"404 page not found"}},
      {"-X DELETE " + base + "/cam/whep/0f8fad5b-d9cb-469f-a165-70867728950e",
       404,
       {R"({"status":"error","error":"session not found"})"}},
      {"-X DELETE " + base + "/cam/whep/0f8fad5bd9cb469fa16570867728950e", 404, {"session not found"}},
      {"-X DELETE " + base + "/cam/whep/nope", 400, {R"({"status":"error","error":"invalid secret"})"}},
      {"-X GET " + base + "/cam/whep/0f8fad5b-d9cb-469f-a165-70867728950e", 404, {"404 page not found"}},
      {base + "/", 404, {"404 page not found"}},
  };
  for (const auto& c : cases) {
    const auto r = testsupport::Curl(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.headers << r.body;
    for (const auto& p : c.parts) {
      EXPECT_TRUE(r.headers.find(p) != std::string::npos || r.body.find(p) != std::string::npos)
          << c.args << ": " << p << "\n"
          << r.headers << r.body;
    }
  }

  // An offer larger than 128 KiB, announced or not.
  const std::string big = "head -c 204800 /dev/zero | tr '\\0' x > " + ::testing::TempDir() + "/big.sdp";
  (void)testsupport::CommandOutput(big);
  // 204800 bytes are over the limit of 131072 in both rounds. With a Content-Length the size is
  // known before the body is read; a chunked body announces none, so its bytes have to be counted
  // as they arrive. The client must see the same 413 either way.
  for (const std::string chunked : {"", "-H 'Transfer-Encoding: chunked' "}) {
    const auto r = testsupport::Curl("-H 'Content-Type: application/sdp' " + chunked + "--data-binary @" +
                                     ::testing::TempDir() + "/big.sdp " + base + "/cam/whep");
    EXPECT_EQ(r.status, 413) << chunked << r.headers;
    EXPECT_EQ(r.body, R"({"status":"error","error":"size exceeds maximum allowed"})");
  }
}

// A body that arrives in pieces, then ends or breaks off.
class PiecesBody final : public protocols::httpp::Body {
 public:
  PiecesBody(std::vector<size_t> pieces, bool breaks) : pieces_(std::move(pieces)), breaks_(breaks) {}
  // One call uses up one piece, even when buf is shorter and the rest of the piece is lost. The
  // sizes in a test case therefore add up only while its pieces fit the reader's buffer.
  common::Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (next_ == pieces_.size()) {
      // Past the last piece the body keeps giving the same result: a read error when it breaks
      // off, or 0 bytes, which means a regular end.
      if (breaks_) co_return common::Fail("read: partial message");
      co_return size_t(0);
    }
    const size_t n = std::min(buf.size(), pieces_[next_++]);
    std::fill_n(buf.begin(), n, uint8_t('x'));
    co_return n;
  }

 private:
  std::vector<size_t> pieces_;
  bool breaks_;
  size_t next_ = 0;
};

TEST(WebRTCServer, ReadBodyLimited) {
  common::Runtime rt{1};
  struct Case {
    std::vector<size_t> pieces;
    bool breaks;
    int64_t content_length;
    bodyFault fault;
    size_t size;
  };
  // A content length of -1 stands for an unknown one. Eight pieces of 16384 make exactly 131072
  // bytes, which still pass; one byte more is too large. An announced 131073 is refused although
  // this body has no pieces at all. The last case breaks off after 10 of its 100 bytes.
  const std::vector<Case> cases = {
      {{}, false, 0, bodyFault::none, 0},
      {{100, 200}, false, -1, bodyFault::none, 300},
      {{16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384}, false, -1, bodyFault::none, 131072},
      {{16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384, 1}, false, -1, bodyFault::tooLarge, 0},
      {{}, false, 131073, bodyFault::tooLarge, 0},
      {{10}, true, 100, bodyFault::broken, 0},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    PiecesBody body(cases[i].pieces, cases[i].breaks);
    const limitedBody got = Sync(rt, readBodyLimited(body, cases[i].content_length));
    EXPECT_EQ(got.fault, cases[i].fault) << i;
    if (got.fault == bodyFault::none) EXPECT_EQ(got.body.size(), cases[i].size) << i;
    // The error of Read must come through unchanged.
    if (got.fault == bodyFault::broken) EXPECT_EQ(got.message, "read: partial message");
  }
}

TEST(WebRTCServer, API) {
  Fixture f;
  ASSERT_TRUE(f.Start());
  auto list = Sync(f.rt, f.server.APISessionsList());
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->Items.empty());
  // A fresh UUID matches nothing in the new server, so it can serve as an unknown id for the API
  // and as an unknown secret for deleteSession().
  const auto id = common::UUID::New();
  auto got = Sync(f.rt, f.server.APISessionsGet(id));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(defs::ErrSessionNotFound));
  auto kicked = Sync(f.rt, f.server.APISessionsKick(id));
  ASSERT_FALSE(kicked);
  EXPECT_TRUE(kicked.error().Is(defs::ErrSessionNotFound));
  auto deleted = Sync(f.rt, f.server.deleteSession(id));
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().Is(defs::ErrSessionNotFound));

  // Once closed, everything answers "terminated" at once.
  f.server.Close();
  EXPECT_NE(f.log.WaitFor("[WebRTC] closing"), "");
  EXPECT_EQ(Sync(f.rt, f.server.APISessionsList()).error().Message(), "terminated");
  EXPECT_EQ(Sync(f.rt, f.server.APISessionsGet(id)).error().Message(), "terminated");
  EXPECT_EQ(Sync(f.rt, f.server.APISessionsKick(id)).error().Message(), "terminated");
  EXPECT_EQ(Sync(f.rt, f.server.deleteSession(id)).error().Message(), "terminated");
  // A default request is enough here: a closing server refuses it whatever it holds.
  EXPECT_EQ(Sync(f.rt, f.server.newSession({})).error().Message(), "terminated");
}

// A failing listener after the others closes them again: the UDP port is
// free once Initialize has returned.
TEST(WebRTCServer, InitializeFailure) {
  // Port 0 lets the system pick a free port. The socket is closed again at once so that the
  // servers below can be given the same number.
  auto udp = platform::OpenUDPSocket(*platform::UDPAddress::FromText("127.0.0.1", 0));
  ASSERT_TRUE(udp);
  const int udp_port = udp->Local.Port;
  platform::CloseSocket(udp->FD);

  // This socket listens until the end of the test, so a server's TCP listener on the same address
  // and port cannot bind.
  const int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t len = sizeof(sa);
  // Replaces the zero port in sa with the one the system chose, in network byte order, which is
  // why the cases below pass it through ntohs.
  ASSERT_EQ(::getsockname(busy, reinterpret_cast<sockaddr*>(&sa), &len), 0);

  struct Case {
    std::string udp;
    std::string tcp;
    std::string error;
  };
  // The first two cases have a valid UDP address and fail on TCP, once on the busy port and once
  // on a port that is not a number. The third fails on UDP itself, since a host name is not
  // accepted where an IP address is expected.
  const std::vector<Case> cases = {
      {"127.0.0.1:" + std::to_string(udp_port), "127.0.0.1:" + std::to_string(ntohs(sa.sin_port)), "listen tcp"},
      {"127.0.0.1:" + std::to_string(udp_port), "127.0.0.1:x", "listen tcp 127.0.0.1:x: invalid port"},
      {"host.example:1", "", "listen udp host.example:1: invalid IP address"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.server.LocalUDPAddress = c.udp;
    f.server.LocalTCPAddress = c.tcp;
    auto st = f.Start();
    ASSERT_FALSE(st) << c.tcp;
    EXPECT_NE(st.error().Message().find(c.error), std::string::npos) << st.error().Message();
    // The fixture is still alive at this point, so the port has to have been released by the
    // failed Initialize() and not by a destructor.
    auto again = platform::OpenUDPSocket(*platform::UDPAddress::FromText("127.0.0.1", static_cast<uint16_t>(udp_port)));
    ASSERT_TRUE(again) << again.error().Message();
    platform::CloseSocket(again->FD);
  }
  ::close(busy);
}

// Browsers take a Location that starts with two slashes, or with a slash and a backslash, for
// another host. Leading ones therefore shrink to a single slash, while a backslash further in
// stays. Dot segments are resolved and cannot climb above the root: "/../../x" becomes "/x/". The
// query follows the added slash.
TEST(WebRTCServer, TrailingSlashLocation) {
  struct Case {
    std::string_view path, query, want;
  } cases[] = {
      {"/cam1", "", "/cam1/"},
      {"/cam1", "muted=0", "/cam1/?muted=0"},
      {"//x", "", "/x/"},
      {"///x//y", "", "/x/y/"},
      {"/a/./b/../c", "", "/a/c/"},
      {"/../../x", "", "/x/"},
      {"/\\evil.example", "", "/evil.example/"},
      {"/\\/evil.example", "", "/evil.example/"},
      {"/a\\b", "", "/a\\b/"},
      {"/..", "q=1", "/?q=1"},
      {"/.", "", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(trailingSlashLocation(c.path, c.query), c.want) << c.path;
}

TEST(WebRTCServer, SessionLocationAndSecret) {
  const auto secret = *common::UUID::Parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  // The first argument picks the last word before the secret: false gives "whep", true gives
  // "whip". The query goes behind the secret, and without one there is no question mark.
  EXPECT_EQ(sessionLocation(false, "live/cam1", "token=x", secret),
            "/live/cam1/whep/0f8fad5b-d9cb-469f-a165-70867728950e?token=x");
  EXPECT_EQ(sessionLocation(true, "cam", "", secret), "/cam/whip/0f8fad5b-d9cb-469f-a165-70867728950e");
  // Upper case, missing dashes, braces and the urn prefix are spellings of the same 16 bytes, so
  // they must all find the same session.
  for (const char* text : {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E",
                           "0f8fad5bd9cb469fa16570867728950e", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                           "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"}) {
    EXPECT_EQ(parseSecret(text), secret) << text;
  }
  // Refused are a last group that is one digit short, braces around a form without dashes, and
  // "g", which is no hexadecimal digit.
  for (const char* text : {"", "x", "0f8fad5b-d9cb-469f-a165-70867728950", "{0f8fad5bd9cb469fa16570867728950e}",
                           "0f8fad5bd9cb469fa16570867728950g"}) {
    EXPECT_FALSE(parseSecret(text)) << text;
  }
}

}  // namespace
}  // namespace velm::servers::webrtc
