// The drivers of a server's sessions and streams: the session's timers on a
// manual clock, its medias' sockets and writers, and the stream's fan-out
// to readers over loopback sockets. Their decisions are the engines' and
// are tested there (session_engine_test.cpp).
#include "rtsplib/server/session.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ssl/context.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/test_util.hpp"
#include "common/wake_batch.hpp"
#include "rtsplib/description/session.hpp"
#include "rtsplib/format/g711.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/headers/key_mgmt.hpp"
#include "rtsplib/liberrors/liberrors.hpp"
#include "rtsplib/max_packet_size.hpp"
#include "rtsplib/rtcpunmarshaler/unmarshal.hpp"
#include "rtsplib/server/conn.hpp"
#include "rtsplib/server/engine_test_util.hpp"
#include "rtsplib/server/stream.hpp"
#include "rtsplib/server/test_util.hpp"
#include "rtsplib/wrapped_srtp_context.hpp"

namespace rivelka {
namespace {

using common::testing::Collected;
using namespace std::chrono_literals;
namespace asio = common::asio;

struct Options {
  bool udp = false;
  bool tls = false;
  bool multicast = false;
  common::Clock* clock = nullptr;
  std::chrono::nanoseconds idle{0};
  int queue = 0;
};

// A started server whose handler accepts every request and plays one
// stream; connections without socket hand it requests directly.
struct Received {
  uint32_t ssrc;
  uint16_t seq;
  bool pts;
  bool ntp;
};

struct Bench {
  common::Runtime runtime{2};
  Collected<std::string> closed;         // sessions' close reasons
  Collected<std::string> write_errors;   // OnStreamWriteError
  Collected<std::string> decode_errors;  // OnDecodeError
  Collected<Received> received;          // packets of recording sessions
  int plays = 0;
  Collected<ServerSession*> playing;  // sessions whose PLAY was accepted
  Server s;
  std::shared_ptr<ServerStream> stream;
  std::shared_ptr<ServerConn> sc;

  explicit Bench(Options o = {}) {
    s.Runtime = &runtime;
    s.RTSPAddress = "127.0.0.1:0";
    s.IdleTimeout = o.idle;
    s.WriteQueueSize = o.queue;
    if (o.udp) {
      const int p = testing::FreeUDPPair();
      s.UDPRTPAddress = "127.0.0.1:" + std::to_string(p);
      s.UDPRTCPAddress = "127.0.0.1:" + std::to_string(p + 1);
    }
    if (o.tls) s.TLSConfig = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    if (o.multicast) {
      s.MulticastIPRange = "239.255.42.0/24";
      s.MulticastRTPPort = 18002;
      s.MulticastRTCPPort = 18003;
    }
    if (o.clock != nullptr) detail::ServerTestAccess::SetClock(s, *o.clock);
    s.Handler.OnSetup = [this](ServerHandlerOnSetupCtx ctx) -> common::Task<ServerStreamAnswer> {
      // Publishers get no stream.
      const bool publishing = ctx.Session->State() == ServerSessionStatePreRecord;
      co_return ServerStreamAnswer{WithStatus(base::StatusOK), publishing ? nullptr : stream, std::nullopt};
    };
    s.Handler.OnPlay = [this](ServerHandlerOnPlayCtx ctx) -> common::Task<ServerAnswer> {
      ++plays;
      playing.Add(ctx.Session);
      co_return ServerAnswer{WithStatus(base::StatusOK), std::nullopt};
    };
    s.Handler.OnPause = [](ServerHandlerOnPauseCtx) -> common::Task<ServerAnswer> {
      co_return ServerAnswer{WithStatus(base::StatusOK), std::nullopt};
    };
    s.Handler.OnAnnounce = [](ServerHandlerOnAnnounceCtx) -> common::Task<ServerAnswer> {
      co_return ServerAnswer{WithStatus(base::StatusOK), std::nullopt};
    };
    s.Handler.OnRecord = [this](ServerHandlerOnRecordCtx ctx) -> common::Task<ServerAnswer> {
      // Every received packet, with whether its times are known.
      ctx.Session->OnPacketRTPAny([this, ss = ctx.Session](const std::shared_ptr<description::Media>& m,
                                                          const std::shared_ptr<format::Format>&,
                                                          const rtp::Packet& p) {
        received.Add(Received{p.SSRC, p.SequenceNumber, ss->PacketPTS(m, p).has_value(),
                              ss->PacketNTP(m, p).has_value()});
      });
      co_return ServerAnswer{WithStatus(base::StatusOK), std::nullopt};
    };
    s.Handler.OnDecodeError = [this](const ServerHandlerOnDecodeErrorCtx& ctx) {
      decode_errors.Add(std::string(ctx.Error.Message()));
    };
    s.Handler.OnSessionClose = [this](ServerHandlerOnSessionCloseCtx ctx) -> common::Task<void> {
      closed.Add(std::string(ctx.Error.Message()));
      co_return;
    };
    s.Handler.OnStreamWriteError = [this](const ServerHandlerOnStreamWriteErrorCtx& ctx) {
      write_errors.Add(std::string(ctx.Error.Message()));
    };
    if (!s.Start()) throw std::runtime_error("server did not start");
    stream = std::make_shared<ServerStream>();
    stream->Server = &s;
    stream->Desc = testing::TwoMediaDescription();
    if (!stream->Initialize()) throw std::runtime_error("stream did not start");
    sc = Conn("127.0.0.1", 40000);
  }
  ~Bench() {
    stream->Close();
    s.Close();
  }

  static base::Response WithStatus(base::StatusCode c) {
    base::Response r;
    r.StatusCode = c;
    return r;
  }

  std::shared_ptr<ServerConn> Conn(const std::string& ip, int port) {
    return std::make_shared<ServerConn>(&s, nullptr, runtime.MakeStrand(),
                                        conn::TCPEndpoint(asio::ip::make_address(ip), static_cast<uint16_t>(port)));
  }

  ServerConn::Outcome On(const std::shared_ptr<ServerConn>& c, const std::string& text) {
    auto req = std::make_shared<base::Request>(testing::ParseRequest(text));
    return testing::RunTask<ServerConn::Outcome>(asio::make_strand(runtime.Context()),
                                                 [c, req]() { return c->HandleRequest(*req); });
  }
  ServerConn::Outcome Do(const std::string& text) { return On(sc, text); }
};

using testing::ErrorText;

using testing::Announce;
using testing::kPublishSDP;
using testing::kTrack0;
using testing::kTrack1;
using testing::SetupRequest;
using testing::WithSession;

using testing::SessionIDOf;

// Waits until the strand of the connection that carries a session's
// interleaved media has run what it runs now: a writer that has sent all it
// was woken for (and its client read it) then sleeps with an empty queue.
void SettleWriter(ServerSession& ss) {
  for (const auto& c : ss.Conns()) {
    if (c->Socket() == nullptr) continue;
    std::promise<void> done;
    asio::post(c->Socket()->GetStrand(), [&done] { done.set_value(); });
    done.get_future().wait();
  }
}

// Every SETUP gets the bench's stream.
void ServeStreamOnSetup(Bench& b) {
  b.s.Handler.OnSetup = [&b](ServerHandlerOnSetupCtx) -> common::Task<ServerStreamAnswer> {
    co_return ServerStreamAnswer{Bench::WithStatus(base::StatusOK), b.stream, std::nullopt};
  };
}

// The client sets up the second track over TCP (channels 0 and 1) and plays
// it.
void PlayTrack1OverTCP(testing::TestClient& c) {
  auto res = c.Do(SetupRequest(kTrack1, "RTP/AVP/TCP;unicast;interleaved=0-1"));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->StatusCode, 200);
  const std::string id = res->Header["Session"].at(0).substr(0, 32);
  res = c.Do(WithSession("PLAY", "rtsp://127.0.0.1/cam", id));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->StatusCode, 200);
}

