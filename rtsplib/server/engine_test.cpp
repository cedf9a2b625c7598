// The decisions of the server's connections, fed requests as bytes, in
// memory: where each request goes, the statuses a connection gives itself,
// DESCRIBE answers, authentication challenges, the stamps of every
// response, and the read modes and deadlines.
#include "rtsplib/server/engine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtsplib/auth/sender.hpp"
#include "rtsplib/liberrors/liberrors.hpp"
#include "rtsplib/server/engine_test_util.hpp"

namespace rivelka {
namespace {

using namespace std::chrono_literals;
using testing::EngineServer;
using testing::Req;

const std::string kSDP =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=Stream\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
    "m=audio 0 RTP/AVP 0\r\na=control:trackID=0\r\n";

using testing::ErrorText;

std::string Wire(const detail::ServerReply& r) { return r.Response.String(); }

ServerStreamAnswer AnswerSDP() {
  ServerStreamAnswer a;
  a.Response.StatusCode = base::StatusOK;
  a.Response.Body = common::Bytes(kSDP.begin(), kSDP.end());
  return a;
}

TEST(ServerConnEngine, PublicListsTheOfferedMethodsInOrder) {
  detail::ServerEngineSettings s;
  detail::ServerConnEngine e(s);
  const auto req = Req("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  detail::ServerOffers only_describe;
  only_describe.Describe = true;
  EXPECT_EQ(Wire(e.Finish(req, e.Request(req, only_describe).Reply)),
            "RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: DESCRIBE, GET_PARAMETER, TEARDOWN\r\nServer: rivelka\r\n\r\n");
  const detail::ServerOffers every{true, true, true, true, true, true, true, true};
  EXPECT_EQ(
      e.Request(req, every).Reply.Response.Header["Public"],
      base::HeaderValue{"DESCRIBE, ANNOUNCE, SETUP, PLAY, RECORD, PAUSE, GET_PARAMETER, SET_PARAMETER, TEARDOWN"});
}

TEST(ServerConnEngine, StatusesWithoutSession) {
  EngineServer srv;
  srv.Offers = detail::ServerOffers{};
  srv.Offers.Describe = true;
  srv.Offers.Play = true;
  srv.OnDescribe = [](const base::Request&, const std::string&, const std::string&) { return AnswerSDP(); };
  struct Case {
    std::string request;
    std::string response;  // the whole written answer
    std::string error;     // ending the connection; "" keeps it open
  };
  const std::vector<Case> cases = {
      {"OPTIONS * RTSP/1.0\r\n\r\n", "RTSP/1.0 400 Bad Request\r\nServer: rivelka\r\n\r\n", "CSeq is missing"},
      {"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nCSeq: 2\r\n\r\n", "RTSP/1.0 400 Bad Request\r\nServer: rivelka\r\n\r\n",
       "CSeq is missing"},
      {"DESCRIBE * RTSP/1.0\r\nCSeq: 3\r\n\r\n", "RTSP/1.0 400 Bad Request\r\nCSeq: 3\r\nServer: rivelka\r\n\r\n",
       "invalid path"},
      {"PLAY rtsp://h/p RTSP/1.0\r\nCSeq: 4\r\n\r\n",
       "RTSP/1.0 501 Not Implemented\r\nCSeq: 4\r\nServer: rivelka\r\n\r\n", ""},
      {"RECORD rtsp://h/p RTSP/1.0\r\nCSeq: 5\r\nSession: abc\r\n\r\n",
       "RTSP/1.0 501 Not Implemented\r\nCSeq: 5\r\nServer: rivelka\r\n\r\n", ""},
      {"GET_PARAMETER rtsp://h/p RTSP/1.0\r\nCSeq: 6\r\n\r\n",
       "RTSP/1.0 501 Not Implemented\r\nCSeq: 6\r\nServer: rivelka\r\n\r\n", ""},
      {"FLY rtsp://h/p RTSP/1.0\r\nCSeq: 7\r\n\r\n",
       "RTSP/1.0 501 Not Implemented\r\nCSeq: 7\r\nServer: rivelka\r\n\r\n", ""},
      {"PLAY rtsp://h/p RTSP/1.0\r\nCSeq: 8\r\nSession: 0123\r\n\r\n",
       "RTSP/1.0 454 Session Not Found\r\nCSeq: 8\r\nServer: rivelka\r\n\r\n", "session not found"},
      {"TEARDOWN rtsp://h/p RTSP/1.0\r\nCSeq: 9\r\nSession: 0123\r\n\r\n",
       "RTSP/1.0 454 Session Not Found\r\nCSeq: 9\r\nServer: rivelka\r\n\r\n", "session not found"},
      {"OPTIONS rtsp://h/p RTSP/1.0\r\nCSeq: 10\r\nSession: 0123\r\n\r\n",
       "RTSP/1.0 454 Session Not Found\r\nCSeq: 10\r\nServer: rivelka\r\n\r\n", "session not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto& conn = srv.Connect();
    auto r = srv.Do(conn, c.request);
    EXPECT_EQ(Wire(r), c.response);
    EXPECT_EQ(ErrorText(r), c.error);
    EXPECT_FALSE(r.SwitchReadTCP);
  }
}

TEST(ServerConnEngine, DescribeAddsBaseAndTypeOnlyToSuccess) {
  detail::ServerEngineSettings s;
  detail::ServerConnEngine e(s);
  const auto req = Req("DESCRIBE rtsp://127.0.0.1:8554/cam?a=1/ RTSP/1.0\r\nCSeq: 2\r\n\r\n");
  auto route = e.Request(req, detail::ServerOffers{.Describe = true});
  ASSERT_EQ(route.Kind, detail::ServerConnEngine::To::Describe);
  EXPECT_EQ(route.Path, "/cam");
  EXPECT_EQ(route.Query, "a=1");
  auto ans = AnswerSDP();
  ans.Response.Header["Server"] = {"other"};
  auto d = e.Describe(req, route.Query, std::move(ans));
  EXPECT_FALSE(d.NeedsDescription);
  EXPECT_EQ(Wire(e.Finish(req, d.Reply)),
            "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Base: rtsp://127.0.0.1:8554/cam?a=1//\r\n"
            "Content-Length: " +
                std::to_string(kSDP.size()) + "\r\nContent-Type: application/sdp\r\nServer: rivelka\r\n\r\n" + kSDP);

  const auto other = Req("DESCRIBE rtsp://127.0.0.1:8554/cam/?a=1 RTSP/1.0\r\nCSeq: 3\r\n\r\n");
  ServerStreamAnswer not_found;
  not_found.Response.StatusCode = base::StatusNotFound;
  not_found.Error = common::Error("no such path");
  d = e.Describe(other, "a=1", std::move(not_found));
  EXPECT_FALSE(d.NeedsDescription);
  EXPECT_EQ(ErrorText(d.Reply), "no such path");
  d.Reply.Error.reset();
  EXPECT_EQ(Wire(e.Finish(other, d.Reply)), "RTSP/1.0 404 Not Found\r\nCSeq: 3\r\nServer: rivelka\r\n\r\n");
}

// A DESCRIBE of a stream asks for its description in the multicast form
// when the query holds "vlcmulticast" and the server has a range; with the
// back channels when the request requires them. The handler's error is
// dropped then, and a description that cannot be made is a 500.
TEST(ServerConnEngine, DescribeOfAStreamAsksForItsForm) {
  struct Case {
    std::string range;
    std::string request;
    bool multicast;
    bool back_channels;
  };
  const std::string back = "Require: www.onvif.org/ver20/backchannel\r\n";
  const std::vector<Case> cases = {
      {"", "DESCRIBE rtsp://h/cam?vlcmulticast RTSP/1.0\r\nCSeq: 1\r\n\r\n", false, false},
      {"224.1.0.0/16", "DESCRIBE rtsp://h/cam?vlcmulticast RTSP/1.0\r\nCSeq: 1\r\n\r\n", true, false},
      {"224.1.0.0/16", "DESCRIBE rtsp://h/cam?a=1&vlcmulticast=x RTSP/1.0\r\nCSeq: 1\r\n\r\n", true, false},
      {"224.1.0.0/16", "DESCRIBE rtsp://h/cam RTSP/1.0\r\nCSeq: 1\r\n\r\n", false, false},
      {"", "DESCRIBE rtsp://h/cam RTSP/1.0\r\nCSeq: 1\r\n" + back + "\r\n", false, true},
      {"", "DESCRIBE rtsp://h/cam RTSP/1.0\r\nCSeq: 1\r\nRequire: other\r\n\r\n", false, false},
  };
  EngineServer srv;  // for a stream
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    detail::ServerEngineSettings s;
    s.MulticastIPRange = c.range;
    detail::ServerConnEngine e(s);
    const auto req = Req(c.request);
    auto route = e.Request(req, detail::ServerOffers{.Describe = true});
    ServerStreamAnswer ans;
    ans.Response.StatusCode = base::StatusOK;
    ans.Stream = srv.Stream;
    ans.Error = common::Error("dropped");
    auto d = e.Describe(req, route.Query, std::move(ans));
    ASSERT_TRUE(d.NeedsDescription);
    EXPECT_EQ(d.Multicast, c.multicast);
    EXPECT_EQ(d.BackChannels, c.back_channels);
    EXPECT_FALSE(d.Reply.Error);
    EXPECT_EQ(d.Reply.Response.Header["Content-Type"], base::HeaderValue{"application/sdp"});
  }
  auto failed =
      detail::ServerConnEngine::WithDescription(detail::Reply(base::StatusOK), common::Fail(common::Error("no key")));
  EXPECT_EQ(failed.Response.StatusCode, 500);
  EXPECT_EQ(ErrorText(failed), "no key");
}

TEST(ServerConnEngine, RefusedCredentialsChallengeOrEndTheConnection) {
  detail::ServerEngineSettings s;
  s.AuthMethods = {auth::VerifyMethodBasic, auth::VerifyMethodDigestMD5};
  detail::ServerConnEngine e(s);
  auto refuse = [] { return detail::Reply(base::StatusUnauthorized, liberrors::ErrServerAuth{}); };

  // Without credentials: a challenge per method, the connection stays.
  auto req = Req("DESCRIBE rtsp://127.0.0.1/cam RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  EXPECT_FALSE(e.VerifyCredentials(req, "user", "pass"));
  auto r = e.Finish(req, refuse());
  EXPECT_EQ(r.Response.StatusCode, 401);
  EXPECT_EQ(ErrorText(r), "");
  const auto& challenges = r.Response.Header["WWW-Authenticate"];
  ASSERT_EQ(challenges.size(), 2u);
  EXPECT_EQ(challenges[0], "Basic realm=\"ipcam\"");
  EXPECT_TRUE(challenges[1].starts_with("Digest realm=\"ipcam\", nonce=\"")) << challenges[1];

  // Digest credentials computed on that challenge are accepted, with the
  // same nonce; none are accepted for an empty expected user.
  auth::Sender sender;
  sender.WWWAuth = challenges;
  sender.User = "user";
  sender.Pass = "pass";
  ASSERT_TRUE(sender.Initialize());
  req = Req("DESCRIBE rtsp://127.0.0.1/cam RTSP/1.0\r\nCSeq: 2\r\n\r\n");
  sender.AddAuthorization(req);
  EXPECT_TRUE(e.VerifyCredentials(req, "user", "pass"));
  EXPECT_FALSE(e.VerifyCredentials(req, "", ""));
  EXPECT_FALSE(e.VerifyCredentials(req, "user", "other"));

  // Wrong credentials: 401 without challenge, and the connection ends.
  req = Req("DESCRIBE rtsp://127.0.0.1/cam RTSP/1.0\r\nCSeq: 3\r\nAuthorization: Basic dXNlcjp4\r\n\r\n");
  EXPECT_FALSE(e.VerifyCredentials(req, "user", "pass"));
  r = e.Finish(req, refuse());
  EXPECT_EQ(Wire(r), "RTSP/1.0 401 Unauthorized\r\nCSeq: 3\r\nServer: rivelka\r\n\r\n");
  EXPECT_EQ(ErrorText(r), "authentication error");
}

// A connection linked to a session sends it every request, whatever id
// they name but another one; an unlinked connection finds sessions of its
// own address only.
TEST(ServerConnEngine, SessionsOfTheConnection) {
  EngineServer srv;
  auto& c = srv.Connect();
  auto r = srv.Do(c,
                  "SETUP rtsp://127.0.0.1/cam/trackID=0 RTSP/1.0\r\nCSeq: 1\r\nSession: unknown\r\n"
                  "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
  ASSERT_EQ(r.Response.StatusCode, 200);
  // A SETUP naming an unknown session gets a new one; the answer names it.
  const std::string header = r.Response.Header["Session"].at(0);
  EXPECT_EQ(header.size(), 32 + std::string(";timeout=55").size()) << header;
  const std::string id = header.substr(0, 32);

  r = srv.Do(c, "OPTIONS rtsp://127.0.0.1/cam RTSP/1.0\r\nCSeq: 2\r\nSession: " + id + "\r\n\r\n");
  EXPECT_EQ(r.Response.StatusCode, 200);
  r = srv.Do(c, "OPTIONS rtsp://127.0.0.1/cam RTSP/1.0\r\nCSeq: 3\r\nSession: 0123\r\n\r\n");
  EXPECT_EQ(Wire(r), "RTSP/1.0 400 Bad Request\r\nCSeq: 3\r\nServer: rivelka\r\n\r\n");
  EXPECT_EQ(ErrorText(r), "connection is linked to another session");

  auto& from_elsewhere = srv.Connect("127.0.0.2", 40000);
  r = srv.Do(from_elsewhere, "OPTIONS rtsp://127.0.0.1/cam RTSP/1.0\r\nCSeq: 4\r\nSession: " + id + "\r\n\r\n");
  EXPECT_EQ(r.Response.StatusCode, 400);
  EXPECT_EQ(ErrorText(r), "cannot use a session created with a different IP");
}

TEST(ServerConnEngine, ReadModesAndDeadlines) {
  detail::ServerEngineSettings s;
  s.ReadTimeout = 10s;
  s.IdleTimeout = 60s;
  detail::ServerConnEngine e(s);
  // Requests: the idle deadline, none while the session records (a
  // publisher over UDP may be silent); a frame ends the connection.
  EXPECT_EQ(e.ReadTimeout(false), std::optional<std::chrono::nanoseconds>(60s));
  EXPECT_EQ(e.ReadTimeout(true), std::nullopt);
  ASSERT_TRUE(e.CheckFrame());
  EXPECT_EQ(e.CheckFrame()->Message(), "received unexpected interleaved frame");
  // Frames: ReadTimeout while the session records, else the idle deadline.
  e.SwitchRead(true);
  EXPECT_TRUE(e.ReadsFrames());
  EXPECT_EQ(e.ReadTimeout(true), std::optional<std::chrono::nanoseconds>(10s));
  EXPECT_EQ(e.ReadTimeout(false), std::optional<std::chrono::nanoseconds>(60s));
  EXPECT_FALSE(e.CheckFrame());
  EXPECT_EQ(detail::ServerConnEngine::UnexpectedResponse().Message(), "received unexpected response");

  // Through the engines: a response ends the connection, and a frame
  // before PLAY or RECORD over TCP.
  EngineServer srv;
  auto& a = srv.Connect();
  EXPECT_EQ(srv.Feed(a, "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n").End,
            std::optional<std::string>("received unexpected response"));
  auto& b = srv.Connect();
  EXPECT_EQ(srv.Feed(b, std::string("\x24\x00\x00\x01"
                                    "a",
                                    5))
                .End,
            std::optional<std::string>("received unexpected interleaved frame"));
}

TEST(ServerConnEngine, MulticastQueryAndCredentials) {
  struct Q {
    std::string range;
    std::string query;
    bool want;
  };
  for (const auto& q : std::vector<Q>{{"", "vlcmulticast", false},
                                      {"224.1.0.0/16", "vlcmulticast", true},
                                      {"224.1.0.0/16", "a=1&vlcmulticast=", true},
                                      {"224.1.0.0/16", "a=1", false},
                                      {"224.1.0.0/16", "vlcmulticast;x", false},
                                      {"224.1.0.0/16", "vlcmulticast&%zz", false}}) {
    EXPECT_EQ(CheckMulticastEnabled(q.range, q.query), q.want) << q.query;
  }

  auto with = [](std::string auth) {
    base::Request r;
    r.Method = "DESCRIBE";
    if (!auth.empty()) r.Header["Authorization"] = {auth};
    return r;
  };
  EXPECT_FALSE(CredentialsProvided(with("")));
  EXPECT_TRUE(CredentialsProvided(with("Basic dTpw")));     // u:p
  EXPECT_FALSE(CredentialsProvided(with("Basic OnA=")));    // :p
  EXPECT_FALSE(CredentialsProvided(with("Bearer token")));  // unreadable
}

}  // namespace
}  // namespace rivelka
