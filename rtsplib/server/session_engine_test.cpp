// The decisions of the server's sessions, fed requests as bytes, in memory,
// on a manual clock: every request of a session's life, its checks and
// statuses, the transport chosen and the headers of the answers, and the
// time-outs.
#include "rtsplib/server/session_engine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtsplib/headers/key_mgmt.hpp"
#include "rtsplib/liberrors/liberrors.hpp"
#include "rtsplib/server/engine_test_util.hpp"

namespace rivelka {
namespace {

using namespace std::chrono_literals;
using testing::EngineServer;

using testing::Announce;
using testing::ErrorText;
using testing::kPublishSDP;
using testing::kTrack0;
using testing::kTrack1;
using testing::SetupRequest;
using testing::WithSession;

using testing::SessionIDOf;

// A server with UDP listeners on these ports.
void WithUDP(EngineServer& srv) {
  // The port pair comes back in the Transport answer as `server_port=8000-8001`. Call this before
  // the first request: the listeners decide whether a UDP SETUP is taken, and also whether
  // ANNOUNCE refuses H264 packetization-mode=0.
  srv.Settings.UDP = true;
  srv.Settings.UDPRTPPort = 8000;
  srv.Settings.UDPRTCPPort = 8001;
}

// Runs two URL helpers directly, with no server: first the split of a SETUP URL into path, query
// and track, then the lookup of a media by the track found.
TEST(ServerSessionEngine, SetupPaths) {
  struct Case {
    std::string url;
    std::string path, query, track, error;
  };
  // The track is the tail of the whole URL, so with a query it hangs off the query:
  // `/cam?x=1/trackID=0` gives path `/cam`, query `x=1`, track `0`. A trailing slash without a
  // track means track 0. A path with neither, like `/cam`, is refused, and so is an empty number
  // after `trackID=`.
  const std::vector<Case> cases = {
      {"rtsp://h/cam/trackID=1", "/cam", "", "1", ""},
      {"rtsp://h/cam/", "/cam", "", "0", ""},
      {"rtsp://h/cam?x=1/trackID=0", "/cam", "x=1", "0", ""},
      {"rtsp://h/cam?x=1/", "/cam", "x=1", "0", ""},
      {"rtsp://h/", "/", "", "0", ""},
      {"rtsp://h", "", "", "0", ""},
      {"rtsp://h/cam", "", "", "", "invalid SETUP path"},
      {"rtsp://h/cam/trackID=", "", "", "", "invalid SETUP path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = base::ParseURL(c.url);
    ASSERT_TRUE(u);
    std::string path, query, track;
    auto ok = detail::PathQueryAndTrack(*u, path, query, track);
    // A failing row checks just the start of the message and then moves on, so nothing is promised
    // about path, query and track after a failure.
    if (!c.error.empty()) {
      ASSERT_FALSE(ok);
      EXPECT_TRUE(ok.error().Message().starts_with(c.error));
      continue;
    }
    ASSERT_TRUE(ok);
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(query, c.query);
    EXPECT_EQ(track, c.track);
  }

  // Of two medias the valid indexes are 0 and 1, so "2" equals the count and gives null, as does
  // "x", which is no number. Callers have to test for null before using the result.
  const auto medias = testing::TwoMediaDescription()->Medias;
  EXPECT_EQ(detail::FindMediaByTrackID(medias, ""), medias[0]);
  EXPECT_EQ(detail::FindMediaByTrackID(medias, "1"), medias[1]);
  EXPECT_EQ(detail::FindMediaByTrackID(medias, "2"), nullptr);
  EXPECT_EQ(detail::FindMediaByTrackID(medias, "x"), nullptr);
}

TEST(ServerSessionEngine, TimeOutsAndSessionHeader) {
  // An hour after the clock's zero, so that subtracting up to 61 seconds below still gives
  // instants after zero.
  const common::SteadyTime t0{std::chrono::hours(1)};
  struct Case {
    ServerSessionState state;
    std::chrono::seconds since_request, since_packet;
    bool timed_out;
  };
  // A player lives as long as one of its two signs of life is recent: 30 s since either the
  // request or the packet is enough against the idle limit of 60 s. A recorder is judged by
  // packets alone, so a request 0 s ago does not save it. The limit is inclusive: 10 s of silence
  // ends it, 9 s does not.
  for (const auto& c : std::vector<Case>{{ServerSessionStatePlay, 61s, 61s, true},
                                         {ServerSessionStatePlay, 30s, 61s, false},
                                         {ServerSessionStatePlay, 61s, 30s, false},
                                         {ServerSessionStateRecord, 0s, 10s, true},
                                         {ServerSessionStateRecord, 0s, 9s, false}}) {
    // The two durations at the end are the read time-out (10 s), used while recording, and the
    // idle time-out (60 s), used in the other states. They have the same type, so swapping them
    // would still compile.
    auto got = detail::SessionTimedOut(c.state, t0, t0 - c.since_request, t0 - c.since_packet, 10s, 60s);
    EXPECT_EQ(got.has_value(), c.timed_out) << String(c.state) << " " << c.since_request.count();
  }
  // The client is told 5 seconds less than the server waits: 60 s becomes 55. With 6 s the result
  // is 1, and with 5 s the difference of 0 is raised to 1.
  EXPECT_EQ(detail::SessionHeaderTimeout(60s), 55u);
  EXPECT_EQ(detail::SessionHeaderTimeout(6s), 1u);
  EXPECT_EQ(detail::SessionHeaderTimeout(5s), 1u);
}

// Sends one SETUP per row to a fresh server and checks the status, the error and the Transport
// answer. Two kinds of refusal appear: 461 when no offered transport can be served, which carries
// no error, and 400 with an error when the header itself is unacceptable.
TEST(ServerSessionEngine, TransportChoice) {
  struct Case {
    std::string name;
    bool udp = false;
    bool tls = false;
    bool multicast = false;
    Tunnel tunnel = TunnelNone;
    std::string transport;
    int status;
    std::string error;
    std::string answer;  // the Transport answer, when 200
  };
  // A Transport header may list several entries, and an entry that cannot be served is passed
  // over: through the WebSocket tunnel the UDP entry is skipped and the TCP one after it is
  // answered. TLS rules out plain AVP over UDP but not over TCP. Interleaved ids have to be
  // neighbours, so 4-6 fails where 0-1 passes.
  const std::vector<Case> cases = {
      {"UDP without UDP listeners", false, false, false, TunnelNone, "RTP/AVP;unicast;client_port=5000-5001", 461, "",
       ""},
      {"UDP", true, false, false, TunnelNone, "RTP/AVP;unicast;client_port=5000-5001", 200, "",
       "RTP/AVP;unicast;client_port=5000-5001;server_port=8000-8001;ssrc=00001000"},
      {"UDP through a tunnel", true, false, false, TunnelHTTP, "RTP/AVP;unicast;client_port=5000-5001", 461, "", ""},
      {"UDP then TCP through a tunnel", true, false, false, TunnelWebSocket,
       "RTP/AVP;unicast;client_port=5000-5001,RTP/AVP/TCP;unicast;interleaved=0-1", 200, "",
       "RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=00001000"},
      {"multicast", false, false, true, TunnelNone, "RTP/AVP;multicast", 200, "",
       "RTP/AVP;multicast;destination=239.255.42.1;port=18002-18003;ttl=127;ssrc=00001000"},
      {"multicast without range", true, false, false, TunnelNone, "RTP/AVP;multicast", 461, "", ""},
      {"SAVP without TLS", false, false, false, TunnelNone, "RTP/SAVP/TCP;unicast;interleaved=0-1", 461, "", ""},
      {"AVP over UDP with TLS", true, true, false, TunnelNone, "RTP/AVP;unicast;client_port=5000-5001", 461, "", ""},
      {"AVP over TCP with TLS", false, true, false, TunnelNone, "RTP/AVP/TCP;unicast;interleaved=0-1", 200, "",
       "RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=00001000"},
      {"SAVP without KeyMgmt", false, true, false, TunnelNone, "RTP/SAVP/TCP;unicast;interleaved=0-1", 400,
       "invalid KeyMgmt header: value not provided", ""},
      {"no client ports", true, false, false, TunnelNone, "RTP/AVP;unicast", 400,
       "transport header does not contain client ports", ""},
      {"client port 0", true, false, false, TunnelNone, "RTP/AVP;unicast;client_port=0-1", 400,
       "transport header contains invalid client ports", ""},
      {"client port above 65535", true, false, false, TunnelNone, "RTP/AVP;unicast;client_port=70000-70001", 400,
       "transport header contains invalid client ports", ""},
      {"interleaved ids apart", false, false, false, TunnelNone, "RTP/AVP/TCP;unicast;interleaved=4-6", 400,
       "invalid interleaved IDs", ""},
      {"mode record", false, false, false, TunnelNone, "RTP/AVP/TCP;unicast;interleaved=0-1;mode=record", 400,
       "transport header contains a invalid mode (record)", ""},
      {"unreadable", false, false, false, TunnelNone, "RTP/AVP/TCP;interleaved=a", 400,
       "invalid transport header: invalid ports (a)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineServer srv;
    if (c.udp) WithUDP(srv);
    // Settings have to be complete before the SETUP is sent, since the choice of transport reads
    // them.
    srv.Settings.TLS = c.tls;
    if (c.multicast) srv.Settings.MulticastIPRange = "239.255.42.0/24";
    // The tunnel is a property of the connection, not of the request: the same UDP SETUP gets 200
    // on a direct connection and 461 on one made with TunnelHTTP.
    auto& conn = srv.Connect("127.0.0.1", 40000, c.tunnel);
    auto r = srv.Do(conn, SetupRequest(kTrack0, c.transport));
    EXPECT_EQ(r.Response.StatusCode, c.status);
    EXPECT_EQ(ErrorText(r), c.error);
    if (c.status == 200) {
      EXPECT_EQ(r.Response.Header["Transport"], base::HeaderValue{c.answer});
    }
    // Answers without error name the session, also 461.
    EXPECT_EQ(r.Response.Header.count("Session"), c.error.empty() ? 1u : 0u);
  }
}

// The SRTP keys of a secure SETUP: a reading session takes the stream's
// context and announces it in KeyMgmt; the client's KeyMgmt gives the
// context of what it sends.
TEST(ServerSessionEngine, SecureSetupExchangesKeys) {
  // TLS has to be on, because the secure profile asked for below is answered with 461 without it.
  EngineServer srv;
  srv.Settings.TLS = true;
  // The stream's key is filled with 9 and the client's with 7, so that a mix-up of the two
  // directions would show in the key comparisons at the end.
  auto stream_key = std::make_shared<WrappedSRTPContext>();
  stream_key->Key.assign(SRTPKeyLength, 9);
  stream_key->SSRCs = {0x1000};
  ASSERT_TRUE(stream_key->Initialize());
  // Entries are keyed by the media pointer of the description, so this context belongs to the
  // first media, the one `kTrack0` sets up.
  srv.StreamMedias[srv.Stream->Desc->Medias[0]].SRTPOut = stream_key;

  WrappedSRTPContext client;
  client.Key.assign(SRTPKeyLength, 7);
  client.SSRCs = {0x2222};
  ASSERT_TRUE(client.Initialize());
  // The client wraps its own context in a MIKEY message under the URL of the track. Without this
  // header a SAVP SETUP is refused with 400.
  headers::KeyMgmt km{kTrack0, ContextToMikey(client).value()};
  auto& c = srv.Connect();
  auto r = srv.Do(
      c, SetupRequest(kTrack0, "RTP/SAVP/TCP;unicast;interleaved=0-1", "KeyMgmt: " + km.Marshal().value()[0] + "\r\n"));
  ASSERT_EQ(r.Response.StatusCode, 200) << ErrorText(r);
  headers::KeyMgmt answer;
  // The answer is decoded the way a client would do it, from header to MIKEY message to context,
  // so that the key compared below is the one that really travelled.
  ASSERT_TRUE(answer.Unmarshal(r.Response.Header["KeyMgmt"]));
  EXPECT_EQ(answer.URL, kTrack0);
  auto announced = MikeyToContext(*answer.MikeyMessage);
  ASSERT_TRUE(announced);
  EXPECT_EQ((*announced)->Key, stream_key->Key);
  auto* ss = srv.SessionByID(SessionIDOf(r));
  ASSERT_NE(ss, nullptr);
  ASSERT_EQ(ss->Medias.size(), 1u);
  // Outgoing media uses the very context of the stream, hence the pointer comparison. The incoming
  // context is built from the client's message and is a separate object, so just its key can be
  // compared with the client's.
  EXPECT_EQ(ss->Medias[0]->Plan().SRTPOut, stream_key);
  ASSERT_NE(ss->Medias[0]->Plan().SRTPIn, nullptr);
  EXPECT_EQ(ss->Medias[0]->Plan().SRTPIn->Key, client.Key);
}

// Several SETUPs in a row on one connection, with a new server in each block. The later requests
// name no session: the link between connection and session, made by the first SETUP, is what
// brings them to the same one.
TEST(ServerSessionEngine, SetupSequences) {
  {
    SCOPED_TRACE("channels");
    EngineServer srv;
    auto& c = srv.Connect();
    // A client that proposes no channels is given a pair by the server: 0-1 for the first media,
    // then 2-3, as a media takes one channel for RTP and the next for RTCP.
    auto r = srv.Do(c, SetupRequest(kTrack0, "RTP/AVP/TCP;unicast"));
    ASSERT_EQ(r.Response.StatusCode, 200);
    EXPECT_NE(r.Response.Header["Transport"][0].find("interleaved=0-1"), std::string::npos);
    r = srv.Do(c, SetupRequest(kTrack1, "RTP/AVP/TCP;unicast"));
    EXPECT_NE(r.Response.Header["Transport"][0].find("interleaved=2-3"), std::string::npos);
    // The refusal is about the media, not the channels, since this request proposes none that
    // could clash.
    r = srv.Do(c, SetupRequest(kTrack1, "RTP/AVP/TCP;unicast"));
    EXPECT_EQ(ErrorText(r), "media has already been setup");
  }
  {
    SCOPED_TRACE("channels in use");
    EngineServer srv;
    auto& c = srv.Connect();
    ASSERT_EQ(srv.Do(c, SetupRequest(kTrack0, "RTP/AVP/TCP;unicast;interleaved=0-1")).Response.StatusCode, 200);
    auto& c2 = srv.Connect();
    (void)c2;
    // The pair 1-2 passes the check for neighbouring ids but overlaps the pair 0-1 of the first
    // media in channel 1, which is enough to refuse it.
    auto r = srv.Do(c, SetupRequest(kTrack1, "RTP/AVP/TCP;unicast;interleaved=1-2"));
    EXPECT_EQ(r.Response.StatusCode, 400);
    EXPECT_EQ(ErrorText(r), "interleaved IDs are in use");
  }
  {
    SCOPED_TRACE("other transport, other path, unknown track");
    EngineServer srv;
    WithUDP(srv);
    auto& c = srv.Connect();
    // This first SETUP fixes both the transport (UDP) and the path (`/cam`) for the rest of the
    // session. Each refusal below leaves them as they were, so the next request is still measured
    // against them.
    ASSERT_EQ(srv.Do(c, SetupRequest(kTrack0, "RTP/AVP;unicast;client_port=5000-5001")).Response.StatusCode, 200);
    EXPECT_EQ(ErrorText(srv.Do(c, SetupRequest(kTrack1, "RTP/AVP/TCP;unicast"))),
              "can't setup medias with different transports");
    EXPECT_EQ(
        ErrorText(srv.Do(c, SetupRequest("rtsp://127.0.0.1/other/trackID=1", "RTP/AVP;unicast;client_port=5002-5003"))),
        "can't setup medias with different paths");
    // The path matches here, so the request gets as far as the media lookup, and index 7 lies
    // beyond the stream's medias.
    EXPECT_EQ(
        ErrorText(srv.Do(c, SetupRequest("rtsp://127.0.0.1/cam/trackID=7", "RTP/AVP;unicast;client_port=5002-5003"))),
        "media not found");
  }
  {
    SCOPED_TRACE("the stream refuses the reader");
    EngineServer srv;
    WithUDP(srv);
    // The error holds the RTP port alone; its message adds the RTCP port as the next one, 5001.
    srv.ReaderAddResult = common::Fail(liberrors::ErrServerUDPPortsAlreadyInUse{5000});
    auto& c = srv.Connect();
    auto r = srv.Do(c, SetupRequest(kTrack0, "RTP/AVP;unicast;client_port=5000-5001"));
    EXPECT_EQ(r.Response.StatusCode, 400);
    EXPECT_EQ(ErrorText(r), "UDP ports 5000 and 5001 are already assigned to another reader with the same IP");
    // The session's transport is not fixed by the refusal.
    srv.ReaderAddResult = common::Ok();
    // Asking for TCP this time is what proves the point: had the refused SETUP left UDP behind,
    // this one would fail with "can't setup medias with different transports".
    EXPECT_EQ(srv.Do(c, SetupRequest(kTrack0, "RTP/AVP/TCP;unicast")).Response.StatusCode, 200);
  }
}

TEST(ServerSessionEngine, StateChecks) {
  EngineServer srv;
  // Chosen for the lower bound of the announced time-out: 5 s less 5 is 0, which the Session
  // header shows as 1.
  srv.Settings.IdleTimeout = 5s;
  auto& c = srv.Connect();
  auto r = srv.Do(c, SetupRequest(kTrack0, "RTP/AVP/TCP;unicast"));
  ASSERT_EQ(r.Response.StatusCode, 200);
  // The id takes the first 32 characters of the header, so what follows it is the time-out
  // parameter.
  EXPECT_EQ(r.Response.Header["Session"][0].substr(32), ";timeout=1");
  const std::string id = SessionIDOf(r);
  auto* ss = srv.SessionByID(id);
  ASSERT_NE(ss, nullptr);
  // The session joins the stream before its media is made, so a stream that refuses the reader
  // leaves no media to undo.
  EXPECT_EQ(ss->P->Log, (std::vector<std::string>{"ReaderAdd TCP", "AddMedia"}));

  // A session built by SETUP without ANNOUNCE is a reader in prePlay, so RECORD is refused. It
  // stays in prePlay, which the PLAY further down depends on.
  r = srv.Do(c, WithSession("RECORD", "rtsp://127.0.0.1/cam", id));
  EXPECT_EQ(r.Response.StatusCode, 405);
  EXPECT_TRUE(ErrorText(r).starts_with("must be in state [preRecord], while is in state prePlay")) << ErrorText(r);
  r = srv.Do(c, WithSession("PLAY", "rtsp://127.0.0.1/other", id));
  EXPECT_EQ(ErrorText(r), "path has changed, was '/cam', now is '/other'");

  // PLAY over TCP: the writer waits for the connection to read frames.
  ss->P->Log.clear();
  // The entry has an empty URL, yet the header checked below carries the URL of the track next to
  // these two numbers.
  srv.RTPInfoEntries[srv.Stream->Desc->Medias[0]] = headers::RTPInfoEntry{"", 17, 42};
  r = srv.Do(c, WithSession("PLAY", "rtsp://127.0.0.1/cam", id));
  EXPECT_EQ(r.Response.StatusCode, 200);
  // `SwitchReadTCP` tells the connection how to go on reading: true for interleaved frames as
  // well, false for requests again, empty for no change.
  EXPECT_EQ(r.SwitchReadTCP, std::optional<bool>(true));
  EXPECT_EQ(r.Response.Header["RTP-Info"], base::HeaderValue{"url=rtsp://127.0.0.1/cam/trackID=0;seq=17;rtptime=42"});
  // The log was cleared before the request, so this is the full list of what PLAY asked of the
  // port. It holds no "StartWriter", which over TCP is left to the moment `WriterMayStart` tells
  // of. The reader becomes active last, once its medias are started.
  EXPECT_EQ(ss->P->Log,
            (std::vector<std::string>{"CreateWriter 256", "TimeDecoder on", "StartMedias", "ReaderSetActive"}));
  EXPECT_TRUE(ss->Engine->WriterMayStart());
  EXPECT_EQ(ss->Engine->State(), ServerSessionStatePlay);
  // PLAY while playing: the callback again, nothing else.
  ss->P->Log.clear();
  // The path differs from that of the SETUP, yet the answer is 200: a repeated PLAY does not go
  // through the path check that refused `/other` in prePlay.
  r = srv.Do(c, WithSession("PLAY", "rtsp://127.0.0.1/other", id));
  EXPECT_EQ(r.Response.StatusCode, 200);
  EXPECT_FALSE(r.SwitchReadTCP);
  EXPECT_EQ(r.Response.Header.count("RTP-Info"), 0u);
  EXPECT_TRUE(ss->P->Log.empty());
  EXPECT_EQ(srv.Calls.back().Call, detail::ServerSessionEngine::Callback::Play);
  // Medias cannot be added while the session plays; the client has to set them all up before PLAY.
  r = srv.Do(c, SetupRequest(kTrack1, "RTP/AVP/TCP;unicast"));
  EXPECT_EQ(r.Response.StatusCode, 400);

  // Another connection may not use a session that plays over TCP.
  auto& other = srv.Connect("127.0.0.1", 40001);
  r = srv.Do(other, WithSession("GET_PARAMETER", "rtsp://127.0.0.1/cam", id));
  EXPECT_EQ(ErrorText(r), "session is linked to another connection");

  r = srv.Do(c, WithSession("PAUSE", "rtsp://127.0.0.1/cam", id));
  EXPECT_EQ(r.Response.StatusCode, 200);
  EXPECT_EQ(r.SwitchReadTCP, std::optional<bool>(false));
  // PAUSE goes back to prePlay and keeps the medias, which is why the PLAY near the end of this
  // test works without a new SETUP.
  EXPECT_EQ(ss->Engine->State(), ServerSessionStatePrePlay);

  // PAUSE in state initial: 455. A refused SETUP leaves a new session there.
  srv.OnSession = [](EngineServer::Session&, const detail::ServerSessionEngine::Step&, const base::Request&) {
    ServerStreamAnswer a;
    a.Response.StatusCode = base::StatusNotFound;
    return a;
  };
  // A new connection is needed because `c` is linked to the paused session, and its SETUP would
  // land there instead of creating one.
  auto& fresh = srv.Connect("127.0.0.1", 40002);
  r = srv.Do(fresh, SetupRequest(kTrack0, "RTP/AVP/TCP;unicast"));
  ASSERT_EQ(r.Response.StatusCode, 404);
  // The 404 came from the callback and not from an error of the engine, so its answer still
  // carries a Session header, and the id of the new session can be read from it.
  r = srv.Do(fresh, WithSession("PAUSE", "rtsp://127.0.0.1/cam", SessionIDOf(r)));
  EXPECT_EQ(r.Response.StatusCode, 455);

  // TEARDOWN of the playing session over TCP: the connection reads
  // requests again, unlinked, and the session ends with the sender's address.
  srv.OnSession = nullptr;
  // The callback that answers 404 had to be removed first, or this PLAY would be refused as well.
  r = srv.Do(c, WithSession("PLAY", "rtsp://127.0.0.1/cam", id));
  ASSERT_EQ(r.Response.StatusCode, 200);
  r = srv.Do(c, WithSession("TEARDOWN", "rtsp://127.0.0.1/cam", id));
  EXPECT_EQ(r.Response.StatusCode, 200);
  EXPECT_EQ(r.SwitchReadTCP, std::optional<bool>(false));
  EXPECT_EQ(r.Response.Header.count("Session"), 0u);
  EXPECT_EQ(srv.SessionsClosed, std::vector<std::string>{"torn down by 127.0.0.1:40000"});
  // The session object is gone from here on, so `ss` must not be used below this point.
  EXPECT_EQ(srv.SessionByID(id), nullptr);
  EXPECT_FALSE(c.Closed);
}

TEST(ServerSessionEngine, GetAndSetParameterWithoutCallbacks) {
  EngineServer srv;
  // With both callbacks absent the engine answers by itself. GET_PARAMETER still succeeds, so
  // clients can use it to keep a session alive, while SET_PARAMETER gets 501. The Public header
  // follows the same split: it lists GET_PARAMETER and leaves SET_PARAMETER out.
  srv.Offers.GetParameter = false;
  srv.Offers.SetParameter = false;
  auto& c = srv.Connect();
  const std::string id = SessionIDOf(srv.Do(c, SetupRequest(kTrack0, "RTP/AVP/TCP;unicast")));
  auto r = srv.Do(c, WithSession("GET_PARAMETER", "rtsp://127.0.0.1/cam", id));
  EXPECT_EQ(r.Response.StatusCode, 200);
  EXPECT_EQ(r.Response.Header["Content-Type"], base::HeaderValue{"text/parameters"});
  EXPECT_EQ(r.Response.Header.count("Session"), 1u);
  r = srv.Do(c, WithSession("SET_PARAMETER", "rtsp://127.0.0.1/cam", id));
  EXPECT_EQ(r.Response.StatusCode, 501);
  EXPECT_EQ(r.Response.Header.count("Session"), 1u);
  r = srv.Do(c, WithSession("OPTIONS", "rtsp://127.0.0.1/cam", id));
  EXPECT_EQ(r.Response.Header["Public"],
            base::HeaderValue{"DESCRIBE, ANNOUNCE, SETUP, PLAY, RECORD, PAUSE, GET_PARAMETER, TEARDOWN"});
}

// A SETUP from GStreamer asks for a second's wait after its callback,
// whatever the callback answers.
TEST(ServerSessionEngine, GStreamerSetupWaits) {
  for (const int status : {200, 404}) {
    EngineServer srv;
    srv.OnSession = [&](EngineServer::Session&, const detail::ServerSessionEngine::Step&, const base::Request&) {
      ServerStreamAnswer a;
      a.Response.StatusCode = status;
      // A reader's successful SETUP has to name the stream to join; the refusal has none to give.
      if (status == 200) a.Stream = srv.Stream;
      return a;
    };
    auto& c = srv.Connect();
    (void)srv.Do(c, SetupRequest(kTrack0, "RTP/AVP/TCP;unicast", "User-Agent: GStreamer/1.22.0\r\n"));
    (void)srv.Do(c, SetupRequest(kTrack1, "RTP/AVP/TCP;unicast", "User-Agent: ffmpeg\r\n"));
    // Both SETUPs reached the callback, also in the 404 round, so the two entries match the two
    // requests in order: GStreamer first, ffmpeg second.
    ASSERT_EQ(srv.Calls.size(), 2u);
    EXPECT_TRUE(srv.Calls[0].Delay);
    EXPECT_FALSE(srv.Calls[1].Delay);
  }
}

// A session that plays over UDP ends when neither a request nor a UDP
// packet came for IdleTimeout; one that records, when no UDP packet came
// for ReadTimeout. Checks run every CheckStreamPeriod while it streams.
TEST(ServerSessionEngine, TimeOutsOfUDPSessions) {
  {
    SCOPED_TRACE("reader");
    EngineServer srv;
    WithUDP(srv);
    auto& c = srv.Connect();
    const std::string id = SessionIDOf(srv.Do(c, SetupRequest(kTrack0, "RTP/AVP;unicast;client_port=5000-5001")));
    auto* ss = srv.SessionByID(id);
    // Set up is not yet streaming, so no check is armed before PLAY.
    EXPECT_FALSE(ss->Engine->NextDeadline());
    ASSERT_EQ(srv.Do(c, WithSession("PLAY", "rtsp://127.0.0.1/cam", id)).Response.StatusCode, 200);
    EXPECT_EQ(ss->Engine->NextDeadline(), srv.Clock.Now() + 1s);
    // Over UDP the writer starts with PLAY itself, without waiting for the connection to read
    // frames as it does over TCP.
    EXPECT_TRUE(ss->WriterStarted);
    // Requests keep it alive.
    for (int i = 0; i < 3; ++i) {
      // The three rounds add up to 120 s, twice the idle time-out of 60 s, but no gap between
      // requests is longer than 40 s.
      srv.Advance(40s);
      ASSERT_EQ(srv.Do(c, WithSession("GET_PARAMETER", "rtsp://127.0.0.1/cam", id)).Response.StatusCode, 200);
    }
    // Its connection may go: it streams over UDP.
    srv.Close(c, "EOF");
    EXPECT_TRUE(srv.SessionsClosed.empty());
    // Silence counts from the last GET_PARAMETER: after 59 s the session lives, and the one second
    // more makes 60 and ends it. No packet was recorded in between.
    srv.Advance(59s);
    EXPECT_TRUE(srv.SessionsClosed.empty());
    srv.Advance(1s);
    EXPECT_EQ(srv.SessionsClosed, std::vector<std::string>{"session timed out"});
  }
  {
    SCOPED_TRACE("publisher");
    EngineServer srv;
    WithUDP(srv);
    auto& c = srv.Connect();
    // One media is enough here, so a single SETUP completes the session; RECORD is refused while
    // an announced media is not set up.
    const std::string sdp =
        "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=Pub\r\nt=0 0\r\n"
        "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:trackID=0\r\n";
    ASSERT_EQ(srv.Do(c,
                     "ANNOUNCE rtsp://127.0.0.1/pub RTSP/1.0\r\nCSeq: 1\r\nContent-Type: application/sdp\r\n"
                     "Content-Length: " +
                         std::to_string(sdp.size()) + "\r\n\r\n" + sdp)
                  .Response.StatusCode,
              200);
    auto r =
        srv.Do(c, SetupRequest("rtsp://127.0.0.1/pub/trackID=0", "RTP/AVP;unicast;client_port=5000-5001;mode=record"));
    ASSERT_EQ(r.Response.StatusCode, 200);
    const std::string id = SessionIDOf(r);
    r = srv.Do(c, WithSession("RECORD", "rtsp://127.0.0.1/pub", id));
    ASSERT_EQ(r.Response.StatusCode, 200);
    // Over UDP the start of the writer is the last step of RECORD. Over TCP the log ends with
    // "StartMedias" instead.
    EXPECT_EQ(srv.SessionByID(id)->P->Log.back(), "StartWriter");
    srv.Advance(9s);
    // Moves the start of the silence to 9 s after RECORD. The next 9 s stay under the read
    // time-out of 10 s, although 18 s have passed since the last request; one second more reaches
    // it.
    srv.SessionByID(id)->LastUDP = srv.Clock.Now();  // a packet
    srv.Advance(9s);
    EXPECT_TRUE(srv.SessionsClosed.empty());
    srv.Advance(1s);
    EXPECT_EQ(srv.SessionsClosed, std::vector<std::string>{"session timed out"});
  }
  {
    SCOPED_TRACE("before PLAY, the last connection ends the session");
    EngineServer srv;
    WithUDP(srv);
    auto& c = srv.Connect();
    (void)srv.Do(c, SetupRequest(kTrack0, "RTP/AVP;unicast;client_port=5000-5001"));
    // The transport is UDP, but without PLAY nothing streams, so the loss of the last connection
    // ends the session at once instead of leaving it to the time-out.
    srv.Close(c, "EOF");
    EXPECT_EQ(srv.SessionsClosed, std::vector<std::string>{"not in use"});
  }
}

TEST(ServerSessionEngine, AnnounceChecks) {
  // The text replaced is 20 characters long, the full length of `packetization-mode=1`. If the SDP
  // lacked it, `replace` would throw, so a changed SDP cannot turn the mode 0 rows into plain ones
  // unnoticed.
  std::string mode0 = kPublishSDP;
  mode0.replace(mode0.find("packetization-mode=1"), 20, "packetization-mode=0");
  // Appended at the end, so the attribute belongs to the last media of the SDP and makes that one
  // a back channel.
  std::string back = kPublishSDP + "a=sendonly\r\n";
  struct Case {
    std::string name;
    bool udp;
    std::string request;
    int status;
    std::string error;  // a prefix of it
  };
  // Content-Type has to be given once and match exactly: a second header counts as missing, and a
  // charset parameter is refused. Mode 0 depends on the server's listeners and not on the client's
  // choice, since ANNOUNCE comes before a transport is known.
  const std::vector<Case> cases = {
      {"accepted", false, Announce(kPublishSDP), 200, ""},
      {"two types", false, Announce(kPublishSDP, "Content-Type: application/sdp\r\nContent-Type: text/plain\r\n"), 400,
       "Content-Type header is missing"},
      {"charset", false, Announce(kPublishSDP, "Content-Type: application/sdp; charset=utf-8\r\n"), 400,
       "unsupported Content-Type header '[application/sdp; charset=utf-8]'"},
      {"not SDP", false, Announce("hello"), 400, "invalid SDP: "},
      {"back channel", false, Announce(back), 400, "invalid SDP: back channels cannot be recorded"},
      {"mode 0 over TCP only", false, Announce(mode0), 200, ""},
      {"mode 0 with UDP", true, Announce(mode0), 400, "H264 packetization-mode=0 is not supported by the server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineServer srv;
    if (c.udp) WithUDP(srv);
    auto& conn = srv.Connect();
    auto r = srv.Do(conn, c.request);
    EXPECT_EQ(r.Response.StatusCode, c.status);
    EXPECT_TRUE(ErrorText(r).starts_with(c.error)) << ErrorText(r);
    // Needed besides the prefix check, as an empty prefix matches every text: an accepted row must
    // have no error at all, and a refused one must have some.
    EXPECT_EQ(c.error.empty(), ErrorText(r).empty());
    // ANNOUNCE answers carry no Session header.
    EXPECT_EQ(r.Response.Header.count("Session"), 0u);
  }
}

// An RTP packet of the audio media on interleaved channel 2, framed.
std::string AudioFrame(uint16_t seq, int channel = 2) {
  rtp::Packet p;
  // Payload type 0 is the one of the audio media, whose channels in these tests are 2 for RTP and
  // 3 for RTCP.
  p.PayloadType = 0;
  p.SSRC = 77;
  p.SequenceNumber = seq;
  p.Timestamp = seq * 160U;
  // The payload is 1, 10, 19 or 28 bytes long, depending on the sequence number (10 % 4 * 9 + 1 =
  // 19), so frames differ in length and the cuts of the last test fall at different places in
  // them.
  p.Payload = common::SharedBytes::Copy(common::AsBytes(std::string(static_cast<size_t>(seq % 4 * 9 + 1), 'x')));
  auto raw = p.Marshal().value();
  // The frame header is `$`, the channel, and the packet's length in two bytes, high byte first.
  // With sequence number 10 the packet is 12 bytes of RTP header and 19 of payload, 31 in all, so
  // the length bytes are 0 and 31.
  std::string out = {'$', static_cast<char>(channel), static_cast<char>(raw.size() >> 8),
                     static_cast<char>(raw.size() & 0xFF)};
  // The size is passed because the packet may contain zero bytes, at which a plain C string would
  // end.
  out.append(reinterpret_cast<const char*>(raw.data()), raw.size());
  return out;
}

const std::string kSessionOne(31, '0');  // the first session's id, less its last digit

TEST(ServerSessionEngine, PublishingOverTCP) {
  EngineServer srv;
  auto& c = srv.Connect();
  ASSERT_EQ(srv.Do(c, Announce(kPublishSDP)).Response.StatusCode, 200);
  const std::string video = "rtsp://127.0.0.1/pub/trackID=0";
  const std::string audio = "rtsp://127.0.0.1/pub/trackID=1";
  // The connection is linked to the session: no Session header needed.
  auto r = srv.Do(c, SetupRequest(video, "RTP/AVP/TCP;unicast;interleaved=0-1"));
  EXPECT_EQ(r.Response.StatusCode, 400);
  EXPECT_EQ(ErrorText(r), "transport header contains a invalid mode (null)");
  r = srv.Do(c, SetupRequest(video, "RTP/AVP/TCP;unicast;interleaved=0-1;mode=play"));
  EXPECT_EQ(ErrorText(r), "transport header contains a invalid mode (play)");
  r = srv.Do(c, SetupRequest(video, "RTP/AVP/TCP;unicast;interleaved=0-1;mode=record"));
  ASSERT_EQ(r.Response.StatusCode, 200);
  const std::string id = SessionIDOf(r);
  // ANNOUNCE created the session, and the two refused SETUPs did not make another, so the id is
  // still the first one.
  EXPECT_EQ(id, kSessionOne + "1");
  r = srv.Do(c, WithSession("RECORD", "rtsp://127.0.0.1/pub", id));
  EXPECT_EQ(ErrorText(r), "not all announced medias have been setup");
  r = srv.Do(c, SetupRequest("rtsp://127.0.0.1/pub/trackID=9", "RTP/AVP/TCP;unicast;interleaved=2-3;mode=record"));
  EXPECT_EQ(ErrorText(r), "media not found");
  ASSERT_EQ(srv.Do(c, SetupRequest(audio, "RTP/AVP/TCP;unicast;interleaved=2-3;mode=record")).Response.StatusCode, 200);
  auto* ss = srv.SessionByID(id);
  ASSERT_EQ(ss->Medias.size(), 2u);
  // A publisher's medias have SSRCs of their own.
  EXPECT_EQ(ss->Medias[0]->Plan().LocalSSRCs, (std::map<uint8_t, uint32_t>{{96, 1000}}));
  EXPECT_EQ(ss->Medias[1]->Plan().LocalSSRCs, (std::map<uint8_t, uint32_t>{{0, 1001}}));
  r = srv.Do(c, WithSession("RECORD", "rtsp://127.0.0.1/pub", id));
  ASSERT_EQ(r.Response.StatusCode, 200);
  EXPECT_EQ(r.SwitchReadTCP, std::optional<bool>(true));
  EXPECT_EQ(ss->P->Log.back(), "StartMedias");
  EXPECT_TRUE(ss->Engine->WriterMayStart());

  // Frames reach the receive step of their media; a frame of another
  // channel is dropped.
  auto fed = srv.Feed(c, AudioFrame(10) + AudioFrame(11) + AudioFrame(5, 9) + AudioFrame(12));
  EXPECT_FALSE(fed.End);
  EXPECT_EQ(ss->Received, (std::vector<uint16_t>{10, 11, 12}));

  // PAUSE: requests only; a frame now ends the connection. RECORD again.
  r = srv.Do(c, WithSession("PAUSE", "rtsp://127.0.0.1/pub", id));
  EXPECT_EQ(r.Response.StatusCode, 200);
  EXPECT_EQ(r.SwitchReadTCP, std::optional<bool>(false));
  // A paused publisher goes back to preRecord, not prePlay, with its medias still set up. That
  // lets the RECORD that follows succeed without another SETUP.
  EXPECT_EQ(ss->Engine->State(), ServerSessionStatePreRecord);
  r = srv.Do(c, WithSession("RECORD", "rtsp://127.0.0.1/pub", id));
  EXPECT_EQ(r.SwitchReadTCP, std::optional<bool>(true));
  EXPECT_EQ(ss->Engine->State(), ServerSessionStateRecord);
  (void)srv.Do(c, WithSession("PAUSE", "rtsp://127.0.0.1/pub", id));
  fed = srv.Feed(c, AudioFrame(13));
  EXPECT_EQ(fed.End, std::optional<std::string>("received unexpected interleaved frame"));
  // The frame ended the connection, which was the last one of a session not streaming over UDP, so
  // the session goes with it.
  EXPECT_EQ(srv.SessionsClosed, std::vector<std::string>{"not in use"});

  // A multicast SETUP for a publisher: 461.
  EngineServer m;
  // The range is set so that the 461 below is due to publishing over multicast and not to a server
  // without multicast.
  m.Settings.MulticastIPRange = "239.255.42.0/24";
  auto& mc = m.Connect();
  ASSERT_EQ(m.Do(mc, Announce(kPublishSDP)).Response.StatusCode, 200);
  EXPECT_EQ(m.Do(mc, SetupRequest(video, "RTP/AVP;multicast;mode=record")).Response.StatusCode, 461);
}

// A RECORD whose start fails is refused and leaves the session waiting for
// RECORD, with nothing started: no writer, no time decoder.
TEST(ServerSessionEngine, FailedStartGoesBackToPreRecord) {
  EngineServer srv;
  WithUDP(srv);
  // Makes the start of the medias fail, which happens after the callback has already accepted
  // RECORD.
  srv.StartResult = common::Fail("no route to host");
  auto& c = srv.Connect();
  ASSERT_EQ(srv.Do(c, Announce(kPublishSDP)).Response.StatusCode, 200);
  std::string id;
  // Both announced medias have to be set up, or RECORD would be refused before it gets to the
  // start this test is about.
  for (const char* track : {"0", "1"}) {
    auto r = srv.Do(c, SetupRequest(std::string("rtsp://127.0.0.1/pub/trackID=") + track,
                                    "RTP/AVP;unicast;client_port=5000-5001;mode=record"));
    ASSERT_EQ(r.Response.StatusCode, 200);
    id = SessionIDOf(r);
  }
  auto* ss = srv.SessionByID(id);
  ss->P->Log.clear();
  auto r = srv.Do(c, WithSession("RECORD", "rtsp://127.0.0.1/pub", id));
  EXPECT_EQ(r.Response.StatusCode, 400);
  EXPECT_EQ(ErrorText(r), "no route to host");
  EXPECT_EQ(ss->Engine->State(), ServerSessionStatePreRecord);
  // The undo runs backwards: the time decoder goes first, then the writer. There is no
  // "StopMedias", as a failed `StartMedias` leaves none started. The publisher's writer has a
  // queue of 8, against 256 for the reader above.
  EXPECT_EQ(ss->P->Log, (std::vector<std::string>{"CreateWriter 8", "TimeDecoder on", "StartMedias", "TimeDecoder off",
                                                  "DestroyWriter"}));
  // An armed check would time out a session that is merely waiting for RECORD again.
  EXPECT_FALSE(ss->Engine->NextDeadline());
}

// Every request of a publisher's and a reader's life, with interleaved
// frames between them, fed whole, cut at every byte, and cut in pieces of
// each size up to 17 bytes: the same answers and the same packets each time.
TEST(ServerSessionEngine, RequestsAndFramesFedWholeAndCut) {
  // The bytes are written before a server has answered anything, so the ids have to be known in
  // advance: the publisher becomes session 1, and the reader set up later on the same connection
  // session 2.
  const std::string id = kSessionOne + "1";
  // The extra blank line after RECORD is deliberate: it lies between a request and the first
  // frame, and the connection has to skip it.
  std::string stream =
      "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n" + Announce(kPublishSDP) +
      SetupRequest("rtsp://127.0.0.1/pub/trackID=0", "RTP/AVP/TCP;unicast;interleaved=0-1;mode=record") +
      SetupRequest("rtsp://127.0.0.1/pub/trackID=1", "RTP/AVP/TCP;unicast;interleaved=2-3;mode=record") +
      WithSession("RECORD", "rtsp://127.0.0.1/pub", id) + "\r\n";
  for (uint16_t seq = 1; seq <= 8; ++seq) {
    stream += AudioFrame(seq);
    if (seq % 3 == 0) stream += WithSession("GET_PARAMETER", "rtsp://127.0.0.1/pub", id);
  }
  // PAUSE comes after the last frame, since a frame on a paused session would end the connection.
  // TEARDOWN then ends session 1 and unlinks the connection, which lets the SETUP below open
  // session 2.
  stream += WithSession("SET_PARAMETER", "rtsp://127.0.0.1/pub", id) +
            WithSession("PAUSE", "rtsp://127.0.0.1/pub", id) + WithSession("TEARDOWN", "rtsp://127.0.0.1/pub", id) +
            "DESCRIBE rtsp://127.0.0.1/cam RTSP/1.0\r\nCSeq: 9\r\n\r\n" + SetupRequest(kTrack1, "RTP/AVP/TCP;unicast") +
            WithSession("PLAY", "rtsp://127.0.0.1/cam", kSessionOne + "2") +
            WithSession("TEARDOWN", "rtsp://127.0.0.1/cam", kSessionOne + "2");

  struct Outcome {
    std::vector<std::string> replies;
    std::vector<uint16_t> packets;
    std::vector<std::string> closed;
    std::optional<std::string> end;
    bool operator==(const Outcome&) const = default;
  };
  // Each run has its own server, so session ids start again at 1 and the answers of different runs
  // can be compared text for text.
  auto run = [&](std::vector<size_t> cuts) {
    EngineServer srv;
    Outcome o;
    std::vector<uint16_t>* packets = &o.packets;
    srv.OnSession = [&srv, packets](EngineServer::Session& ss, const detail::ServerSessionEngine::Step& step,
                                    const base::Request&) {
      ServerStreamAnswer a;
      a.Response.StatusCode = base::StatusOK;
      // One callback serves both halves of the stream. A publisher's SETUP arrives in preRecord
      // and needs no stream; a reader's arrives in initial and has to be given one.
      if (step.Call == detail::ServerSessionEngine::Callback::Setup &&
          ss.Engine->State() != ServerSessionStatePreRecord) {
        a.Stream = srv.Stream;
      }
      if (step.Call == detail::ServerSessionEngine::Callback::Record) {
        // RECORD is the moment to hook the packets: all medias exist by then, and no frame has
        // been taken yet. The pointer to `o.packets` stays valid because `Feed` finishes before
        // `o` is returned.
        for (auto& m : ss.Medias)
          m->OnPackets([packets](const rtp::Packet& p) { packets->push_back(p.SequenceNumber); });
      }
      return a;
    };
    auto& c = srv.Connect();
    auto fed = srv.Feed(c, stream, std::move(cuts));
    for (const auto& r : fed.Replies) o.replies.push_back(r.Response.String());
    o.closed = srv.SessionsClosed;
    o.end = fed.End;
    return o;
  };

  const Outcome whole = run({});
  // OPTIONS, ANNOUNCE, two SETUPs, RECORD, two GET_PARAMETERs (after frames 3 and 6),
  // SET_PARAMETER, PAUSE, TEARDOWN, then DESCRIBE, SETUP, PLAY and TEARDOWN make 14. Frames get no
  // reply.
  ASSERT_EQ(whole.replies.size(), 14u);
  for (const auto& r : whole.replies) EXPECT_TRUE(r.starts_with("RTSP/1.0 200 OK\r\n")) << r;
  // The uncut run is checked against fixed values first, since the comparisons below would also
  // hold if each run failed in the same way.
  EXPECT_EQ(whole.packets, (std::vector<uint16_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(whole.closed, (std::vector<std::string>{"torn down by 127.0.0.1:40000", "torn down by 127.0.0.1:40000"}));
  EXPECT_FALSE(whole.end);

  EXPECT_EQ(run(base::testing::EveryByte(stream.size())), whole);
  // Pieces of every size up to a frame header and a request line's start:
  // each boundary between messages falls at every place in a piece.
  for (size_t piece = 2; piece <= 17; ++piece) {
    std::vector<size_t> cuts;
    // Cuts are offsets into the stream, not lengths: pieces of 5 give 5, 10, 15 and so on. The end
    // of the stream is not a cut, and the last piece may be shorter.
    for (size_t at = piece; at < stream.size(); at += piece) cuts.push_back(at);
    ASSERT_EQ(run(cuts), whole) << "pieces of " << piece;
  }
}

}  // namespace
}  // namespace rivelka