// Sets up both tracks of `c` over TCP (video on channels 0-1, audio on 2-3)
// in one session and plays it.
void PlayBothTracksOverTCP(testing::TestClient& c) {
  auto res = c.Do(SetupRequest(kTrack0, "RTP/AVP/TCP;unicast;interleaved=0-1"));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->StatusCode, 200);
  const std::string id = res->Header["Session"].at(0).substr(0, 32);
  res = c.Do(SetupRequest(kTrack1, "RTP/AVP/TCP;unicast;interleaved=2-3", "Session: " + id + "\r\n"));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->StatusCode, 200);
  res = c.Do(WithSession("PLAY", "rtsp://127.0.0.1/cam", id));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->StatusCode, 200);
}

TEST(ServerSessionRequests, GStreamerSetupWaitsOneSecond) {
  common::ManualClock clock;
  Bench b({.clock = &clock});
  auto req = std::make_shared<base::Request>(
      testing::ParseRequest(SetupRequest(kTrack0, "RTP/AVP/TCP;unicast", "User-Agent: GStreamer/1.22.0\r\n")));
  std::promise<ServerConn::Outcome> got;
  auto fut = got.get_future();
  asio::co_spawn(
      asio::make_strand(b.runtime.Context()), [&b, req]() { return b.sc->HandleRequest(*req); },
      [&got](std::exception_ptr, ServerConn::Outcome o) { got.set_value(std::move(o)); });
  clock.AwaitArmed(1);
  EXPECT_EQ(clock.Advance(999ms), 0u);
  EXPECT_EQ(fut.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(clock.Advance(1ms), 1u);
  EXPECT_EQ(fut.get().Response.StatusCode, 200);
}

TEST(ServerSessionTimeouts, UDPReaderEndsAfterIdleTimeoutUnlessKeptAlive) {
  common::ManualClock clock;
  Bench b({.udp = true, .clock = &clock});
  auto o = b.Do(SetupRequest(kTrack0, "RTP/AVP;unicast;client_port=5000-5001"));
  const std::string id = SessionIDOf(o);
  ASSERT_EQ(b.Do(WithSession("PLAY", "rtsp://127.0.0.1/cam", id)).Response.StatusCode, 200);

  // Requests keep it: each check finds the last request recent enough.
  for (int i = 0; i < 3; ++i) {
    clock.AwaitArmed(1);
    clock.Advance(40s);
    clock.AwaitArmed(1);  // checked, and armed again
    ASSERT_EQ(b.Do(WithSession("GET_PARAMETER", "rtsp://127.0.0.1/cam", id)).Response.StatusCode, 200);
  }
  EXPECT_TRUE(b.closed.Now().empty());
  // Silence for IdleTimeout ends it.
  clock.Advance(60s);
  EXPECT_EQ(b.closed.WaitFor(1), std::vector<std::string>{"session timed out"});
}

// The stream refuses a second UDP reader from the same address on the same
// client ports.
TEST(ServerStreamUnit, UDPReadersOfOneAddressNeedPortsOfTheirOwn) {
  Bench b({.udp = true});
  ASSERT_EQ(b.Do(SetupRequest(kTrack0, "RTP/AVP;unicast;client_port=5000-5001")).Response.StatusCode, 200);
  auto other = b.Conn("127.0.0.1", 40001);
  auto o = b.On(other, SetupRequest(kTrack0, "RTP/AVP;unicast;client_port=5000-5001"));
  EXPECT_EQ(o.Response.StatusCode, 400);
  EXPECT_EQ(ErrorText(o), "UDP ports 5000 and 5001 are already assigned to another reader with the same IP");
  auto third = b.Conn("127.0.0.1", 40002);
  EXPECT_EQ(b.On(third, SetupRequest(kTrack0, "RTP/AVP;unicast;client_port=5002-5003")).Response.StatusCode, 200);
}

TEST(ServerStreamUnit, SSRCsRTPInfoAndClose) {
  Bench b;
  std::vector<uint32_t> ssrcs;
  for (const auto& m : b.stream->Desc->Medias) {
    for (const auto& [pt, ssrc] : b.stream->FindMedia(m)->LocalSSRCs) ssrcs.push_back(ssrc);
  }
  ASSERT_EQ(ssrcs.size(), 2u);
  EXPECT_NE(ssrcs[0], 0u);
  EXPECT_NE(ssrcs[0], ssrcs[1]);

  // RTP-Info: none before a packet, then the next number and the time
  // carried forward, less a tenth of a second.
  const auto& video = b.stream->Desc->Medias[0];
  const auto& f = *b.stream->FindMedia(video)->Formats.begin()->second;
  const ntp::Time t{std::chrono::seconds(1700000000)};
  EXPECT_FALSE(detail::FormatRTPInfoEntry(f, t));
  rtp::Packet pkt;
  pkt.PayloadType = 96;
  pkt.SequenceNumber = 65535;
  pkt.Timestamp = 4294967000u;
  pkt.Payload = common::SharedBytes::Copy(common::AsBytes("\x65x"));
  ASSERT_TRUE(b.stream->WritePacketRTPWithNTP(video, pkt, t));
  EXPECT_EQ(pkt.SSRC, f.LocalSSRC);
  auto e = detail::FormatRTPInfoEntry(f, t + 1s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->SequenceNumber, std::optional<uint16_t>(0));
  EXPECT_EQ(e->Timestamp, std::optional<uint32_t>(static_cast<uint32_t>(4294967000u + 90000 - 9000)));

  // Close ends the readers; later writes fail.
  auto o = b.Do(SetupRequest(kTrack0, "RTP/AVP/TCP;unicast"));
  ASSERT_EQ(o.Response.StatusCode, 200);
  b.stream->Close();
  EXPECT_EQ(b.closed.WaitFor(1), std::vector<std::string>{"terminated"});
  auto w = b.stream->WritePacketRTP(video, pkt);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "stream is closed");
}

// Writes that no reader takes are not marshalled, yet what marshalling
// refuses is refused alike, and the records of the last packet are kept.
TEST(ServerStreamUnit, WritesNobodyTakesRefuseWhatMarshallingRefuses) {
  Bench b;
  const auto& video = b.stream->Desc->Medias[0];
  const auto& f = *b.stream->FindMedia(video)->Formats.begin()->second;
  auto packet = [](uint16_t seq) {
    rtp::Packet p;
    p.PayloadType = 96;
    p.SequenceNumber = seq;
    p.Timestamp = 1000u + seq;
    p.Payload = common::SharedBytes::Copy(common::AsBytes("\x65x"));
    return p;
  };
  struct Case {
    const char* name;
    std::function<void(rtp::Packet&)> change;
    const char* error;  // empty: written
  };
  const Case cases[] = {
      {"plain", [](rtp::Packet&) {}, ""},
      {"one-byte extension",
       [](rtp::Packet& p) {
         p.Extension = true;
         p.ExtensionProfile = rtp::ExtensionProfileOneByte;
         p.Extensions.push_back({1, common::Bytes{1, 2}});
       },
       ""},
      {"sixteen CSRCs", [](rtp::Packet& p) { p.CSRC.assign(16, 7); },
       "RTP field out of range: version 2, payload type 96, 16 CSRCs"},
      {"padding without its flag", [](rtp::Packet& p) { p.PaddingSize = 4; },
       "RTP padding flag false does not match padding size 4"},
      {"too big", [](rtp::Packet& p) { p.Payload = common::SharedBytes(common::Bytes(kMaxPacketSize, 1)); },
       "RTP buffer too small for the packet"},
      {"unknown payload type", [](rtp::Packet& p) { p.PayloadType = 100; }, "payload type not found in the media"},
  };
  uint16_t seq = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pkt = packet(++seq);
    c.change(pkt);
    auto st = b.stream->WritePacketRTP(video, pkt);
    std::lock_guard lock(f.Mutex);
    if (*c.error == 0) {
      ASSERT_TRUE(st);
      EXPECT_EQ(pkt.SSRC, f.LocalSSRC);
      EXPECT_EQ(f.LastSequenceNumber, seq);
      EXPECT_EQ(f.LastRTP, 1000u + seq);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
      EXPECT_NE(f.LastSequenceNumber, seq);
    }
  }
}

