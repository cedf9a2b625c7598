// The receive step of set-up medias, fed packets as bytes and the time.
#include "rtsplib/media_receive.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/clock.hpp"
#include "rtsplib/format/g711.hpp"
#include "rtsplib/rtcp/packet.hpp"
#include "rtsplib/wrapped_srtp_context.hpp"

namespace rivelka::detail {
namespace {

using namespace std::chrono_literals;

const common::SteadyTime kT0{std::chrono::hours(1)};

std::shared_ptr<format::G711> PCMU() {
  auto f = std::make_shared<format::G711>();
  f->MULaw = true;
  f->SampleRate = 8000;
  f->ChannelCount = 1;
  return f;
}

// A format with a receiver (over a reliable transport: no reordering) or a
// sender.
class TestFormat final : public ReceiveFormat {
 public:
  TestFormat(uint32_t local_ssrc, bool receives) : ReceiveFormat(PCMU(), local_ssrc) {
    if (receives) {
      auto r = std::make_unique<rtpreceiver::Receiver>();
      r->ClockRate = 8000;
      r->LocalSSRC = local_ssrc;
      r->Period = 10s;
      EXPECT_TRUE(r->Initialize(kT0));
      SetReceiver(std::move(r));
    } else {
      auto s = std::make_unique<rtpsender::Sender>();
      s->ClockRate = 8000;
      s->Period = 10s;
      EXPECT_TRUE(s->Initialize());
      SetSender(std::move(s));
    }
  }
  // A packet this format sent.
  void Sent(const rtp::Packet& p) {
    std::lock_guard lock(mutex_);
    sender_->ProcessPacket(p, ntp::Time{}, true, kT0);
  }
};

class TestMedia final : public ReceiveMedia {
 public:
  explicit TestMedia(PeerReports r) { SetPeerReports(r); }
  void Add(TestFormat& f) { AddFormat(f.Format()->PayloadType(), &f); }

  std::vector<std::string> errors;
  uint64_t lost = 0;

 private:
  void OnDecodeError(const common::Error& e) override { errors.emplace_back(e.Message()); }
  void OnPacketsLost(uint64_t n) override { lost += n; }
};

common::Bytes RTP(uint32_t ssrc, uint16_t seq, uint8_t pt = 0, size_t payload = 160) {
  rtp::Packet p;
  p.PayloadType = pt;
  p.SequenceNumber = seq;
  p.Timestamp = seq * 160U;
  p.SSRC = ssrc;
  p.Payload = common::SharedBytes(common::Bytes(payload, 0xFF));
  return *p.Marshal();
}

common::Bytes Key() {
  common::Bytes k(SRTPKeyLength);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 7 + 1);
  return k;
}

TEST(MediaReceive, RTPReachesItsFormatInOrderOrIsCountedInError) {
  TestMedia m(ReceiveMedia::PeerReports::Sender);
  TestFormat f(7, true);
  m.Add(f);
  std::vector<uint16_t> got;
  f.OnPacketRTP = [&](const rtp::Packet& p) { got.push_back(p.SequenceNumber); };
  auto feed = [&](common::Bytes b) { return m.ReadRTPTCP(b, b.size(), kT0); };

  struct Case {
    std::string name;
    common::Bytes bytes;
    bool taken;
    std::string error;  // "" when it passed
  };
  common::Bytes padded = RTP(0x11, 1);
  padded[0] |= 0x20;    // padding flag,
  padded.back() = 200;  // more padding than payload
  const std::vector<Case> cases = {
      {"short header", common::Bytes{0x80, 0x00, 0x01}, false, "RTP header size insufficient: 3 < 12"},
      {"version 1", common::Bytes{0x40, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, false, "unsupported RTP version 1"},
      {"unknown payload type", RTP(0x11, 1, 8), false, "received RTP packet with unknown payload type: 8"},
      {"bad padding", padded, false, "buffer is too small"},
      {"first", RTP(0x11, 1), true, ""},
      {"next", RTP(0x11, 2), true, ""},
      // Plain media accept another SSRC; the first one stays the peer's.
      {"other SSRC", RTP(0x22, 3), true, ""},
      // A jump: the packets between count as lost.
      {"jump", RTP(0x11, 7), true, ""},
  };
  size_t errors = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feed(c.bytes), c.taken);
    if (c.error.empty()) {
      EXPECT_EQ(m.errors.size(), errors);
    } else {
      ASSERT_EQ(m.errors.size(), errors + 1);
      EXPECT_EQ(m.errors.back(), c.error);
      ++errors;
    }
  }
  EXPECT_EQ(got, (std::vector<uint16_t>{1, 2, 3, 7}));
  EXPECT_EQ(m.lost, 3U);
  EXPECT_EQ(f.RemoteSSRC(), std::optional<uint32_t>(0x11));
  const auto st = m.Stats();
  EXPECT_EQ(st.InboundRTPPacketsInError, 4U);
  EXPECT_EQ(st.Formats.at(f.Format()).InboundRTPPackets, 4U);
}

