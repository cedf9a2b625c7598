#include "webrtclib/peer/peer_connection_driver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "common/runtime.hpp"
#include "common/test_util.hpp"
#include "webrtclib/dtls/test_certificate.hpp"
#include "webrtclib/transport/net.hpp"

namespace webrtclib::peer {
namespace {

using common::testing::Collected;
using common::testing::ErrorOf;
using common::testing::Eventually;

std::shared_ptr<const dtls::Certificate> TestCertificate() {
  auto pem = dtls::testing::MakePEM();
  auto cert = dtls::Certificate::FromPEM(pem.Cert, pem.Key);
  EXPECT_TRUE(cert);
  return *cert;
}

sctp::ChannelOptions Channel(std::string label, bool ordered = true) {
  sctp::ChannelOptions o;
  o.Label = std::move(label);
  o.Ordered = ordered;
  return o;
}

jsep::CodecRegistry PublishCodecs() {
  jsep::CodecRegistry reg;
  EXPECT_TRUE(reg.RegisterCodec(jsep::MediaKind::Video, {"video/VP8", 90000, 0, "", 96}));
  EXPECT_TRUE(reg.RegisterCodec(jsep::MediaKind::Audio, {"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", 97}));
  EXPECT_TRUE(reg.RegisterCodec(jsep::MediaKind::Video, {"video/rtx", 90000, 0, "apt=96", 98}));
  jsep::RegisterDefaultFeedbackAndExtensions(reg);
  return reg;
}

// One peer connection on a strand of its own, on loopback, with what its
// callbacks reported.
class PeerSide {
 public:
  PeerSide(common::Runtime& runtime, transport::Net& net, const jsep::CodecRegistry& codecs, bool publish,
           std::function<bool(common::ByteView)> drop_incoming = {})
      : owner_(runtime), pc_(owner_.GetStrand(), Settings(net, codecs, publish, std::move(drop_incoming))) {
    pc_.OnLocalCandidate = [this](const CandidateInit& c) { candidates.Add(c); };
    pc_.OnGatheringComplete = [this] { gathered.Add(true); };
    pc_.OnStateChange = [this](State s) { states.Add(s); };
    pc_.OnDataChannel = [this](const sctp::Channel& c) { channels.Add(c); };
    pc_.OnMessage = [this](sctp::Message m) { messages.Add(std::string(common::AsString(m.Data))); };
    pc_.OnRTP = [this](common::ByteView p) { rtp.Add(common::Bytes(p.begin(), p.end())); };
    pc_.OnTrack = [this](const RemoteTrackEvent& e) { tracks.Add(e); };
    pc_.OnLocalTrackRTCP = [this](size_t track, const rivelka::rtcp::Packet& p) {
      if (std::holds_alternative<rivelka::rtcp::PictureLossIndication>(p)) plis.Add(track);
    };
  }
  ~PeerSide() {
    pc_.Close();
    owner_.Close();
  }

  static PeerConnection::Settings Settings(transport::Net& net, const jsep::CodecRegistry& codecs, bool publish,
                                           std::function<bool(common::ByteView)> drop_incoming) {
    PeerConnection::Settings s;
    s.DropIncoming = std::move(drop_incoming);
    s.Certificate = TestCertificate();
    s.ICE.Net = &net;
    s.ICE.HostAddresses = {*Address::Parse("127.0.0.1", 0)};
    s.Codecs = &codecs;
    s.Publish = publish;
    if (publish) {
      s.Tracks = {{jsep::MediaKind::Video, "velm", "video", 1111, 0, "cn"},
                  {jsep::MediaKind::Audio, "velm", "audio", 2222, 0, "cn"}};
    }
    return s;
  }

  // Runs `fn(pc)` on the strand.
  template <typename F>
  auto On(F fn) {
    return owner_.CallBlocking([this, &fn] { return fn(pc_); });
  }

  bool WaitState(State s) {
    return Eventually([&] {
      auto all = states.Now();
      return !all.empty() && all.back() == s;
    });
  }

  PeerConnection& Unsafe() { return pc_; }  // Close only

  Collected<CandidateInit> candidates;
  Collected<bool> gathered;
  Collected<State> states;
  Collected<sctp::Channel> channels;
  Collected<std::string> messages;
  Collected<common::Bytes> rtp;
  Collected<RemoteTrackEvent> tracks;
  Collected<size_t> plis;  // local tracks the peer asked a key frame of