// A write that nobody takes is only recorded, leaving the packets as they
// are; anything else is left to the full write.
TEST(ServerStreamUnit, WriteIfUntakenRecordsOnlyWhatNobodyTakes) {
  Bench b;
  const auto& video = b.stream->Desc->Medias[0];
  const auto& audio = b.stream->Desc->Medias[1];
  const auto& f = *b.stream->FindMedia(video)->Formats.begin()->second;
  const ntp::Time t{std::chrono::seconds(1700000000)};
  uint16_t seq = 100;
  auto packet = [&](std::function<void(rtp::Packet&)> change = {}) {
    rtp::Packet p;
    p.PayloadType = 96;
    p.SequenceNumber = ++seq;
    p.Timestamp = 5000u + seq;
    p.SSRC = 77;
    p.Payload = common::SharedBytes::Copy(common::AsBytes("\x65x"));
    if (change) change(p);
    return p;
  };
  auto last = [&] {
    std::lock_guard lock(f.Mutex);
    return f.LastSequenceNumber;
  };
  struct Case {
    const char* name;
    std::function<void(rtp::Packet&)> change;
    bool recorded;
  };
  const Case alone[] = {
      {"plain", {}, true},
      {"sixteen CSRCs", [](rtp::Packet& p) { p.CSRC.assign(16, 7); }, false},
      {"padding without its flag", [](rtp::Packet& p) { p.PaddingSize = 4; }, false},
      {"too big", [](rtp::Packet& p) { p.Payload = common::SharedBytes(common::Bytes(kMaxPacketSize, 1)); }, false},
      {"unknown payload type", [](rtp::Packet& p) { p.PayloadType = 100; }, false},
  };
  for (const auto& c : alone) {
    SCOPED_TRACE(c.name);
    const uint16_t before = last();
    const std::vector<rtp::Packet> pkts{packet(), packet(c.change)};
    ASSERT_EQ(b.stream->WriteIfUntaken(video, pkts, t), c.recorded);
    EXPECT_EQ(pkts[1].SSRC, 77u);
    EXPECT_EQ(last(), c.recorded ? pkts[1].SequenceNumber : before);
  }
  {
    SCOPED_TRACE("a media of another description");
    auto other = std::make_shared<description::Media>(*video);
    EXPECT_FALSE(b.stream->WriteIfUntaken(other, std::vector<rtp::Packet>{packet()}, t));
  }

  // While a reader plays, every write goes the full way.
  auto o = b.Do(SetupRequest(kTrack0, "RTP/AVP/TCP;unicast"));
  ASSERT_EQ(b.Do(WithSession("PLAY", "rtsp://127.0.0.1/cam", SessionIDOf(o))).Response.StatusCode, 200);
  const uint16_t before = last();
  EXPECT_FALSE(b.stream->WriteIfUntaken(video, std::vector<rtp::Packet>{packet()}, t));
  EXPECT_EQ(last(), before);
  auto pcmu = [](rtp::Packet& p) { p.PayloadType = 0; };
  EXPECT_FALSE(b.stream->WriteIfUntaken(audio, std::vector<rtp::Packet>{packet(pcmu)}, t));
  // Paused, it takes nothing.
  ASSERT_EQ(b.Do(WithSession("PAUSE", "rtsp://127.0.0.1/cam", SessionIDOf(o))).Response.StatusCode, 200);
  EXPECT_TRUE(b.stream->WriteIfUntaken(audio, std::vector<rtp::Packet>{packet(pcmu)}, t));

  // A closed stream leaves the error to the full write.
  b.stream->Close();
  EXPECT_FALSE(b.stream->WriteIfUntaken(audio, std::vector<rtp::Packet>{packet(pcmu)}, t));
}

// An RTCP packet of this many bytes (an application packet).
rtcp::Packet RTCPOfSize(size_t n) {
  rtcp::RawPacket raw;
  raw.Data.assign(n, 0);
  raw.Data[0] = 0x80;
  raw.Data[1] = 204;  // APP
  const size_t words = n / 4 - 1;
  raw.Data[2] = static_cast<uint8_t>(words >> 8);
  raw.Data[3] = static_cast<uint8_t>(words);
  return rtcp::Packet(std::move(raw));
}

TEST(ServerStreamUnit, SecureStreamsAnnounceKeysAndKeepRoomForTags) {
  Bench b({.tls = true});
  auto first = b.stream->DescForDescribe(false, false);
  auto second = b.stream->DescForDescribe(false, false);
  ASSERT_TRUE(first && second);
  for (size_t i = 0; i < first->Medias.size(); ++i) {
    EXPECT_EQ(first->Medias[i]->Profile, headers::TransportProfileSAVP);
    ASSERT_TRUE(first->Medias[i]->KeyMgmtMikey && second->Medias[i]->KeyMgmtMikey);
    // A fresh message each time, for the same key.
    EXPECT_NE(first->Medias[i]->KeyMgmtMikey, second->Medias[i]->KeyMgmtMikey);
    auto k1 = MikeyToContext(*first->Medias[i]->KeyMgmtMikey);
    auto k2 = MikeyToContext(*second->Medias[i]->KeyMgmtMikey);
    ASSERT_TRUE(k1 && k2);
    EXPECT_EQ((*k1)->Key, (*k2)->Key);
  }
  // Once the sequence numbers wrapped, the messages carry the rollover
  // counter, so that a reader that starts then can decrypt.
  const auto& video = b.stream->Desc->Medias[0];
  const uint32_t ssrc = b.stream->FindMedia(video)->Formats.begin()->second->LocalSSRC;
  rtp::Packet pkt;
  pkt.PayloadType = 96;
  pkt.Payload = common::SharedBytes::Copy(common::AsBytes("\x65x"));
  for (const uint16_t seq : {65534, 65535, 0}) {
    pkt.SequenceNumber = seq;
    ASSERT_TRUE(b.stream->WritePacketRTP(video, pkt));
  }
  const auto after = b.stream->DescForDescribe(false, false);
  ASSERT_TRUE(after && after->Medias[0]->KeyMgmtMikey);
  const auto& map = after->Medias[0]->KeyMgmtMikey->Header.CSIDMapInfo;
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map[0].SSRC, ssrc);
  EXPECT_EQ(map[0].ROC, 1u);

  // SRTCP needs 14 bytes of the 1472.
  const auto& audio = b.stream->Desc->Medias[1];
  EXPECT_TRUE(b.stream->WritePacketRTCP(audio, RTCPOfSize(1456)));
  auto big = b.stream->WritePacketRTCP(audio, RTCPOfSize(1460));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "packet is too big");

  Bench plain;
  EXPECT_EQ(plain.stream->DescForDescribe(false, false)->Medias[0]->Profile, headers::TransportProfileAVP);
  EXPECT_FALSE(plain.stream->DescForDescribe(false, false)->Medias[0]->KeyMgmtMikey);
  EXPECT_TRUE(plain.stream->WritePacketRTCP(plain.stream->Desc->Medias[1], RTCPOfSize(1472)));
}