// The remote SSRC of a protected media is taken from the first packet that
// passes authentication: a forged packet that comes first neither pins its
// SSRC nor locks the real stream out; a later authentic packet of another
// SSRC is refused.
TEST(MediaReceive, SRTPRemoteSSRCPinnedAfterAuthentication) {
  TestMedia m(ReceiveMedia::PeerReports::Sender);
  TestFormat f(7, true);
  m.Add(f);
  m.SRTPIn = std::make_shared<WrappedSRTPContext>();
  m.SRTPIn->Key = Key();
  ASSERT_TRUE(m.SRTPIn->Initialize());
  WrappedSRTPContext peer;
  peer.Key = Key();
  ASSERT_TRUE(peer.Initialize());
  int received = 0;
  f.OnPacketRTP = [&](const rtp::Packet&) { ++received; };
  auto feed = [&](common::Bytes b) { return m.ReadRTPUDP(b, b.size(), kT0); };
  auto sealed = [&](uint32_t ssrc, uint16_t seq) {
    auto b = RTP(ssrc, seq);
    EXPECT_TRUE(peer.EncryptRTP(b));
    return b;
  };

  // Forged: plain, with a tag-sized tail that does not authenticate.
  auto forged = RTP(0xBAD, 1);
  forged.resize(forged.size() + SRTPOverhead, 0);
  EXPECT_FALSE(feed(forged));
  EXPECT_FALSE(f.RemoteSSRC().has_value());

  EXPECT_TRUE(feed(sealed(0xAAAA, 1)));
  EXPECT_EQ(f.RemoteSSRC(), std::optional<uint32_t>(0xAAAA));
  EXPECT_TRUE(feed(sealed(0xAAAA, 2)));
  EXPECT_FALSE(feed(sealed(0xCCCC, 3)));
  EXPECT_EQ(f.RemoteSSRC(), std::optional<uint32_t>(0xAAAA));
  EXPECT_EQ(received, 2);
  ASSERT_EQ(m.errors.size(), 2U);
  EXPECT_EQ(m.errors[1], "received packet with wrong SSRC 52428, expected 43690");
  EXPECT_EQ(m.Stats().InboundRTPPacketsInError, 2U);
}

