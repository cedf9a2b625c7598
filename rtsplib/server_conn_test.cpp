// The request handling of a server connection, fed requests as bytes and
// checked on the bytes of its responses; no socket is involved.
#include "rtsplib/server_conn.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_util.hpp"
#include "rtsplib/auth/sender.hpp"
#include "rtsplib/description/session.hpp"
#include "rtsplib/format/g711.hpp"
#include "rtsplib/headers/authenticate.hpp"
#include "rtsplib/liberrors/liberrors.hpp"
#include "rtsplib/server_session.hpp"
#include "rtsplib/server_stream.hpp"
#include "rtsplib/server_test_util.hpp"

namespace rivelka {
namespace {

using namespace std::chrono_literals;
namespace asio = common::asio;

// A ready-made body with a single track. Handlers that return it set no stream, so HandleDescribe
// sends it unchanged.
const std::string kSDP =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=Stream\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
    "m=audio 0 RTP/AVP 0\r\na=control:trackID=0\r\n";

// A started server (so that sessions can be looked up) and one connection
// without socket, whose requests the tests hand in directly.
struct Engine {
  // The member order matters: members are destroyed in reverse, so the connection goes before the
  // server it points to, and the runtime that both use goes last.
  common::Runtime runtime{2};
  Server s;
  std::shared_ptr<ServerConn> sc;

  explicit Engine(const std::function<void(Server&)>& setup = {}) {
    s.Runtime = &runtime;
    // Port 0 lets the system pick a free port, so several engines can run at once, as in the first
    // test.
    s.RTSPAddress = "127.0.0.1:0";
    // Handlers and options are put in place before Start. Whatever needs a started server, such as
    // a stream, has to be made afterwards and reached by reference.
    if (setup) setup(s);
    // Throws because a fatal gtest assertion returns from its function and cannot be used in a
    // constructor.
    if (!s.Start()) throw std::runtime_error("server did not start");
    sc = std::make_shared<ServerConn>(&s, nullptr, runtime.MakeStrand(),
                                      conn::TCPEndpoint(asio::ip::make_address("127.0.0.1"), 40000));
  }

  ServerConn::Outcome Handle(const std::string& text) { return HandleOn(sc, text); }

  // Another connection, from this address.
  std::shared_ptr<ServerConn> Conn(const std::string& ip, int port) {
    return std::make_shared<ServerConn>(&s, nullptr, runtime.MakeStrand(),
                                        conn::TCPEndpoint(asio::ip::make_address(ip), static_cast<uint16_t>(port)));
  }