// Two readers over TCP; one stops reading: it loses packets, the other gets
// every one.
TEST(ServerStreamFanOut, ASlowTCPReaderLosesPacketsAlone) {
  Options o;
  o.queue = 16;
  Bench b(o);
  ServeStreamOnSetup(b);
  const int port = testing::PortOf(b.s);
  testing::TestClient fast(port);
  testing::TestClient slow(port);
  ASSERT_NO_FATAL_FAILURE(PlayTrack1OverTCP(fast));
  ASSERT_NO_FATAL_FAILURE(PlayTrack1OverTCP(slow));

  std::atomic<int> received{0};
  std::atomic<bool> in_order{true};
  std::thread reader([&] {
    uint16_t next = 0;
    while (true) {
      auto m = fast.Read();
      if (!m) return;
      auto* fr = std::get_if<base::InterleavedFrame*>(&*m);
      if (fr == nullptr || (*fr)->Channel != 0) continue;
      rtp::Packet p;
      if (!p.Unmarshal((*fr)->Payload) || p.SequenceNumber != next) in_order = false;
      ++next;
      ++received;
    }
  });

  const auto& audio = b.stream->Desc->Medias[1];
  const common::Bytes payload(1400, 0xD5);
  int sent = 0;
  // Bursts no longer than the queue, each waited for by the fast reader,
  // until the slow reader's socket and queue are full and some more.
  int after_full = 0;
  while (sent < 60000 && after_full < 200) {
    for (int i = 0; i < 8; ++i) {
      rtp::Packet p;
      p.PayloadType = 0;
      p.SequenceNumber = static_cast<uint16_t>(sent);
      p.Timestamp = static_cast<uint32_t>(sent * 160);
      p.Payload = common::SharedBytes::Copy(payload);
      ASSERT_TRUE(b.stream->WritePacketRTP(audio, p));
      ++sent;
    }
    ASSERT_TRUE(common::testing::Eventually([&] { return received.load() >= sent; }));
    ASSERT_EQ(received.load(), sent);
    if (!b.write_errors.Now().empty()) after_full += 8;
  }
  EXPECT_EQ(received.load(), sent);
  EXPECT_TRUE(in_order.load());
  const auto errors = b.write_errors.Now();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0], "write queue is full");

  ::shutdown(fast.Socket().native_handle(), SHUT_RDWR);
  reader.join();
}