// A datagram that fills the read buffer is too big; one byte less passes.
// Interleaved RTCP may be as large as the largest UDP payload.
TEST(MediaReceive, SizeLimitsByTransport) {
  TestMedia m(ReceiveMedia::PeerReports::Sender);
  TestFormat f(7, true);
  m.Add(f);
  const size_t header = 12;
  auto rtp_of = [&](size_t n) { return RTP(0x11, 1, 0, n - header); };
  // An RTCP application packet of n bytes.
  auto rtcp_of = [](size_t n) {
    common::Bytes b(n, 0);
    b[0] = 0x80;
    b[1] = 204;
    b[2] = static_cast<uint8_t>((n / 4 - 1) >> 8);
    b[3] = static_cast<uint8_t>(n / 4 - 1);
    return b;
  };
  struct Case {
    std::string name;
    std::function<bool(common::Bytes&)> read;
    common::Bytes bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"RTP over UDP, 1472", [&](common::Bytes& b) { return m.ReadRTPUDP(b, b.size(), kT0); }, rtp_of(1472), ""},
      {"RTP over UDP, 1473", [&](common::Bytes& b) { return m.ReadRTPUDP(b, b.size(), kT0); }, rtp_of(1473),
       "RTP packet is too big to be read with UDP"},
      {"RTCP over UDP, 1472", [&](common::Bytes& b) { return m.ReadRTCPUDP(b, b.size(), kT0); }, rtcp_of(1472), ""},
      {"RTCP over UDP, 1473", [&](common::Bytes& b) { return m.ReadRTCPUDP(b, b.size(), kT0); }, common::Bytes(1473, 0),
       "RTCP packet is too big to be read with UDP"},
      {"RTCP over TCP, 1472", [&](common::Bytes& b) { return m.ReadRTCPTCP(b, b.size(), kT0); }, rtcp_of(1472), ""},
      {"RTCP over TCP, 1476", [&](common::Bytes& b) { return m.ReadRTCPTCP(b, b.size(), kT0); }, rtcp_of(1476),
       "RTCP packet size (1476) is greater than maximum allowed (1472)"},
  };
  uint64_t bytes = 0;
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = m.errors.size();
    bytes += c.bytes.size();
    c.read(c.bytes);
    if (c.error.empty()) {
      EXPECT_EQ(m.errors.size(), before);
    } else {
      ASSERT_EQ(m.errors.size(), before + 1);
      EXPECT_EQ(m.errors.back(), c.error);
    }
  }
  const auto st = m.Stats();
  EXPECT_EQ(st.BytesReceived, bytes);  // refused packets count too
  EXPECT_EQ(st.RTCPPacketsReceived, 2U);
  EXPECT_EQ(st.RTCPPacketsInError, 2U);
  EXPECT_EQ(st.RTPPacketsInError, 1U);
}

// The peer's sender reports reach the receiving format of their SSRC once
// its first packet came (and give absolute times); its reception reports
// reach the sending format they name. Each media uses one kind only.
TEST(MediaReceive, RTCPReportsReachTheirFormat) {
  auto compound = [](const std::vector<rtcp::Packet>& pkts) {
    common::Bytes out;
    for (const auto& p : pkts) {
      auto b = rtcp::Marshal(p);
      EXPECT_TRUE(b);
      out.insert(out.end(), b->begin(), b->end());
    }
    return out;
  };
  rtcp::SenderReport sr;
  sr.SSRC = 0x11;
  sr.NTPTime = uint64_t{3900000000} << 32;
  sr.RTPTime = 160;
  rtcp::ReceiverReport rr;
  rr.SSRC = 0x99;
  rr.Reports.push_back(rtcp::ReceptionReport{.SSRC = 7, .TotalLost = 5});

  {
    SCOPED_TRACE("a media the peer sends");
    TestMedia m(ReceiveMedia::PeerReports::Sender);
    TestFormat f(7, true);
    m.Add(f);
    std::vector<rtcp::Packet> seen;
    m.OnPacketRTCP = [&](const rtcp::Packet& p) { seen.push_back(p); };
    auto report = compound({rtcp::Packet(sr), rtcp::Packet(rr)});
    EXPECT_FALSE(m.ReadRTCPTCP(report, report.size(), kT0));
    EXPECT_FALSE(f.PacketNTP(160).has_value());  // before the first packet
    auto pkt = RTP(0x11, 1);
    ASSERT_TRUE(m.ReadRTPTCP(pkt, pkt.size(), kT0));
    report = compound({rtcp::Packet(sr)});
    EXPECT_FALSE(m.ReadRTCPTCP(report, report.size(), kT0 + 1s));
    EXPECT_TRUE(f.PacketNTP(160).has_value());
    EXPECT_EQ(seen.size(), 3U);
    EXPECT_EQ(m.Stats().RTCPPacketsReceived, 3U);
  }
  {
    SCOPED_TRACE("a media the peer receives");
    TestMedia m(ReceiveMedia::PeerReports::Reception);
    TestFormat f(7, false);
    m.Add(f);
    rtp::Packet sent;
    sent.PayloadType = 0;
    sent.SSRC = 7;
    sent.Payload = common::SharedBytes(common::Bytes(160, 0xFF));
    f.Sent(sent);
    auto report = compound({rtcp::Packet(sr), rtcp::Packet(rr)});
    EXPECT_FALSE(m.ReadRTCPUDP(report, report.size(), kT0));
    EXPECT_EQ(m.Stats().Formats.at(f.Format()).OutboundRTPPacketsReportedLost, 5U);
  }
}

}  // namespace
}  // namespace rivelka::detail