 private:
  common::Actor owner_;
  PeerConnection pc_;
};

// Trickles the candidates `from` reported since `*sent` to `to`.
void Trickle(PeerSide& from, PeerSide& to, size_t* sent) {
  auto all = from.candidates.Now();
  for (; *sent < all.size(); ++*sent) {
    const std::string text = all[*sent].Candidate;
    ASSERT_TRUE(to.On([&](PeerConnection& pc) { return pc.AddRemoteCandidate(text); })) << text;
  }
}

class PeerConnectionTest : public ::testing::Test {
 protected:
  common::Runtime runtime{2};
  transport::SystemNet net;
  jsep::CodecRegistry incoming = jsep::IncomingCodecs();
  jsep::CodecRegistry publish = PublishCodecs();

  // The reader offers, the publisher answers; candidates trickle both ways
  // until both are connected.
  void Connect(PeerSide& offerer, PeerSide& answerer, bool restart = false) {
    auto offer = offerer.On([&](PeerConnection& pc) { return pc.CreateOffer(restart); });
    ASSERT_TRUE(offer) << offer.error().Message();
    auto answer = answerer.On([&](PeerConnection& pc) { return pc.CreateAnswer(*offer); });
    ASSERT_TRUE(answer) << answer.error().Message();
    ASSERT_TRUE(offerer.On([&](PeerConnection& pc) { return pc.SetAnswer(*answer); }));
    size_t a = 0, b = 0;
    ASSERT_TRUE(Eventually([&] {
      Trickle(offerer, answerer, &a);
      Trickle(answerer, offerer, &b);
      return offerer.states.Now().size() > 0 && offerer.states.Now().back() == State::Connected &&
             answerer.states.Now().size() > 0 && answerer.states.Now().back() == State::Connected;
    }));
  }
};

TEST_F(PeerConnectionTest, ConnectsWithDataChannelsAndMediaBothWays) {
  PeerSide reader(runtime, net, incoming, false);
  PeerSide publisher(runtime, net, publish, true);
  Connect(reader, publisher);
  EXPECT_EQ(reader.states.Now(), (std::vector<State>{State::Connecting, State::Connected}));
  // The offerer is the DTLS client of a "passive" answer.
  EXPECT_EQ(reader.On([](PeerConnection& pc) { return pc.DTLSRole(); }), dtls::Role::Client);
  EXPECT_EQ(publisher.On([](PeerConnection& pc) { return pc.DTLSRole(); }), dtls::Role::Server);
  ASSERT_TRUE(reader.gathered.WaitFor(1).size() == 1);
  // Every candidate reported names the first section.
  EXPECT_EQ(reader.candidates.Now().at(0).SDPMid, "0");
  EXPECT_TRUE(reader.candidates.Now().at(0).Candidate.starts_with("candidate:"));
  // The full description carries them, and the end of gathering.
  auto local = reader.On([](PeerConnection& pc) { return pc.LocalDescription(); });
  ASSERT_TRUE(local);
  EXPECT_NE(local->find("a=candidate:"), std::string::npos);
  EXPECT_NE(local->find("a=end-of-candidates"), std::string::npos);

  // Channels both ways: an unordered one of the publisher, an ordered one
  // of the reader; the DTLS client's ids are even, the server's odd.
  auto klv = publisher.On([](PeerConnection& pc) { return pc.OpenDataChannel(Channel("KLV", false)); });
  ASSERT_TRUE(klv) << klv.error().Message();
  EXPECT_EQ(*klv % 2, 1);
  auto chat = reader.On([](PeerConnection& pc) { return pc.OpenDataChannel(Channel("chat")); });
  ASSERT_TRUE(chat);
  EXPECT_EQ(*chat % 2, 0);
  // Each side hears of the other's channel, and of its own acknowledged.
  ASSERT_EQ(reader.channels.WaitFor(2).size(), 2u);
  ASSERT_EQ(publisher.channels.WaitFor(2).size(), 2u);
  ASSERT_TRUE(publisher.On([&](PeerConnection& pc) { return pc.Send(*klv, common::AsBytes("metadata"), true); }));
  ASSERT_TRUE(reader.On([&](PeerConnection& pc) { return pc.Send(*chat, common::AsBytes("hello"), false); }));
  EXPECT_EQ(reader.messages.WaitFor(1), (std::vector<std::string>{"metadata"}));
  EXPECT_EQ(publisher.messages.WaitFor(1), (std::vector<std::string>{"hello"}));

  // SRTP from any thread: the peer gets the plain packet.
  const common::Bytes packet = {0x80, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0x04, 0x57, 'v', 'p', '8'};
  ASSERT_TRUE(publisher.Unsafe().WriteRTP(packet));
  EXPECT_EQ(reader.rtp.WaitFor(1).at(0), packet);
  auto stats = reader.On([](PeerConnection& pc) { return pc.GetStats(); });
  EXPECT_GT(stats->BytesReceived, 0u);
  EXPECT_GT(stats->BytesSent, 0u);

  // A graceful close: the peer hears close_notify and closes too.
  publisher.Unsafe().Close();
  EXPECT_EQ(publisher.states.Now().back(), State::Closed);
  ASSERT_TRUE(reader.WaitState(State::Closed));
  EXPECT_EQ(ErrorOf(reader.On([](PeerConnection& pc) { return pc.OpenDataChannel(Channel("late")); })),
            "peer connection closed");
}

rivelka::rtp::Packet MediaPacket(uint8_t pt, uint16_t seq, uint32_t ts, std::string_view payload) {
  rivelka::rtp::Packet p;
  p.PayloadType = pt;  // the stack writes the negotiated one
  p.SequenceNumber = seq;
  p.Timestamp = ts;
  p.SSRC = 0x5555;  // and the track's SSRC
  p.Payload = common::SharedBytes::Copy(common::AsBytes(payload));
  return p;
}

// Local tracks written from a thread of the test arrive as remote tracks of
// the peer with the negotiated codec; every 7th datagram the reader gets is
// lost on the way, and its NACKs bring the packets back by RTX.
TEST_F(PeerConnectionTest, TracksCarryMediaAndLossesAreRepairedByRtx) {
  std::atomic<uint64_t> incoming_media{0};
  auto lossy = [&](common::ByteView d) {
    const bool rtcp = d.size() > 1 && d[1] >= 192 && d[1] <= 223;
    return !rtcp && ++incoming_media % 7 == 3;
  };
  PeerSide reader(runtime, net, incoming, false, lossy);
  PeerSide publisher(runtime, net, publish, true);
  Connect(reader, publisher);
  const uint32_t video_ssrc = *publisher.On([](PeerConnection& pc) { return pc.LocalSSRC(0); });
  EXPECT_EQ(video_ssrc, 1111u);

  // 200 video packets in units of 10, then 10 audio packets; the last units
  // show the gaps before them.
  std::thread writer([&] {
    for (uint16_t unit = 0; unit < 20; ++unit) {
      std::vector<rivelka::rtp::Packet> pkts;
      for (uint16_t i = 0; i < 10; ++i) {
        const uint16_t seq = static_cast<uint16_t>(65500 + unit * 10 + i);  // across the wrap
        pkts.push_back(MediaPacket(111, seq, unit * 3000u, "video " + std::to_string(seq)));
      }
      publisher.Unsafe().WriteTrackRTP(0, pkts);
    }
    std::vector<rivelka::rtp::Packet> audio;
    for (uint16_t i = 0; i < 10; ++i) audio.push_back(MediaPacket(0, i, i * 960u, "opus"));
    publisher.Unsafe().WriteTrackRTP(1, audio);
  });
  writer.join();

  auto events = reader.tracks.WaitFor(2);
  ASSERT_EQ(events.size(), 2u);
  const RemoteTrackEvent* video = nullptr;
  const RemoteTrackEvent* audio = nullptr;
  for (const auto& e : events) (e.Kind == jsep::MediaKind::Video ? video : audio) = &e;
  ASSERT_TRUE(video && audio);
  EXPECT_EQ(video->Codec.MimeType, "video/VP8");
  EXPECT_EQ(video->Track->Info().SSRC, video_ssrc);
  EXPECT_EQ(video->Track->Info().Mid, "0");
  EXPECT_EQ(video->Track->Info().PayloadType, video->Codec.PayloadType);
  EXPECT_EQ(audio->Codec.MimeType, "audio/opus");
  EXPECT_EQ(audio->Track->Info().SSRC, 2222u);

  // Every video packet arrives once, losses repaired; packets after them
  // keep coming, as from a live source, so that the last gaps show too.
  std::set<uint16_t> got;
  uint16_t tail = static_cast<uint16_t>(65500 + 200);
  rivelka::rtp::Packet pkt;
  ASSERT_TRUE(Eventually([&] {
    while (video->Track->TryReadRTP(pkt)) {
      EXPECT_EQ(common::AsString(pkt.Payload), "video " + std::to_string(pkt.SequenceNumber));
      if (static_cast<uint16_t>(pkt.SequenceNumber - 65500) < 200) {
        EXPECT_TRUE(got.insert(pkt.SequenceNumber).second) << pkt.SequenceNumber;
      }
    }
    if (got.size() == 200) return true;
    const auto next = MediaPacket(111, tail, 60000, "video " + std::to_string(tail));
    ++tail;
    publisher.Unsafe().WriteTrackRTP(0, std::span(&next, 1));
    return false;
  }));
  auto stats = reader.On([](PeerConnection& pc) { return pc.GetStats(); });
  EXPECT_GT(stats->DroppedIncoming, 0u);
  EXPECT_GT(stats->Receiver.NacksSent, 0u);
  EXPECT_GT(stats->RTCPPacketsSent, 0u);
  auto sent = publisher.On([](PeerConnection& pc) { return pc.GetStats(); });
  EXPECT_GT(sent->Sender.RtxSent, 0u);
  EXPECT_GT(sent->RTCPPacketsReceived, 0u);

  // A picture loss indication of the reader reaches the publisher's video track.
  const rivelka::rtcp::Packet pli = rivelka::rtcp::PictureLossIndication{0, video->Track->Info().SSRC};
  ASSERT_TRUE(reader.Unsafe().WriteRTCP(std::span(&pli, 1)));
  EXPECT_EQ(publisher.plis.WaitFor(1), (std::vector<size_t>{0}));
  // It is queued for the track's RTCP reader too, among reports and NACKs.
  bool pli_read = false;
  while (!pli_read) {
    auto p = publisher.Unsafe().ReadLocalTrackRTCP(0);
    ASSERT_TRUE(p);
    pli_read = std::holds_alternative<rivelka::rtcp::PictureLossIndication>(*p);
  }

  // Closing ends the remote tracks' reads, and the local tracks' RTCP reads.
  reader.Unsafe().Close();
  while (video->Track->TryReadRTP(pkt)) {
  }
  EXPECT_FALSE(video->Track->ReadRTP());
  publisher.Unsafe().Close();
  EXPECT_FALSE(publisher.Unsafe().ReadLocalTrackRTCP(0));
}

// What a peer sends to waste memory or time is dropped and counted while
// the tracks carry on: RTCP whose lengths lie, media and RTX of SSRCs that
// no stream has, and floods of NACKs.
TEST_F(PeerConnectionTest, GarbageFromThePeerIsCountedWhileTracksCarryOn) {
  PeerSide reader(runtime, net, incoming, false);
  PeerSide publisher(runtime, net, publish, true);
  Connect(reader, publisher);
  auto write_video = [&](uint16_t first) {
    std::vector<rivelka::rtp::Packet> pkts;
    for (uint16_t seq = first; seq < first + 10; ++seq) pkts.push_back(MediaPacket(0, seq, seq * 3000u, "v"));
    publisher.Unsafe().WriteTrackRTP(0, pkts);
  };
  std::set<uint16_t> got;
  auto read_until = [&](const RemoteTrackEvent& e, size_t count) {
    return Eventually([&] {
      rivelka::rtp::Packet pkt;
      while (e.Track->TryReadRTP(pkt)) got.insert(pkt.SequenceNumber);
      return got.size() >= count;
    });
  };
  write_video(1);
  const auto events = reader.tracks.WaitFor(1);
  ASSERT_EQ(events.size(), 1u);
  const auto& video = events[0];
  ASSERT_TRUE(read_until(video, 10));

  // The video section's retransmission payload type, from the reader's offer.
  const std::string offer = *reader.On([](PeerConnection& pc) { return pc.LocalDescription(); });
  const std::string apt = " apt=" + std::to_string(video.Codec.PayloadType) + "\r\n";
  const auto at = offer.find(apt);
  ASSERT_NE(at, std::string::npos);
  const auto fmtp = offer.rfind("a=fmtp:", at);
  const auto rtx_pt = static_cast<uint8_t>(std::stoi(offer.substr(fmtp + 7, at - fmtp - 7)));

  auto raw = [](uint8_t pt, uint32_t ssrc) {
    auto p = MediaPacket(pt, 7, 1, "xyz");
    p.SSRC = ssrc;
    return *p.Marshal();
  };
  // NACKs of a thousand packets, of a stream that was never sent, and of
  // the audio track, whose section negotiated no NACKs: it keeps no sent
  // packets, and is answered as a stream that is not there (not as packets
  // that are missing).
  std::vector<uint16_t> lost(1000);
  for (size_t i = 0; i < lost.size(); ++i) lost[i] = static_cast<uint16_t>(i + 1);
  const std::vector<rivelka::rtcp::Packet> nacks = {
      rivelka::rtcp::GenericNack{1, video.Track->Info().SSRC, rivelka::rtcp::GenericNack::PairsFor(lost)},
      rivelka::rtcp::GenericNack{1, 0xBAD3, rivelka::rtcp::GenericNack::PairsFor(std::span(lost).first(1))},
      rivelka::rtcp::GenericNack{1, 2222, rivelka::rtcp::GenericNack::PairsFor(std::span(lost).first(3))}};
  ASSERT_TRUE(reader.Unsafe().WriteRTCP(std::span(nacks)));
  // The ten packets sent are sent again on the RTX stream, which is known
  // from then on.
  ASSERT_TRUE(
      Eventually([&] { return publisher.On([](PeerConnection& pc) { return pc.GetStats(); })->Sender.RtxSent == 10; }));

  // A second stream in a section without simulcast, and a second RTX
  // stream (after the packets above; both leave on the same path).
  ASSERT_TRUE(publisher.Unsafe().WriteRTP(raw(video.Codec.PayloadType, 0xBAD1)));
  ASSERT_TRUE(publisher.Unsafe().WriteRTP(raw(rtx_pt, 0xBAD2)));
  // A receiver report whose length says more than there is.
  const common::Bytes lying = {0x81, 0xC9, 0x00, 0x09, 0, 0, 0, 1, 0, 0, 0, 0xA, 0, 1, 0, 0};
  ASSERT_TRUE(publisher.Unsafe().WriteRTCP(lying));
  // The track carries on.
  write_video(11);
  ASSERT_TRUE(read_until(video, 20));
  EXPECT_EQ(*got.rbegin(), 20);
  ASSERT_TRUE(Eventually([&] {
    const auto r = *reader.On([](PeerConnection& pc) { return pc.GetStats(); });
    const auto p = *publisher.On([](PeerConnection& pc) { return pc.GetStats(); });
    return r.Receiver.UnknownSSRC == 1 && r.Receiver.UnknownRtx == 1 && r.Receiver.BadRTCP == 1 &&
           p.Sender.NackDropped == 1000 - 256 && p.Sender.NackUnknownSSRC == 2;
  }));
  EXPECT_EQ(reader.tracks.Now().size(), 1u);
}

TEST_F(PeerConnectionTest, ICERestartKeepsTheConnection) {
  PeerSide reader(runtime, net, incoming, false);
  PeerSide publisher(runtime, net, publish, true);
  Connect(reader, publisher);
  ASSERT_EQ(reader.gathered.WaitFor(1).size(), 1u);
  ASSERT_EQ(publisher.gathered.WaitFor(1).size(), 1u);
  const auto before = reader.On([](PeerConnection& pc) { return pc.LocalDescription(); });
  const size_t reader_candidates = reader.candidates.Now().size();

  // The reader restarts: both sides take new credentials and gather again,
  // and the connection stays up.
  auto offer = reader.On([](PeerConnection& pc) { return pc.CreateOffer(true); });
  ASSERT_TRUE(offer);
  auto answer = publisher.On([&](PeerConnection& pc) { return pc.CreateAnswer(*offer); });
  ASSERT_TRUE(answer) << answer.error().Message();
  ASSERT_TRUE(reader.On([&](PeerConnection& pc) { return pc.SetAnswer(*answer); }));
  ASSERT_EQ(reader.gathered.WaitFor(2).size(), 2u);
  ASSERT_EQ(publisher.gathered.WaitFor(2).size(), 2u);
  EXPECT_GT(reader.candidates.Now().size(), reader_candidates);
  const auto after = reader.On([](PeerConnection& pc) { return pc.LocalDescription(); });
  auto ufrag = [](const std::string& sdp) { return sdp.substr(sdp.find("a=ice-ufrag:"), 30); };
  EXPECT_NE(ufrag(*before), ufrag(*after));
  EXPECT_EQ(reader.states.Now().back(), State::Connected);
  EXPECT_EQ(publisher.states.Now().back(), State::Connected);

  // Data still flows after the restart.
  size_t a = reader_candidates, b = 0;
  Trickle(reader, publisher, &a);
  Trickle(publisher, reader, &b);
  auto id = publisher.On([](PeerConnection& pc) { return pc.OpenDataChannel(Channel("after")); });
  ASSERT_TRUE(id);
  ASSERT_EQ(reader.channels.WaitFor(1).size(), 1u);
  ASSERT_TRUE(publisher.On([&](PeerConnection& pc) { return pc.Send(*id, common::AsBytes("still"), true); }));
  EXPECT_EQ(reader.messages.WaitFor(1), (std::vector<std::string>{"still"}));
}

TEST_F(PeerConnectionTest, RefusedDescriptionsLeaveTheConnectionAsItWas) {
  PeerSide publisher(runtime, net, publish, true);
  // A sender without a codec in common with the offer.
  jsep::CodecRegistry h264;
  ASSERT_TRUE(h264.RegisterCodec(jsep::MediaKind::Video,
                                 {"video/H264", 90000, 0, "packetization-mode=1;profile-level-id=42e01f", 96}));
  ASSERT_TRUE(h264.RegisterCodec(jsep::MediaKind::Audio, {"audio/opus", 48000, 2, "", 111}));
  PeerSide reader(runtime, net, h264, false);
  auto offer = reader.On([](PeerConnection& pc) { return pc.CreateOffer(false); });
  ASSERT_TRUE(offer);
  auto answer = publisher.On([&](PeerConnection& pc) { return pc.CreateAnswer(*offer); });
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().Is(jsep::ErrNoCommonCodec)) << answer.error().Message();
  // Hostile offers, each refused with its error, while another pair of
  // connections carries on.
  PeerSide a(runtime, net, incoming, false);
  PeerSide b(runtime, net, publish, true);
  Connect(a, b);
  PeerSide other(runtime, net, incoming, false);
  auto good = other.On([](PeerConnection& pc) { return pc.CreateOffer(false); });
  ASSERT_TRUE(good);
  auto replace_all = [](std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
    return text;
  };
  std::string candidates, rids, padding;
  for (int i = 0; i < 1200; ++i)
    candidates += "a=candidate:1 1 udp 1 127.0.0.1 " + std::to_string(i + 1) + " typ host\r\n";
  for (int i = 0; i < 2000; ++i) rids += "a=rid:r" + std::to_string(i) + " send\r\n";
  while (padding.size() < 128 * 1024) padding += "a=x-filler:" + std::string(100, 'p') + "\r\n";
  const std::string video_end = good->substr(0, good->find("m=audio"));
  const std::string after_video = good->substr(video_end.size());
  const struct {
    std::string offer, error;
  } hostile[] = {
      {replace_all(*good, "a=fingerprint:", "a=x-fingerprint:"), "offer has no fingerprint"},
      {replace_all(*good, "a=setup:actpass", "a=setup:holdconn"), "invalid setup \"holdconn\""},
      {video_end + candidates + after_video, "too many candidates (more than 64)"},
      {video_end + rids + after_video, "too many rids in media section \"0\" (more than 8)"},
      {*good + padding,
       "session description too large: " + std::to_string(good->size() + padding.size()) + " bytes (at most 65536)"},
  };
  for (const auto& h : hostile) {
    EXPECT_EQ(ErrorOf(publisher.On([&](PeerConnection& pc) { return pc.CreateAnswer(h.offer); })), h.error);
  }
  auto id = b.On([](PeerConnection& pc) { return pc.OpenDataChannel(Channel("still")); });
  ASSERT_TRUE(id);
  ASSERT_EQ(b.channels.WaitFor(1).size(), 1u);  // acknowledged
  ASSERT_TRUE(b.On([&](PeerConnection& pc) { return pc.Send(*id, common::AsBytes("up"), true); }));
  EXPECT_EQ(a.messages.WaitFor(1), (std::vector<std::string>{"up"}));
  EXPECT_EQ(ErrorOf(publisher.On([](PeerConnection& pc) { return pc.AddRemoteCandidate("candidate:1 1 udp"); })),
            "peer connection: no remote description");
  EXPECT_EQ(ErrorOf(publisher.On([](PeerConnection& pc) { return pc.SetAnswer("v=0"); })),
            "peer connection: no offer pending");
  // Nothing started: no candidate, no state change.
  EXPECT_TRUE(publisher.candidates.Now().empty());
  EXPECT_EQ(publisher.On([](PeerConnection& pc) { return pc.GetState(); }), State::New);
  // A second offer while one is pending is refused.
  EXPECT_EQ(ErrorOf(reader.On([](PeerConnection& pc) { return pc.CreateOffer(false); })),
            "peer connection: offer already pending");
}

}  // namespace
}  // namespace webrtclib::peer