// A reader that stops reading: its queue holds at most its bound in
// packets, however many packets each write has. Once it is full, a write
// queues as many of its first packets as there is room for and reports
// every other one; when the reader reads again it gets, in order, exactly
// the packets that were not reported, each write's a prefix of it.
TEST(ServerStreamFanOut, AStalledTCPReaderQueuesItsBoundInPackets) {
  Options o;
  o.queue = 16;
  Bench b(o);
  ServeStreamOnSetup(b);
  testing::TestClient c(testing::PortOf(b.s));
  ASSERT_NO_FATAL_FAILURE(PlayTrack1OverTCP(c));

  const auto& audio = b.stream->Desc->Medias[1];
  constexpr int kPerWrite = 6;
  const common::Bytes payload(1400, 0xD5);
  std::vector<size_t> refused;  // per write
  size_t errors = 0;
  // Until the socket and the queue are full and a few writes more.
  for (int w = 0; w < 20000 && std::count(refused.begin(), refused.end(), kPerWrite) < 4; ++w) {
    std::vector<rtp::Packet> pkts(kPerWrite);
    for (int i = 0; i < kPerWrite; ++i) {
      const int seq = w * kPerWrite + i;
      pkts[i].PayloadType = 0;
      pkts[i].SequenceNumber = static_cast<uint16_t>(seq);
      pkts[i].Timestamp = static_cast<uint32_t>(seq * 160);
      pkts[i].Payload = common::SharedBytes::Copy(payload);
    }
    ASSERT_TRUE(b.stream->WritePacketsRTPWithNTP(audio, pkts, b.s.TimeNow()));
    const size_t now = b.write_errors.Now().size();
    refused.push_back(now - errors);
    errors = now;
  }
  ASSERT_EQ(std::count(refused.begin(), refused.end(), kPerWrite), 4);
  for (const auto& e : b.write_errors.Now()) ASSERT_EQ(e, "write queue is full");
  // The queue filled with whole writes (and a sender report or two), and
  // the write that found the last room queued its first packets only.
  const auto first_refusal = std::find_if(refused.begin(), refused.end(), [](size_t r) { return r > 0; });
  ASSERT_NE(first_refusal, refused.end());
  EXPECT_GT(*first_refusal, 0U);
  EXPECT_LT(*first_refusal, static_cast<size_t>(kPerWrite));

  std::vector<uint16_t> expected;
  for (size_t w = 0; w < refused.size(); ++w) {
    for (size_t i = 0; i < kPerWrite - refused[w]; ++i) expected.push_back(static_cast<uint16_t>(w * kPerWrite + i));
  }
  timeval tv{10, 0};  // a missing packet fails the read instead of blocking it
  ASSERT_EQ(::setsockopt(c.Socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  for (size_t k = 0; k < expected.size();) {
    auto m = c.Read();
    ASSERT_TRUE(m) << "got " << k << " of " << expected.size() << " packets";
    auto* fr = std::get_if<base::InterleavedFrame*>(&*m);
    if (fr == nullptr || (*fr)->Channel != 0) continue;
    rtp::Packet p;
    ASSERT_TRUE(p.Unmarshal(common::SharedBytes::Copy((*fr)->Payload)));
    ASSERT_EQ(p.SequenceNumber, expected[k]) << "packet " << k;
    ++k;
  }
}

// Readers woken together (more than one group of them, and with a batch
// held open around several writes) each get every packet, in order.
TEST(ServerStreamFanOut, TCPReadersWokenTogetherGetEveryPacket) {
  Options o;
  o.queue = 256;
  Bench b(o);
  ServeStreamOnSetup(b);
  const int port = testing::PortOf(b.s);
  constexpr int kReaders = 70;
  std::vector<std::unique_ptr<testing::TestClient>> readers;
  for (int r = 0; r < kReaders; ++r) {
    auto c = std::make_unique<testing::TestClient>(port);
    ASSERT_NO_FATAL_FAILURE(PlayTrack1OverTCP(*c));
    // A lost packet fails the read below instead of blocking it.
    timeval tv{10, 0};
    ::setsockopt(c->Socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    readers.push_back(std::move(c));
  }

  const auto& audio = b.stream->Desc->Medias[1];
  const common::Bytes payload(100, 0xD5);
  auto write = [&](int seq) {
    rtp::Packet p;
    p.PayloadType = 0;
    p.SequenceNumber = static_cast<uint16_t>(seq);
    p.Timestamp = static_cast<uint32_t>(seq * 160);
    p.Payload = common::SharedBytes::Copy(payload);
    ASSERT_TRUE(b.stream->WritePacketRTP(audio, p));
  };
  constexpr int kPackets = 20;
  for (int seq = 0; seq < kPackets / 2; ++seq) write(seq);
  {
    common::WakeBatch outer;
    for (int seq = kPackets / 2; seq < kPackets; ++seq) write(seq);
  }

  for (int r = 0; r < kReaders; ++r) {
    int next = 0;
    while (next < kPackets) {
      auto m = readers[r]->Read();
      ASSERT_TRUE(m) << "reader " << r << " got " << next << " packets";
      auto* fr = std::get_if<base::InterleavedFrame*>(&*m);
      if (fr == nullptr || (*fr)->Channel != 0) continue;
      rtp::Packet p;
      ASSERT_TRUE(p.Unmarshal((*fr)->Payload));
      ASSERT_EQ(p.SequenceNumber, next) << "reader " << r;
      ++next;
    }
  }
  EXPECT_TRUE(b.write_errors.Now().empty());
}

// A write of many packets whose formats alternate reaches a TCP reader
// whole and in order, each format counting its own packets; a write longer
// than the reader's queue queues what the queue holds and reports every
// packet it refused, and the reader goes on with the next write.
TEST(ServerStreamFanOut, AWriteOfManyPacketsIsQueuedInOrderWithinTheBound) {
  // No sender reports but the first ones: a later one would take room in
  // the queue whose bound the test counts on.
  common::ManualClock clock;
  Options o;
  o.queue = 16;
  o.clock = &clock;
  Bench b(o);
  // An audio media with two formats: G.711 mu-law (0) and A-law (8).
  auto pcma = std::make_shared<format::G711>();
  pcma->PayloadTyp = 8;
  pcma->SampleRate = 8000;
  pcma->ChannelCount = 1;
  auto desc = testing::TwoMediaDescription();
  desc->Medias[1]->Formats = {testing::PCMU(), pcma};
  b.stream->Close();
  b.stream = std::make_shared<ServerStream>();
  b.stream->Server = &b.s;
  b.stream->Desc = desc;
  ASSERT_TRUE(b.stream->Initialize());
  ServeStreamOnSetup(b);
  std::atomic<ServerSession*> session{nullptr};
  b.s.Handler.OnPlay = [&session](ServerHandlerOnPlayCtx ctx) -> common::Task<ServerAnswer> {
    session = ctx.Session;
    co_return ServerAnswer{Bench::WithStatus(base::StatusOK), std::nullopt};
  };
  testing::TestClient c(testing::PortOf(b.s));
  ASSERT_NO_FATAL_FAILURE(PlayTrack1OverTCP(c));
  timeval tv{10, 0};  // a lost packet fails the read instead of blocking it
  ASSERT_EQ(::setsockopt(c.Socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  ASSERT_NE(session.load(), nullptr);

  const auto& audio = desc->Medias[1];
  auto write = [&](uint16_t first, const std::vector<uint8_t>& types) {
    std::vector<rtp::Packet> pkts(types.size());
    for (size_t i = 0; i < types.size(); ++i) {
      pkts[i].PayloadType = types[i];
      pkts[i].SequenceNumber = static_cast<uint16_t>(first + i);
      pkts[i].Timestamp = static_cast<uint32_t>((first + i) * 160);
      pkts[i].Payload = common::SharedBytes::Copy(common::Bytes(100, types[i]));
    }
    return b.stream->WritePacketsRTPWithNTP(audio, pkts, b.s.TimeNow());
  };
  // The sequence numbers and payload types of the next `n` RTP packets.
  auto read = [&](size_t n) {
    std::vector<std::pair<uint16_t, uint8_t>> got;
    while (got.size() < n) {
      auto m = c.Read();
      if (!m) break;
      auto* fr = std::get_if<base::InterleavedFrame*>(&*m);
      if (fr == nullptr || (*fr)->Channel != 0) continue;
      rtp::Packet p;
      if (!p.Unmarshal(common::SharedBytes::Copy((*fr)->Payload))) break;
      got.emplace_back(p.SequenceNumber, p.PayloadType);
    }
    return got;
  };

  const std::vector<uint8_t> mixed = {0, 0, 8, 8, 8, 0, 8, 0, 0, 0, 8, 8};
  ASSERT_TRUE(write(0, mixed));
  auto got = read(mixed.size());
  ASSERT_EQ(got.size(), mixed.size());
  for (size_t i = 0; i < mixed.size(); ++i) {
    EXPECT_EQ(got[i], std::make_pair(static_cast<uint16_t>(i), mixed[i])) << "packet " << i;
  }
  EXPECT_TRUE(b.write_errors.Now().empty());
  const auto stats = session.load()->Stats();
  const auto& formats = stats.Medias.at(audio).Formats;
  EXPECT_EQ(formats.at(audio->Formats[0]).OutboundRTPPackets, 6U);
  EXPECT_EQ(formats.at(audio->Formats[0]).OutboundRTPPacketsLastSequenceNumber, 9);
  EXPECT_EQ(formats.at(audio->Formats[1]).OutboundRTPPackets, 6U);
  EXPECT_EQ(formats.at(audio->Formats[1]).OutboundRTPPacketsLastSequenceNumber, 11);

  // The first sender report of each format, made due by its first packet,
  // is written before the queue's bound is counted on: on a slow machine it
  // came during the next write and took one of its places.
  ASSERT_TRUE(common::testing::Eventually(
      [&] { return session.load()->Stats().Medias.at(audio).OutboundRTCPPackets >= audio->Formats.size(); }));
  // The writer sleeps once its queue is empty; it is woken after the whole
  // write is queued, so the queue holds its bound and refuses the rest.
  SettleWriter(*session.load());
  ASSERT_TRUE(write(12, std::vector<uint8_t>(40, 0)));
  got = read(16);
  ASSERT_EQ(got.size(), 16U);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].first, 12 + i);
  const auto errors = b.write_errors.Now();
  ASSERT_EQ(errors.size(), 24U);
  for (const auto& e : errors) EXPECT_EQ(e, "write queue is full");

  ASSERT_TRUE(write(52, {8}));
  got = read(1);
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0], std::make_pair(uint16_t{52}, uint8_t{8}));
}

// The writes of both medias made while a batch is open reach each TCP
// reader when it ends, whole and in the order written: a reader of both
// medias gets every packet on its media's channel, a reader of one media
// the packets of that one. Gathered packets still count one by one against
// a reader's bound: a reader with less room queues the first of them, every
// other one is reported, and the reader goes on with the next write.
TEST(ServerStreamFanOut, WritesOfABatchReachEachReaderWholeInOrderWithinTheBound) {
  common::ManualClock clock;  // no sender reports but the first ones
  Options o;
  o.queue = 16;
  o.clock = &clock;
  Bench b(o);
  ServeStreamOnSetup(b);
  const int port = testing::PortOf(b.s);
  testing::TestClient both(port);  // video on channels 0-1, audio on 2-3
  ASSERT_NO_FATAL_FAILURE(PlayBothTracksOverTCP(both));
  testing::TestClient audio_only(port);  // audio on channels 0-1
  ASSERT_NO_FATAL_FAILURE(PlayTrack1OverTCP(audio_only));
  for (auto* c : {&both, &audio_only}) {
    timeval tv{10, 0};  // a missing packet fails the read instead of blocking it
    ASSERT_EQ(::setsockopt(c->Socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  }

  // Packet `seq` is video when even, audio when odd.
  auto write = [&b](uint16_t seq) {
    const int media = seq % 2 == 0 ? 0 : 1;
    rtp::Packet p;
    p.PayloadType = media == 0 ? 96 : 0;
    p.SequenceNumber = seq;
    p.Timestamp = seq * 3000U;
    p.Payload = media == 0 ? common::SharedBytes::Copy(common::Bytes{0x65, 0x88, 0x84, static_cast<uint8_t>(seq)})
                           : common::SharedBytes::Copy(common::Bytes(160, static_cast<uint8_t>(seq)));
    return b.stream->WritePacketRTP(b.stream->Desc->Medias[media], p);
  };
  auto batch = [&](uint16_t from, uint16_t to) {
    common::WakeBatch open;
    for (uint16_t seq = from; seq < to; ++seq) ASSERT_TRUE(write(seq));
  };
  // The channel and sequence number of the next `n` RTP packets, each
  // checked whole against what was written.
  auto read = [](testing::TestClient& c, size_t n) {
    std::vector<std::pair<int, uint16_t>> got;
    while (got.size() < n) {
      auto m = c.Read();
      if (!m) break;
      auto* fr = std::get_if<base::InterleavedFrame*>(&*m);
      if (fr == nullptr || (*fr)->Channel % 2 != 0) continue;
      rtp::Packet p;
      if (!p.Unmarshal(common::SharedBytes::Copy((*fr)->Payload))) break;
      const bool video = p.PayloadType == 96;
      const auto seq = static_cast<uint8_t>(p.SequenceNumber);
      const bool whole = video ? p.Payload.size() == 4 && p.Payload[3] == seq
                               : p.Payload.size() == 160 && p.Payload[0] == seq && p.Payload[159] == seq;
      if (!whole || video != (p.SequenceNumber % 2 == 0)) break;
      got.emplace_back((*fr)->Channel, p.SequenceNumber);
    }
    return got;
  };
  using Got = std::vector<std::pair<int, uint16_t>>;

  ASSERT_NO_FATAL_FAILURE(batch(0, 10));
  Got want_both;
  Got want_audio;
  for (uint16_t seq = 0; seq < 10; ++seq) {
    want_both.emplace_back(seq % 2 == 0 ? 0 : 2, seq);
    if (seq % 2 == 1) want_audio.emplace_back(0, seq);
  }
  EXPECT_EQ(read(both, want_both.size()), want_both);
  EXPECT_EQ(read(audio_only, want_audio.size()), want_audio);
  EXPECT_TRUE(b.write_errors.Now().empty());
  const auto stats = b.stream->Stats();
  EXPECT_EQ(stats.Medias.at(b.stream->Desc->Medias[0]).Formats.begin()->second.OutboundRTPPackets, 5U);
  EXPECT_EQ(stats.Medias.at(b.stream->Desc->Medias[1]).Formats.begin()->second.OutboundRTPPackets, 10U);

  // Both writers sleep with empty queues; 40 packets come in one batch.
  for (auto* ss : b.playing.Now()) SettleWriter(*ss);
  ASSERT_NO_FATAL_FAILURE(batch(10, 50));
  want_both.clear();
  want_audio.clear();
  for (uint16_t seq = 10; seq < 50; ++seq) {
    if (want_both.size() < 16) want_both.emplace_back(seq % 2 == 0 ? 0 : 2, seq);
    if (seq % 2 == 1 && want_audio.size() < 16) want_audio.emplace_back(0, seq);
  }
  EXPECT_EQ(read(both, want_both.size()), want_both);
  EXPECT_EQ(read(audio_only, want_audio.size()), want_audio);
  const auto errors = b.write_errors.Now();
  EXPECT_EQ(errors.size(), 24U + 4U);
  for (const auto& e : errors) EXPECT_EQ(e, "write queue is full");

  ASSERT_NO_FATAL_FAILURE(batch(51, 52));
  EXPECT_EQ(read(both, 1), Got({{2, 51}}));
  EXPECT_EQ(read(audio_only, 1), Got({{0, 51}}));
}

// Writes of different medias may come from tasks of their own (a client
// source reads each media over UDP on its own), in batches or one by one:
// a reader gets every packet whole, each media in its order.
TEST(ServerStreamFanOut, WritesOfTwoMediasFromTwoThreadsReachAReaderWhole) {
  Options o;
  o.queue = 4096;
  Bench b(o);
  ServeStreamOnSetup(b);
  testing::TestClient c(testing::PortOf(b.s));  // video on channels 0-1, audio on 2-3
  ASSERT_NO_FATAL_FAILURE(PlayBothTracksOverTCP(c));
  timeval tv{10, 0};  // a missing packet fails the read instead of blocking it
  ASSERT_EQ(::setsockopt(c.Socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);

  constexpr int kPackets = 300;
  std::atomic<int> failed{0};
  auto writer = [&](int media) {
    for (int seq = 0; seq < kPackets; seq += 10) {
      // The video in batches of ten writes, the audio one by one.
      std::optional<common::WakeBatch> batch;
      if (media == 0) batch.emplace();
      for (int i = seq; i < seq + 10; ++i) {
        rtp::Packet p;
        p.PayloadType = media == 0 ? 96 : 0;
        p.SequenceNumber = static_cast<uint16_t>(i);
        p.Timestamp = static_cast<uint32_t>(i) * 3000U;
        p.Payload = common::SharedBytes::Copy(common::Bytes(media == 0 ? 600 : 160, static_cast<uint8_t>(i)));
        if (!b.stream->WritePacketRTP(b.stream->Desc->Medias[media], p)) ++failed;
      }
    }
  };
  std::thread video(writer, 0);
  std::thread audio(writer, 1);
  video.join();
  audio.join();
  ASSERT_EQ(failed.load(), 0);

  std::map<int, int> next;  // by channel
  for (int got = 0; got < 2 * kPackets;) {
    auto m = c.Read();
    ASSERT_TRUE(m) << "got " << got << " packets";
    auto* fr = std::get_if<base::InterleavedFrame*>(&*m);
    if (fr == nullptr || (*fr)->Channel % 2 != 0) continue;
    rtp::Packet p;
    ASSERT_TRUE(p.Unmarshal(common::SharedBytes::Copy((*fr)->Payload)));
    const int ch = (*fr)->Channel;
    ASSERT_EQ(p.PayloadType, ch == 0 ? 96 : 0);
    ASSERT_EQ(p.SequenceNumber, next[ch]) << "channel " << ch;
    ASSERT_EQ(p.Payload.size(), ch == 0 ? 600U : 160U);
    const auto fill = static_cast<uint8_t>(p.SequenceNumber);
    ASSERT_TRUE(std::all_of(p.Payload.begin(), p.Payload.end(), [fill](uint8_t x) { return x == fill; }));
    ++next[ch];
    ++got;
  }
  EXPECT_TRUE(b.write_errors.Now().empty());
}

// Readers of more than one group (readers are served in groups of a few
// dozen, in parallel), of two channel layouts (both medias; the audio
// alone), each get every write, RTP and RTCP, whole and in the order
// written, whether it came alone or in a batch. Readers that come while the
// writes go on get them in order from where they came in; readers that
// leave take nothing from the others.
TEST(ServerStreamFanOut, ReadersOfSeveralGroupsGetEveryWriteInOrder) {
  common::ManualClock clock;  // no sender reports but the first ones
  Options o;
  o.queue = 1024;
  o.clock = &clock;
  Bench b(o);
  ServeStreamOnSetup(b);
  const int port = testing::PortOf(b.s);
  struct Reader {
    std::unique_ptr<testing::TestClient> c;
    bool both = false;  // video on channels 0-1, audio on 2-3; else audio on 0-1
    bool late = false;
    bool left = false;
  };
  std::vector<Reader> readers;
  auto add = [&](bool both, bool late) {
    Reader r{std::make_unique<testing::TestClient>(port), both, late};
    if (both) {
      ASSERT_NO_FATAL_FAILURE(PlayBothTracksOverTCP(*r.c));
    } else {
      ASSERT_NO_FATAL_FAILURE(PlayTrack1OverTCP(*r.c));
    }
    timeval tv{10, 0};  // a missing packet fails the read instead of blocking it
    ASSERT_EQ(::setsockopt(r.c->Socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
    readers.push_back(std::move(r));
  };
  for (int r = 0; r < 90; ++r) ASSERT_NO_FATAL_FAILURE(add(r % 3 != 0, false));

  // What was written, in order: RTP packet `seq` (video when seq % 3 == 0)
  // or, as kRTCP + k, the audio's RTCP packet k (8 + 4k bytes).
  constexpr int kRTCP = 100000;
  std::vector<int> written;
  const auto& video = b.stream->Desc->Medias[0];
  const auto& audio = b.stream->Desc->Medias[1];
  auto write = [&](uint16_t seq) {
    const bool v = seq % 3 == 0;
    rtp::Packet p;
    p.PayloadType = v ? 96 : 0;
    p.SequenceNumber = seq;
    p.Timestamp = seq * 3000U;
    p.Payload = v ? common::SharedBytes::Copy(common::Bytes{0x65, 0x88, 0x84, static_cast<uint8_t>(seq)})
                  : common::SharedBytes::Copy(common::Bytes(160, static_cast<uint8_t>(seq)));
    ASSERT_TRUE(b.stream->WritePacketRTP(v ? video : audio, p));
    written.push_back(seq);
  };
  uint16_t seq = 0;
  int rtcp = 0;
  auto batch_of_six = [&] {
    common::WakeBatch batch;
    for (int i = 0; i < 6; ++i) ASSERT_NO_FATAL_FAILURE(write(seq++));
  };
  for (int round = 0; round < 40; ++round) {
    if (round % 2 == 0) {
      ASSERT_NO_FATAL_FAILURE(batch_of_six());
    } else {
      // On a pool thread, as a publisher's connection writes: the first group
      // is served on that thread, the others wait for it to return.
      std::promise<void> done;
      asio::post(b.runtime.Context(), [&] {
        batch_of_six();
        done.set_value();
      });
      done.get_future().wait();
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
    }
    for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(write(seq++));
    ASSERT_TRUE(b.stream->WritePacketRTCP(audio, RTCPOfSize(8 + 4 * static_cast<size_t>(rtcp))));
    written.push_back(kRTCP + rtcp++);
    if (round == 15) {
      for (int r = 0; r < 10; ++r) ASSERT_NO_FATAL_FAILURE(add(r % 2 == 0, true));
    }
    if (round == 25) {
      for (int r : {1, 2, 33, 64, 65}) {
        ::shutdown(readers[r].c->Socket().native_handle(), SHUT_RDWR);
        readers[r].left = true;
      }
    }
  }

  for (size_t r = 0; r < readers.size(); ++r) {
    auto& rd = readers[r];
    if (rd.left) continue;
    std::vector<int> want;
    for (int w : written) {
      if (rd.both || w >= kRTCP || w % 3 != 0) want.push_back(w);
    }
    std::vector<int> got;
    while (got.size() < want.size()) {
      auto m = rd.c->Read();
      ASSERT_TRUE(m) << "reader " << r << " got " << got.size() << " of " << want.size();
      auto* fr = std::get_if<base::InterleavedFrame*>(&*m);
      if (fr == nullptr) continue;
      const int ch = (*fr)->Channel;
      const auto& data = (*fr)->Payload;
      if (ch % 2 == 1) {
        ASSERT_GE(data.size(), 8U);
        if (data[1] != 204) continue;  // a sender report
        ASSERT_EQ(ch, rd.both ? 3 : 1) << "reader " << r;
        got.push_back(kRTCP + static_cast<int>(data.size() - 8) / 4);
        if (rd.late && got.size() == 1) want.erase(want.begin(), std::find(want.begin(), want.end(), got[0]));
        continue;
      }
      rtp::Packet p;
      ASSERT_TRUE(p.Unmarshal(common::SharedBytes::Copy(data)));
      const bool v = p.SequenceNumber % 3 == 0;
      ASSERT_EQ(ch, v ? 0 : (rd.both ? 2 : 0)) << "reader " << r;
      ASSERT_EQ(p.PayloadType, v ? 96 : 0);
      ASSERT_EQ(p.Payload.size(), v ? 4U : 160U);
      ASSERT_EQ(p.Payload[v ? 3 : 159], static_cast<uint8_t>(p.SequenceNumber));
      got.push_back(p.SequenceNumber);
      // A late reader begins somewhere; from there on it misses nothing.
      if (rd.late && got.size() == 1) want.erase(want.begin(), std::find(want.begin(), want.end(), got[0]));
    }
    ASSERT_EQ(got, want) << "reader " << r << (rd.late ? " (late)" : "");
    if (rd.late) {
      EXPECT_GT(got.size(), 100U) << "reader " << r;
    }
  }
  EXPECT_TRUE(b.write_errors.Now().empty());
}

// Every format of a TCP reader gets its sender reports: the first with its
// first packet, then one each period of the clock.
TEST(ServerStreamFanOut, SenderReportsOfEveryFormat) {
  common::ManualClock clock;
  Bench b({.clock = &clock});
  ServeStreamOnSetup(b);
  testing::TestClient c(testing::PortOf(b.s));
  timeval tv{10, 0};  // a missing report fails the test instead of hanging it
  ASSERT_EQ(::setsockopt(c.Socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  ASSERT_NO_FATAL_FAILURE(PlayBothTracksOverTCP(c));

  auto write = [&b](int media, uint16_t seq) {
    rtp::Packet p;
    p.PayloadType = media == 0 ? 96 : 0;
    p.SequenceNumber = seq;
    p.Timestamp = seq * 3000U;
    p.Marker = true;
    p.Payload = media == 0 ? common::SharedBytes::Copy(common::Bytes{0x65, 0x88, 0x84, 0x00})  // IDR
                           : common::SharedBytes::Copy(common::Bytes(160, 0xD5));
    return b.stream->WritePacketRTP(b.stream->Desc->Medias[media], p);
  };
  // The SSRC of the RTP on channels 0 and 2 and the sender of each report on
  // channels 1 and 3, until `reports` reports came.
  std::map<int, uint32_t> rtp_ssrc;
  std::vector<std::pair<int, uint32_t>> srs;
  // A report may overtake the RTP queued for its medium: the first round
  // also waits for the RTP of both.
  auto read_until = [&](size_t reports, size_t rtp_channels = 0) {
    while (srs.size() < reports || rtp_ssrc.size() < rtp_channels) {
      auto m = c.Read();
      if (!m) return;
      auto* fr = std::get_if<base::InterleavedFrame*>(&*m);
      if (fr == nullptr) continue;
      const int ch = (*fr)->Channel;
      if (ch % 2 == 0) {
        rtp::Packet p;
        if (p.Unmarshal(common::SharedBytes::Copy((*fr)->Payload))) rtp_ssrc[ch] = p.SSRC;
        continue;
      }
      auto pkts = rtcpunmarshaler::Unmarshal((*fr)->Payload);
      ASSERT_TRUE(pkts);
      for (const auto& pkt : *pkts) {
        if (const auto* sr = std::get_if<rtcp::SenderReport>(&pkt)) srs.emplace_back(ch, sr->SSRC);
      }
    }
  };

  ASSERT_TRUE(write(0, 1));
  ASSERT_TRUE(write(1, 1));
  read_until(2, 2);
  ASSERT_EQ(srs.size(), 2U);
  std::sort(srs.begin(), srs.end());
  ASSERT_EQ(rtp_ssrc.size(), 2U);
  EXPECT_EQ(srs[0], std::make_pair(1, rtp_ssrc[0]));
  EXPECT_EQ(srs[1], std::make_pair(3, rtp_ssrc[2]));

  // One period later, one more report of each.
  clock.Advance(10s);
  read_until(4);
  ASSERT_EQ(srs.size(), 4U);
  std::sort(srs.begin() + 2, srs.end());
  EXPECT_EQ(srs[2], srs[0]);
  EXPECT_EQ(srs[3], srs[1]);
}

// A RECORD whose NAT-opening packets cannot be sent is refused and leaves
// the session waiting for RECORD, with nothing started.
TEST(ServerSessionRecord, FailedStartGoesBackToPreRecord) {
  Bench b({.udp = true});
  // An author that the server's IPv4 sockets cannot send to.
  b.sc = b.Conn("::1", 40000);
  ASSERT_EQ(b.Do(Announce(kPublishSDP)).Response.StatusCode, 200);
  auto o = b.Do(SetupRequest("rtsp://127.0.0.1/pub/trackID=0", "RTP/AVP;unicast;client_port=5000-5001;mode=record"));
  ASSERT_EQ(o.Response.StatusCode, 200);
  const std::string id = SessionIDOf(o);
  ASSERT_EQ(b.Do(SetupRequest("rtsp://127.0.0.1/pub/trackID=1", "RTP/AVP;unicast;client_port=5002-5003;mode=record"))
                .Response.StatusCode,
            200);
  o = b.Do(WithSession("RECORD", "rtsp://127.0.0.1/pub", id));
  EXPECT_EQ(o.Response.StatusCode, 400);
  EXPECT_NE(ErrorText(o), "");
  auto ss = b.sc->Session();
  ASSERT_NE(ss, nullptr);
  EXPECT_EQ(ss->State(), ServerSessionStatePreRecord);
}

// Publishing over UDP: the NAT-opening packets reach the client first; the
// client's packets reach the callbacks; an oversized datagram is refused.
// With SRTP the remote SSRC is fixed only by a packet that authenticated.
TEST(ServerSessionRecord, PublishingOverUDP) {
  for (const bool srtp : {false, true}) {
    SCOPED_TRACE(srtp);
    Bench b({.udp = true, .tls = srtp});
    asio::io_context ctx;
    asio::ip::udp::socket rtp_sock(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::udp::socket rtcp_sock(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    const int rtp_port = rtp_sock.local_endpoint().port();
    const int rtcp_port = rtcp_sock.local_endpoint().port();
    std::string sdp = kPublishSDP;
    if (srtp) {
      for (size_t at; (at = sdp.find("RTP/AVP")) != std::string::npos;) sdp.replace(at, 7, "RTP/SAVP");
    }
    ASSERT_EQ(b.Do(Announce(sdp)).Response.StatusCode, 200);

    // The client's own key, announced in KeyMgmt.
    auto key = std::make_shared<WrappedSRTPContext>();
    key->Key.assign(SRTPKeyLength, 7);
    key->SSRCs = {0x2222};
    ASSERT_TRUE(key->Initialize());
    std::string extra;
    if (srtp) {
      headers::KeyMgmt km{"rtsp://127.0.0.1/pub/trackID=1", ContextToMikey(*key).value()};
      extra = "KeyMgmt: " + km.Marshal().value()[0] + "\r\n";
    }
    const std::string profile = srtp ? "RTP/SAVP" : "RTP/AVP";
    const std::string ports = std::to_string(rtp_port) + "-" + std::to_string(rtcp_port);
    // A publisher must set up every announced media; the video one is set up
    // on other ports.
    ASSERT_EQ(b.Do(SetupRequest("rtsp://127.0.0.1/pub/trackID=0",
                                profile + ";unicast;client_port=6000-6001;mode=record", srtp ? extra : ""))
                  .Response.StatusCode,
              200);
    auto o = b.Do(SetupRequest("rtsp://127.0.0.1/pub/trackID=1", profile + ";unicast;client_port=" + ports +
                                                                      ";mode=record",
                               extra));
    ASSERT_EQ(o.Response.StatusCode, 200);
    const std::string answer = o.Response.Header["Transport"].at(0);
    const int server_rtp = std::stoi(answer.substr(answer.find("server_port=") + 12));
    o = b.Do(WithSession("RECORD", "rtsp://127.0.0.1/pub", SessionIDOf(o)));
    ASSERT_EQ(o.Response.StatusCode, 200);

    // The NAT-opening packets: an empty RTP packet and an empty receiver
    // report (longer with SRTP).
    uint8_t buf[1600];
    EXPECT_EQ(rtp_sock.receive(asio::buffer(buf)), srtp ? 22u : 12u);
    EXPECT_EQ(rtcp_sock.receive(asio::buffer(buf)), srtp ? 22u : 8u);

    const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(server_rtp));
    auto send = [&](uint32_t ssrc, uint16_t seq, bool encrypt) {
      rtp::Packet p;
      p.PayloadType = 0;
      p.SSRC = ssrc;
      p.SequenceNumber = seq;
      p.Timestamp = seq * 160u;
      p.Payload = common::SharedBytes(common::Bytes(160, 0xFF));
      auto bytes = p.Marshal().value();
      if (encrypt) {
        ASSERT_TRUE(key->EncryptRTP(bytes));
      }
      rtp_sock.send_to(asio::buffer(bytes), to);
    };
    // Forged first (with SRTP: not authenticated), then the real stream.
    send(0x1111, 1, false);
    for (uint16_t seq = 100; seq < 105; ++seq) send(0x2222, seq, srtp);
    // With SRTP an authenticated packet of another SSRC is refused too.
    if (srtp) send(0x3333, 105, true);
    rtp_sock.send_to(asio::buffer(std::string(1500, 'x')), to);

    if (srtp) {
      // The forged packet is refused; the real ones all pass.
      const auto got = b.received.WaitFor(5);
      ASSERT_EQ(got.size(), 5u);
      for (const auto& r : got) EXPECT_EQ(r.ssrc, 0x2222u);
      const auto errors = b.decode_errors.WaitFor(3);
      ASSERT_EQ(errors.size(), 3u);
      EXPECT_EQ(errors[1], "received packet with wrong SSRC 13107, expected 8738");
      EXPECT_EQ(errors[2], "RTP packet is too big to be read with UDP");
    } else {
      // Without SRTP another SSRC is accepted.
      const auto got = b.received.WaitFor(6);
      ASSERT_EQ(got.size(), 6u);
      EXPECT_EQ(b.decode_errors.WaitFor(1), std::vector<std::string>{"RTP packet is too big to be read with UDP"});
    }
  }
}

}  // namespace
}  // namespace rivelka