  ServerConn::Outcome HandleOn(std::shared_ptr<ServerConn> c, const std::string& text) {
    // HandleRequest takes the request by reference and is a coroutine, so the request lives in a
    // shared pointer that the lambda holds while the task runs.
    auto req = std::make_shared<base::Request>(testing::ParseRequest(text));
    return testing::RunTask<ServerConn::Outcome>(asio::make_strand(runtime.Context()),
                                                 [c, req]() { return c->HandleRequest(*req); });
  }
};

// The expected texts list header fields by the byte order of their names, so "CSeq" comes before
// "Content-Base": 'S' sorts before 'o'.
std::string Wire(ServerConn::Outcome& o) { return o.Response.String(); }
using testing::ErrorText;

common::Task<ServerStreamAnswer> AnswerSDP(ServerHandlerOnDescribeCtx) {
  ServerStreamAnswer a;
  a.Response.StatusCode = base::StatusOK;
  a.Response.Body = common::Bytes(kSDP.begin(), kSDP.end());
  co_return a;
}

TEST(ServerConnRequests, PublicListsTheOfferedMethodsInOrder) {
  // Taking `auto` lets one lambda serve handlers with different context types. These are not
  // called here: only their presence counts for "Public".
  auto answer = [](auto) -> common::Task<ServerAnswer> { co_return ServerAnswer{}; };
  auto stream_answer = [](auto) -> common::Task<ServerStreamAnswer> { co_return ServerStreamAnswer{}; };

  // With OnDescribe alone, GET_PARAMETER and TEARDOWN are still listed, since a session answers
  // them without a callback.
  Engine only_describe([](Server& s) { s.Handler.OnDescribe = AnswerSDP; });
  auto o = only_describe.Handle("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  EXPECT_EQ(Wire(o),
            "RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: DESCRIBE, GET_PARAMETER, TEARDOWN\r\nServer: rivelka\r\n\r\n");

  Engine every([&](Server& s) {
    s.Handler.OnDescribe = stream_answer;
    s.Handler.OnAnnounce = answer;
    s.Handler.OnSetup = stream_answer;
    s.Handler.OnPlay = answer;
    s.Handler.OnRecord = answer;
    s.Handler.OnPause = answer;
    s.Handler.OnGetParameter = answer;
    s.Handler.OnSetParameter = answer;
  });
  o = every.Handle("OPTIONS rtsp://127.0.0.1/x RTSP/1.0\r\nCSeq: 7\r\n\r\n");
  EXPECT_EQ(o.Response.Header["Public"],
            base::HeaderValue{"DESCRIBE, ANNOUNCE, SETUP, PLAY, RECORD, PAUSE, GET_PARAMETER, SET_PARAMETER, TEARDOWN"});
}

TEST(ServerConnRequests, StatusesWithoutSession) {
  // OnPlay is set and OnRecord is not, which separates the two refusals: PLAY with an unknown
  // session gets 454, while RECORD gets 501 before any session is looked up.
  Engine e([](Server& s) {
    s.Handler.OnDescribe = AnswerSDP;
    s.Handler.OnPlay = [](auto) -> common::Task<ServerAnswer> { co_return ServerAnswer{}; };
  });
  struct Case {
    std::string request;
    std::string response;  // the whole written answer
    std::string error;     // ending the connection; "" keeps it open
  };
  // The cases share one connection. That works because HandleRequest only reports an error and
  // leaves the closing to the connection's task, and because none of these requests links a
  // session that would change the next case.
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto o = e.Handle(c.request);
    EXPECT_EQ(Wire(o), c.response);
    EXPECT_EQ(ErrorText(o), c.error);
    EXPECT_FALSE(o.SwitchReadTCP);
  }
}

TEST(ServerConnRequests, DescribeAddsBaseAndTypeOnlyToSuccess) {
  // The handler captures this by reference, so changing it between requests changes the next
  // answer.
  int status = base::StatusOK;
  Engine e([&](Server& s) {
    s.Handler.OnDescribe = [&](ServerHandlerOnDescribeCtx ctx) -> common::Task<ServerStreamAnswer> {
      // Both requests must give this path and query: the first has its trailing slash after the
      // query ("?a=1/"), the second after the path ("/cam/").
      EXPECT_EQ(ctx.Path, "/cam");
      EXPECT_EQ(ctx.Query, "a=1");
      ServerStreamAnswer a;
      a.Response.StatusCode = status;
      // Set to show that the connection's own stamp replaces it in both answers.
      a.Response.Header["Server"] = {"other"};
      if (status == base::StatusOK) a.Response.Body = common::Bytes(kSDP.begin(), kSDP.end());
      co_return a;
    };
  });
  auto o = e.Handle("DESCRIBE rtsp://127.0.0.1:8554/cam?a=1/ RTSP/1.0\r\nCSeq: 2\r\n\r\n");
  // Content-Base is the request's URL with a slash added, whatever it ends with: "cam?a=1/"
  // becomes "cam?a=1//".
  EXPECT_EQ(Wire(o), "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Base: rtsp://127.0.0.1:8554/cam?a=1//\r\n"
                     "Content-Length: " + std::to_string(kSDP.size()) +
                         "\r\nContent-Type: application/sdp\r\nServer: rivelka\r\n\r\n" + kSDP);
  // On any status but 200 HandleDescribe returns before it adds Content-Base and Content-Type, so
  // the answer carries just the two stamps.
  status = base::StatusNotFound;
  o = e.Handle("DESCRIBE rtsp://127.0.0.1:8554/cam/?a=1 RTSP/1.0\r\nCSeq: 3\r\n\r\n");
  EXPECT_EQ(Wire(o), "RTSP/1.0 404 Not Found\r\nCSeq: 3\r\nServer: rivelka\r\n\r\n");
}

TEST(ServerConnRequests, DescribeOfAStreamNamesTracksAndAsksForMulticastByQuery) {
  for (const bool with_range : {false, true}) {
    SCOPED_TRACE(with_range);
    // Declared before the engine and captured by reference: the stream needs the started server,
    // while the handler has to be set before the start. It is filled in before the first request.
    std::shared_ptr<ServerStream> stream;
    Engine e([&](Server& s) {
      if (with_range) {
        s.MulticastIPRange = "224.1.0.0/16";
        s.MulticastRTPPort = 8002;
        s.MulticastRTCPPort = 8003;
      }
      s.Handler.OnDescribe = [&](ServerHandlerOnDescribeCtx) -> common::Task<ServerStreamAnswer> {
        ServerStreamAnswer a;
        a.Response.StatusCode = base::StatusOK;
        a.Stream = stream;
        co_return a;
      };
    });
    auto desc = std::make_shared<description::Session>();
    desc->Title = "cam";
    for (int i = 0; i < 3; ++i) {
      auto m = std::make_shared<description::Media>();
      m->Type = "audio";
      // Only the middle one of the three medias is a back channel, so leaving it out shows whether
      // the others keep their numbers: 0 and 2, not 0 and 1.
      m->IsBackChannel = i == 1;
      m->Formats = {testing::PCMU()};
      desc->Medias.push_back(m);
    }
    stream = std::make_shared<ServerStream>();
    stream->Server = &e.s;
    stream->Desc = desc;
    ASSERT_TRUE(stream->Initialize());

    auto o = e.Handle("DESCRIBE rtsp://127.0.0.1/cam?vlcmulticast RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    const std::string body(o.Response.Body.begin(), o.Response.Body.end());
    // The multicast form only with a range configured.
    EXPECT_EQ(body.find("c=IN IP4 224.1.0.0") != std::string::npos, with_range);
    EXPECT_NE(body.find("a=control:trackID=0"), std::string::npos);
    EXPECT_EQ(body.find("a=control:trackID=1"), std::string::npos);  // a back channel
    EXPECT_NE(body.find("a=control:trackID=2"), std::string::npos);

    // The same stream, now with the "Require" tag that HandleDescribe looks for, so the
    // description includes track 1 as well.
    o = e.Handle(
        "DESCRIBE rtsp://127.0.0.1/cam RTSP/1.0\r\nCSeq: 2\r\nRequire: www.onvif.org/ver20/backchannel\r\n\r\n");
    const std::string with_back(o.Response.Body.begin(), o.Response.Body.end());
    EXPECT_NE(with_back.find("a=control:trackID=1"), std::string::npos);
    // Closed while the engine still exists, because the stream is declared outside it and would
    // otherwise outlive the server it points to.
    stream->Close();
  }
}

TEST(ServerConnRequests, RefusedCredentialsChallengeOrEndTheConnection) {
  Engine e([](Server& s) {
    s.AuthMethods = {auth::VerifyMethodBasic, auth::VerifyMethodDigestMD5};
    s.Handler.OnDescribe = [&s](ServerHandlerOnDescribeCtx ctx) -> common::Task<ServerStreamAnswer> {
      ServerStreamAnswer a;
      if (!ctx.Conn->VerifyCredentials(*ctx.Request, "user", "pass")) {
        a.Response.StatusCode = base::StatusUnauthorized;
        // This error, not the 401 status, is what makes HandleRequest consider a challenge.
        a.Error = liberrors::ErrServerAuth{};
        co_return a;
      }
      (void)s;
      co_return co_await AnswerSDP(std::move(ctx));
    };
  });
  // Without credentials: a challenge per method, the connection stays.
  auto o = e.Handle("DESCRIBE rtsp://127.0.0.1/cam RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  EXPECT_EQ(o.Response.StatusCode, 401);
  EXPECT_EQ(ErrorText(o), "");
  const auto& challenges = o.Response.Header["WWW-Authenticate"];
  // One challenge for each entry of AuthMethods, in the same order: Basic, then Digest.
  ASSERT_EQ(challenges.size(), 2u);
  EXPECT_EQ(challenges[0], "Basic realm=\"ipcam\"");
  EXPECT_TRUE(challenges[1].starts_with("Digest realm=\"ipcam\", nonce=\"")) << challenges[1];

  // Digest credentials computed on that challenge are accepted.
  auth::Sender sender;
  // The digest is computed on the nonce of the first answer. It is accepted because the retry goes
  // to the same connection, which keeps its nonce; another connection would have its own.
  sender.WWWAuth = challenges;
  sender.User = "user";
  sender.Pass = "pass";
  ASSERT_TRUE(sender.Initialize());
  base::Request req = testing::ParseRequest("DESCRIBE rtsp://127.0.0.1/cam RTSP/1.0\r\nCSeq: 2\r\n\r\n");
  sender.AddAuthorization(req);
  // The request is turned into text and parsed again by Handle, so the Authorization header is
  // tested in its written form.
  o = e.Handle(req.String());
  EXPECT_EQ(o.Response.StatusCode, 200);

  // Wrong credentials: 401 without challenge, and the connection ends.
  o = e.Handle("DESCRIBE rtsp://127.0.0.1/cam RTSP/1.0\r\nCSeq: 3\r\nAuthorization: Basic dXNlcjp4\r\n\r\n");
  // Credentials were given this time, so the error stays and no WWW-Authenticate is added.
  EXPECT_EQ(Wire(o), "RTSP/1.0 401 Unauthorized\r\nCSeq: 3\r\nServer: rivelka\r\n\r\n");
  EXPECT_EQ(ErrorText(o), "authentication error");
}

TEST(ServerConnRequests, SessionsAreFoundFromTheSameAddressOnly) {
  Engine e([](Server& s) {
    s.Handler.OnSetup = [](ServerHandlerOnSetupCtx) -> common::Task<ServerStreamAnswer> {
      ServerStreamAnswer a;
      // Even a refused SETUP leaves the new session linked to the connection, so the test needs no
      // stream to get a session ID.
      a.Response.StatusCode = base::StatusNotFound;
      co_return a;
    };
  });
  // A SETUP naming an unknown session gets a new one; the answer names it.
  auto o = e.Handle(
      "SETUP rtsp://127.0.0.1/cam/trackID=0 RTSP/1.0\r\nCSeq: 1\r\nSession: unknown\r\n"
      "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
  ASSERT_EQ(o.Response.Header["Session"].size(), 1u);
  const std::string header = o.Response.Header["Session"][0];
  // A 32-character ID followed by the 11 characters of ";timeout=55" makes 43.
  EXPECT_EQ(header.size(), 32 + std::string(";timeout=55").size()) << header;
  const std::string id = header.substr(0, 32);
  ASSERT_NE(e.sc->Session(), nullptr);
  EXPECT_EQ(e.sc->Session()->SecretID(), id);

  // OPTIONS with a session ID goes through the session lookup but may not create a session, which
  // makes it a simple probe for whether the ID is accepted.
  const std::string options = "OPTIONS rtsp://127.0.0.1/cam RTSP/1.0\r\nCSeq: 2\r\nSession: " + id + "\r\n\r\n";
  struct Case {
    std::string ip;
    int port;
    int status;
    std::string error;
  };
  // The port plays no part: 50000 is accepted although the session came from 40000, and the
  // refused case has the same port but another address. An IPv4 address mapped into IPv6 counts as
  // the same address.
  for (const auto& c : std::vector<Case>{{"127.0.0.1", 50000, 200, ""},
                                         {"::ffff:127.0.0.1", 50001, 200, ""},
                                         {"127.0.0.2", 40000, 400, "cannot use a session created with a different IP"}}) {
    SCOPED_TRACE(c.ip);
    // Each case needs a fresh connection, because a linked one compares the ID with its own
    // session and skips the server's lookup.
    auto other = e.Conn(c.ip, c.port);
    o = e.HandleOn(other, options);
    EXPECT_EQ(o.Response.StatusCode, c.status);
    EXPECT_EQ(ErrorText(o), c.error);
  }

  // The linked connection may not name another session.
  o = e.Handle("OPTIONS rtsp://127.0.0.1/cam RTSP/1.0\r\nCSeq: 3\r\nSession: 0123\r\n\r\n");
  // The connection still has its session from the SETUP, so the foreign ID is refused before any
  // lookup: 400 here, where an unlinked connection would get 454.
  EXPECT_EQ(Wire(o), "RTSP/1.0 400 Bad Request\r\nCSeq: 3\r\nServer: rivelka\r\n\r\n");
  EXPECT_EQ(ErrorText(o), "connection is linked to another session");
}

}  // namespace
}  // namespace rivelka
