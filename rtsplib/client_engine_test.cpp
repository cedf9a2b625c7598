#include "rtsplib/client_engine.hpp"

#include <gtest/gtest.h>

#include "rtsplib/description/media.hpp"
#include "rtsplib/description/session.hpp"
#include "rtsplib/format/g711.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/liberrors/liberrors.hpp"

namespace rivelka::detail {
namespace {

using namespace std::chrono_literals;

base::URL URLOf(std::string_view s) {
  auto u = base::ParseURL(s);
  EXPECT_TRUE(u) << s;
  return *u;
}

base::Response ResponseWith(base::StatusCode code, base::Header h) {
  base::Response r;
  r.StatusCode = code;
  r.Header = std::move(h);
  return r;
}

TEST(ClientEngine, CanonicalAddr) {
  const struct {
    const char* scheme;
    const char* host;
    const char* want;
  } cases[] = {
      {"rtsp", "cam", "cam:554"},           {"rtsps", "cam", "cam:322"},
      {"rtsp", "[::1]", "[::1]:554"},       {"rtsp", "cam:8554", "cam:8554"},
      {"rtsps", "[::1]:8322", "[::1]:8322"}, {"rtsp", "10.0.0.1", "10.0.0.1:554"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientCanonicalAddr(c.scheme, c.host), c.want) << c.host;
}

TEST(ClientEngine, SupportsGetParameter) {
  const struct {
    base::HeaderValue pub;
    bool want;
  } cases[] = {
      {{"OPTIONS, DESCRIBE, GET_PARAMETER, PLAY"}, true},
      {{"GET_PARAMETER"}, true},
      {{"OPTIONS,  GET_PARAMETER  "}, true},
      {{"OPTIONS, SET_PARAMETER"}, false},
      {{"OPTIONS", "GET_PARAMETER"}, false},  // two values
      {{"get_parameter"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SupportsGetParameter(ResponseWith(200, {{"Public", c.pub}})), c.want) << c.pub[0];
  }
  EXPECT_FALSE(SupportsGetParameter(ResponseWith(200, {})));
}

constexpr std::string_view kSDP =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\nm=audio 0 RTP/AVP 0\r\na=control:trackID=0\r\n";

TEST(ClientEngine, DescribeContentType) {
  const struct {
    std::optional<base::HeaderValue> type;
    const common::ErrorKind* want;  // null: accepted
  } cases[] = {
      {base::HeaderValue{"application/sdp"}, nullptr},
      {base::HeaderValue{"application/sdp; charset=utf-8"}, nullptr},
      {base::HeaderValue{"application/SDP"}, &liberrors::ErrClientContentTypeUnsupported::Kind},
      {base::HeaderValue{" application/sdp"}, &liberrors::ErrClientContentTypeUnsupported::Kind},
      {base::HeaderValue{"application/sdp", "text/plain"}, &liberrors::ErrClientContentTypeMissing::Kind},
      {std::nullopt, &liberrors::ErrClientContentTypeMissing::Kind},
  };
  const auto u = URLOf("rtsp://cam:554/live");
  for (const auto& c : cases) {
    auto res = ResponseWith(200, {});
    if (c.type) res.Header["Content-Type"] = *c.type;
    res.Body.assign(kSDP.begin(), kSDP.end());
    auto d = ReadDescribeAnswer(res, u);
    if (c.want == nullptr) {
      ASSERT_TRUE(d) << d.error().String();
      EXPECT_EQ((*d)->Medias.size(), 1U);
    } else {
      ASSERT_FALSE(d);
      EXPECT_TRUE(d.error().Is(*c.want)) << d.error().String();
    }
  }
}

TEST(ClientEngine, RedirectTarget) {
  const struct {
    const char* scheme;
    const char* from;
    const char* location;
    const char* want;  // the target with its user information, or the error
  } cases[] = {
      // Credentials go along to the same scheme, host and port only.
      {"rtsp", "rtsp://u:p@cam/live", "rtsp://cam:554/other", "rtsp://u:p@cam:554/other"},
      {"rtsp", "rtsp://u:p@cam:8554/live", "rtsp://cam:8554/other", "rtsp://u:p@cam:8554/other"},
      {"rtsp", "rtsp://u:p@cam/live", "rtsp://cam:8554/live", "rtsp://cam:8554/live"},
      {"rtsp", "rtsp://u:p@cam/live", "rtsp://evil/live", "rtsp://evil/live"},
      {"rtsp", "rtsp://u:p@cam/live", "rtsps://cam/live", "rtsps://cam/live"},
      {"rtsp", "rtsp://u:p@cam/live", "rtsp://x:y@evil/live", "rtsp://x:y@evil/live"},
      {"rtsp", "rtsp://cam/live", "rtsp://cam/other", "rtsp://cam/other"},
      {"rtsps", "rtsps://cam/live", "rtsp://cam/live", "connection cannot be downgraded from RTSPS to RTSP"},
  };
  for (const auto& c : cases) {
    auto res = ResponseWith(302, {{"Location", {c.location}}});
    ASSERT_TRUE(IsRedirect(res));
    auto t = RedirectTarget(c.scheme, URLOf(c.from), res);
    EXPECT_EQ(t ? t->String() : t.error().String(), c.want) << c.from << " -> " << c.location;
  }
  EXPECT_FALSE(IsRedirect(ResponseWith(300, {{"Location", {"rtsp://a/"}}})));
  EXPECT_FALSE(IsRedirect(ResponseWith(306, {{"Location", {"rtsp://a/"}}})));
  EXPECT_FALSE(IsRedirect(ResponseWith(302, {{"Location", {"rtsp://a/", "rtsp://b/"}}})));
  EXPECT_TRUE(IsRedirect(ResponseWith(305, {{"Location", {"rtsp://a/"}}})));
}

TEST(ClientEngine, ExchangeNumbersAndSession) {
  ClientExchange ex;
  base::Request req;
  req.Method = base::Options;
  req.URL = URLOf("rtsp://cam/live");
  EXPECT_EQ(ex.Prepare(req), "1");
  EXPECT_EQ(req.Header["CSeq"], base::HeaderValue{"1"});
  EXPECT_EQ(req.Header["User-Agent"], base::HeaderValue{"rivelka"});
  EXPECT_FALSE(req.Header.contains("Session"));

  const struct {
    const char* session;
    std::chrono::nanoseconds period;
  } cases[] = {
      // A time-out of 0, or none, keeps the period in force.
      {"ABC;timeout=60", 55s}, {"ABC;timeout=3", 1s}, {"ABC;timeout=0", 1s}, {"ABC", 1s}};
  for (const auto& c : cases) {
    auto next = ex.Process(req, ResponseWith(200, {{"Session", {c.session}}}));
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, ClientExchange::Next::Done);
    EXPECT_EQ(ex.Session(), "ABC");
    EXPECT_EQ(ex.KeepAlivePeriod(), c.period) << c.session;
  }
  auto bad = ex.Process(req, ResponseWith(200, {{"Session", {"ABC;timeout=x"}}}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(liberrors::Is<liberrors::ErrClientSessionHeaderInvalid>(bad.error()));

  base::Request again;
  again.Method = base::Play;
  EXPECT_EQ(ex.Prepare(again), "2");
  EXPECT_EQ(again.Header["Session"], base::HeaderValue{"ABC"});

  ex.Reset();
  base::Request fresh;
  EXPECT_EQ(ex.Prepare(fresh), "1");
  EXPECT_FALSE(fresh.Header.contains("Session"));
  EXPECT_EQ(ex.KeepAlivePeriod(), 1s);  // the period stays
}

TEST(ClientEngine, ExchangeAuthenticationRetry) {
  const auto challenge = ResponseWith(401, {{"WWW-Authenticate", {"Basic realm=\"cam\""}}});
  // Without user information the 401 is the outcome.
  {
    ClientExchange ex;
    base::Request req;
    req.Method = base::Describe;
    req.URL = URLOf("rtsp://cam/live");
    (void)ex.Prepare(req);
    EXPECT_EQ(*ex.Process(req, challenge), ClientExchange::Next::Done);
    EXPECT_FALSE(ex.HasSender());
  }
  // With it: one retry carrying credentials, then a second 401 is the outcome.
  ClientExchange ex;
  base::Request req;
  req.Method = base::Describe;
  req.URL = URLOf("rtsp://user:pass@cam/live");
  (void)ex.Prepare(req);
  EXPECT_FALSE(req.Header.contains("Authorization"));
  EXPECT_EQ(*ex.Process(req, challenge), ClientExchange::Next::Retry);
  (void)ex.Prepare(req);
  EXPECT_EQ(req.Header["Authorization"], base::HeaderValue{"Basic dXNlcjpwYXNz"});
  EXPECT_EQ(*ex.Process(req, challenge), ClientExchange::Next::Done);

  ClientExchange none;
  auto r = none.Process(req, ResponseWith(401, {{"WWW-Authenticate", {"Unknown x=y"}}}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(liberrors::Is<liberrors::ErrClientAuthSetup>(r.error()));
}

TEST(ClientEngine, ExchangeAnswers) {
  const struct {
    std::optional<base::HeaderValue> cseq;
    bool want;
  } cases[] = {
      {base::HeaderValue{"3"}, true},       {base::HeaderValue{" 3 "}, true}, {base::HeaderValue{"2"}, false},
      {base::HeaderValue{"2", "3"}, true},  {std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto res = ResponseWith(200, {});
    if (c.cseq) res.Header["CSeq"] = *c.cseq;
    EXPECT_EQ(ClientExchange::IsAnswer(res, "3"), c.want);
  }

  ClientExchange ex;
  ex.UserAgent = "agent";
  base::Request req;
  req.Method = base::Options;
  req.Header["CSeq"] = {"7"};
  auto res = ex.AnswerServerRequest(req);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->StatusCode, 200);
  EXPECT_EQ(res->Header["CSeq"], base::HeaderValue{"7"});
  EXPECT_EQ(res->Header["User-Agent"], base::HeaderValue{"agent"});
  req.Method = base::Announce;
  auto refused = ex.AnswerServerRequest(req);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(liberrors::Is<liberrors::ErrClientUnhandledMethod>(refused.error()));
}

TEST(ClientEngine, Timers) {
  const common::SteadyTime t0(100s);
  ClientTimers t;
  EXPECT_FALSE(t.Next());
  EXPECT_EQ(t.Take(t0), ClientTimers::Due::None);
  t.ArmKeepAlive(t0, 30s);
  t.ArmCheck(t0, 3s, true);
  EXPECT_EQ(*t.Next(), t0 + 3s);
  EXPECT_EQ(t.Take(t0 + 2s), ClientTimers::Due::None);
  EXPECT_EQ(t.Take(t0 + 3s), ClientTimers::Due::Check);
  EXPECT_TRUE(t.CheckInitial());
  EXPECT_FALSE(t.CheckArmed());
  EXPECT_EQ(*t.Next(), t0 + 30s);
  t.ArmCheck(t0 + 30s, 1s, false);
  // Both due: keep-alive first, then the check.
  EXPECT_EQ(t.Take(t0 + 40s), ClientTimers::Due::KeepAlive);
  EXPECT_EQ(t.Take(t0 + 40s), ClientTimers::Due::Check);
  EXPECT_EQ(t.Take(t0 + 40s), ClientTimers::Due::None);
  t.ArmKeepAlive(t0, 1s);
  t.Stop();
  EXPECT_FALSE(t.Next());
}

TEST(ClientEngine, InactivityCheck) {
  const common::SteadyTime now(1000s);
  const int64_t recent = 999;
  const int64_t old = 990;
  const struct {
    const char* name;
    ClientCheckInput in;
    ClientCheck want;
  } cases[] = {
      {"first check, nothing received", {ProtocolUDP, true, false, false, {{0, 0}, {0, 0}}, 0}, ClientCheck::SwitchToTCP},
      {"first check, one RTCP packet", {ProtocolUDP, true, false, false, {{0, 0}, {0, recent}}, 0}, ClientCheck::Nothing},
      {"first check, protocol fixed", {ProtocolUDP, true, false, true, {{0, 0}}, 0}, ClientCheck::UDPTimeout},
      {"first check, back channel", {ProtocolUDP, true, true, false, {{0, 0}}, 0}, ClientCheck::UDPTimeout},
      {"all silent", {ProtocolUDP, false, false, false, {{old, old}, {old, 0}}, 0}, ClientCheck::UDPTimeout},
      {"one socket alive", {ProtocolUDP, false, false, false, {{old, old}, {old, recent}}, 0}, ClientCheck::Nothing},
      {"multicast silent", {ProtocolUDPMulticast, false, false, false, {{0, 0}}, 0}, ClientCheck::UDPTimeout},
      {"TCP alive", {ProtocolTCP, false, false, false, {}, recent}, ClientCheck::Nothing},
      {"TCP silent", {ProtocolTCP, false, false, false, {}, old}, ClientCheck::TCPTimeout},
  };
  for (const auto& c : cases) EXPECT_EQ(DecideClientCheck(c.in, now, 5s), c.want) << c.name;
}

std::shared_ptr<description::Media> MediaWith(std::shared_ptr<format::Format> f,
                                              headers::TransportProfile p = headers::TransportProfileAVP) {
  auto m = std::make_shared<description::Media>();
  m->Type = std::string(description::MediaTypeVideo);
  m->Profile = p;
  m->Formats.push_back(std::move(f));
  return m;
}

TEST(ClientEngine, TransportChoice) {
  auto mode0 = std::make_shared<format::H264>();
  mode0->PacketizationMode = 0;
  auto mode1 = std::make_shared<format::H264>();
  mode1->PacketizationMode = 1;
  const auto h264_0 = MediaWith(mode0);
  const auto h264_1 = MediaWith(mode1);
  const auto plain = MediaWith(std::make_shared<format::G711>());
  const auto secure = MediaWith(std::make_shared<format::G711>(), headers::TransportProfileSAVP);
  const auto* to_h264 = &liberrors::ErrClientSwitchToTCPDueToH2640::Kind;
  const auto* to_encrypt = &liberrors::ErrClientSwitchToTCPToEncryptStream::Kind;

  const struct {
    const char* name;
    ClientTransportInput in;
    std::shared_ptr<description::Media> media;
    Protocol want;
    headers::TransportProfile profile;
    const common::ErrorKind* told;
  } cases[] = {
      {"automatic", {std::nullopt, {}, std::nullopt, "rtsp", false, ClientStateInitial}, h264_1, ProtocolUDP,
       headers::TransportProfileAVP, nullptr},
      {"tunnel", {std::nullopt, {}, std::nullopt, "rtsp", true, ClientStateInitial}, h264_1, ProtocolTCP,
       headers::TransportProfileAVP, nullptr},
      {"mode 0 reading", {std::nullopt, {}, std::nullopt, "rtsp", false, ClientStatePrePlay}, h264_0, ProtocolTCP,
       headers::TransportProfileAVP, to_h264},
      {"mode 0 publishing", {std::nullopt, {}, std::nullopt, "rtsp", false, ClientStatePreRecord}, h264_0, ProtocolUDP,
       headers::TransportProfileAVP, nullptr},
      {"mode 0 configured", {std::nullopt, {}, ProtocolUDP, "rtsp", false, ClientStateInitial}, h264_0, ProtocolUDP,
       headers::TransportProfileAVP, nullptr},
      {"plain over rtsps", {std::nullopt, {}, std::nullopt, "rtsps", false, ClientStateInitial}, plain, ProtocolTCP,
       headers::TransportProfileAVP, to_encrypt},
      {"secure over rtsps", {std::nullopt, {}, std::nullopt, "rtsps", false, ClientStateInitial}, secure, ProtocolUDP,
       headers::TransportProfileSAVP, nullptr},
      {"secure over rtsp", {std::nullopt, {}, std::nullopt, "rtsp", false, ClientStateInitial}, secure, ProtocolUDP,
       headers::TransportProfileAVP, nullptr},
      {"fixed", {ProtocolTCP, headers::TransportProfileSAVP, ProtocolUDP, "rtsp", false, ClientStateInitial}, plain,
       ProtocolTCP, headers::TransportProfileSAVP, nullptr},
  };
  for (const auto& c : cases) {
    auto got = ChooseClientTransport(c.in, *c.media);
    EXPECT_EQ(got.Protocol, c.want) << c.name;
    EXPECT_EQ(got.Profile, c.profile) << c.name;
    EXPECT_EQ(got.Switch.has_value(), c.told != nullptr) << c.name;
    if (got.Switch && c.told) {
      EXPECT_TRUE(got.Switch->Is(*c.told)) << c.name;
    }
  }
}

TEST(ClientEngine, InterleavedChannels) {
  EXPECT_EQ(ClientNextInterleavedChannel({}), 0);
  EXPECT_EQ(ClientNextInterleavedChannel({0}), 2);
  EXPECT_EQ(ClientNextInterleavedChannel({0, 2}), 4);
  EXPECT_EQ(ClientNextInterleavedChannel({1}), 4);  // 1-2 overlaps 0-1 and 2-3
  EXPECT_EQ(ClientNextInterleavedChannel({2}), 0);

  const auto answer = [](std::string_view text) {
    headers::Transport th;
    EXPECT_TRUE(th.UnmarshalText(text)) << text;
    return th;
  };
  const struct {
    const char* text;
    std::vector<int> used;
    const common::ErrorKind* want;  // null: accepted
  } cases[] = {
      {"RTP/AVP/TCP;unicast;interleaved=2-3", {0}, nullptr},
      {"RTP/AVP/TCP;interleaved=4-5", {0, 2}, nullptr},
      {"RTP/AVP;unicast;client_port=3000-3001", {}, &liberrors::ErrClientServerRequestedUDP::Kind},
      {"RTP/AVP/TCP;multicast;interleaved=0-1", {}, &liberrors::ErrClientTransportHeaderInvalidDelivery::Kind},
      {"RTP/AVP/TCP;unicast", {}, &liberrors::ErrClientTransportHeaderNoInterleavedIDs::Kind},
      {"RTP/AVP/TCP;unicast;interleaved=0-2", {}, &liberrors::ErrClientTransportHeaderInvalidInterleavedIDs::Kind},
      {"RTP/AVP/TCP;unicast;interleaved=0-1", {0}, &liberrors::ErrClientTransportHeaderInterleavedIDsInUse::Kind},
      {"RTP/AVP/TCP;unicast;interleaved=1-2", {2}, &liberrors::ErrClientTransportHeaderInterleavedIDsInUse::Kind},
  };
  for (const auto& c : cases) {
    auto r = CheckClientTCPAnswer(answer(c.text), c.used);
    if (c.want == nullptr) {
      EXPECT_TRUE(r) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_TRUE(r.error().Is(*c.want)) << c.text << ": " << r.error().String();
    }
  }
  EXPECT_EQ(*CheckClientTCPAnswer(answer("RTP/AVP/TCP;interleaved=6-7"), {0}), 6);
}

TEST(ClientEngine, ServerPortsAndPortRange) {
  const auto with = [](std::optional<std::array<int, 2>> p) {
    headers::Transport th;
    th.ServerPorts = p;
    return th;
  };
  EXPECT_TRUE(ClientServerPortsUsable(with(std::array<int, 2>{5000, 5001})));
  EXPECT_FALSE(ClientServerPortsUsable(with(std::nullopt)));
  EXPECT_FALSE(ClientServerPortsUsable(with(std::array<int, 2>{0, 1})));
  EXPECT_FALSE(ClientServerPortsUsable(with(std::array<int, 2>{5000, 1})));

  auto r = ClientPortRange(10000, 65535);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->First, 10000);
  EXPECT_EQ(r->Count, 27768);
  EXPECT_EQ(r->RTPPortAt(r->Count - 1, 0), 65534);
  EXPECT_EQ(r->RTPPortAt(r->Count - 1, 1), 10000);  // wraps around
  auto odd = ClientPortRange(10001, 10004);
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->First, 10002);
  EXPECT_EQ(odd->Count, 1);
  auto none = ClientPortRange(10001, 10002);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().String(), "could not find two consecutive UDP ports in range 10001-10002");
}

}  // namespace
}  // namespace rivelka::detail
