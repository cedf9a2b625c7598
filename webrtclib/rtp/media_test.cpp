#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.hpp"
#include "rtsplib/rtcp/packet.hpp"
#include "rtsplib/srtp/context.hpp"
#include "webrtclib/rtp/media_receiver.hpp"
#include "webrtclib/rtp/media_sender.hpp"

namespace webrtclib::rtp {
namespace {

using namespace std::chrono_literals;
using common::testing::ErrorOf;
using rivelka::rtp::Packet;
namespace rtcp = rivelka::rtcp;
namespace srtp = rivelka::srtp;

constexpr uint32_t kVideoSSRC = 0x1111;
constexpr uint32_t kRtxSSRC = 0x2222;

std::unique_ptr<srtp::Context> Keys() {
  common::Bytes key(30);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 3);
  return std::move(*srtp::Context::New(key, {}));
}

// Keeps every datagram sent and how many calls sent them.
struct RecordingSink : PacketSink {
  std::vector<common::Bytes> datagrams;
  size_t calls = 0;
  void Send(std::span<const common::ByteView> d) override {
    ++calls;
    for (auto v : d) datagrams.emplace_back(v.begin(), v.end());
  }
};

// A packet as a packetiser makes it: its own SSRC and payload type.
Packet MediaPacket(uint16_t seq, size_t size = 100) {
  Packet p;
  p.PayloadType = 33;
  p.SequenceNumber = seq;
  p.Timestamp = 9000u * seq;
  p.SSRC = 0xDEAD;
  p.Marker = seq % 2 == 0;
  common::Bytes payload(size);
  for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(seq + i);
  p.Payload = common::SharedBytes(std::move(payload));
  return p;
}

// Unprotects a datagram the sender wrote and parses it.
Packet Open(srtp::Context& in, common::Bytes datagram) {
  auto n = in.UnprotectRTP(datagram);
  EXPECT_TRUE(n) << (n ? "" : n.error().Message());
  Packet p;
  EXPECT_TRUE(p.Unmarshal(common::ByteView(datagram.data(), n ? *n : 0)));
  return p;
}

struct SenderFixture {
  MediaSender tx;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::unique_ptr<srtp::Context> in = Keys();
  common::SteadyTime now{std::chrono::seconds(100)};

  explicit SenderFixture(bool rtx, SenderLimits limits = {}) : tx(limits) {
    tx.AddStream({.SSRC = kVideoSSRC,
                  .PayloadType = 96,
                  .Rtx = rtx,
                  .RtxSSRC = kRtxSSRC,
                  .RtxPayloadType = 97,
                  .RtxFirstSequenceNumber = 500});
    tx.SetSRTP(Keys());
    tx.SetSink(sink);
  }
  void Write(uint16_t first, size_t count) {
    std::vector<Packet> unit;
    for (size_t i = 0; i < count; ++i) unit.push_back(MediaPacket(static_cast<uint16_t>(first + i)));
    tx.WriteRTP(0, unit);
  }
  size_t Nack(std::vector<uint16_t> lost) {
    return tx.HandleNack(rtcp::GenericNack{9, kVideoSSRC, rtcp::GenericNack::PairsFor(lost)}, now);
  }
};

TEST(MediaSender, WritesTheStreamsPayloadTypeAndSSRCInOneSend) {
  SenderFixture f(false);
  f.Write(10, 14);
  EXPECT_EQ(f.sink->calls, 1u);
  ASSERT_EQ(f.sink->datagrams.size(), 14u);
  for (size_t i = 0; i < 14; ++i) {
    auto got = Open(*f.in, f.sink->datagrams[i]);
    auto want = MediaPacket(static_cast<uint16_t>(10 + i));
    want.PayloadType = 96;
    want.SSRC = kVideoSSRC;
    EXPECT_EQ(got, want) << i;
  }
  // More than a batch: one send per batch.
  f.Write(100, MediaSender::Batch + 1);
  EXPECT_EQ(f.sink->calls, 3u);
  EXPECT_EQ(f.tx.Stats().RTPPackets, 14u + MediaSender::Batch + 1);
}

TEST(MediaSender, NothingLeavesWithoutKeysOrPair) {
  MediaSender tx;
  const auto s = tx.AddStream({.SSRC = kVideoSSRC, .PayloadType = 96});
  const Packet p = MediaPacket(1);
  tx.WriteRTP(s, {&p, 1});
  tx.SetSRTP(Keys());
  tx.WriteRTP(s, {&p, 1});
  EXPECT_EQ(tx.Stats().NotReady, 2u);
  EXPECT_EQ(tx.Stats().RTPPackets, 0u);
}

// A stream added before the negotiation sends nothing until it is
// configured with what was negotiated, and nothing once it is inactive
// again; NACKs about it go unanswered then.
TEST(MediaSender, StreamsSendOnlyWhileActive) {
  SenderFixture f(false);
  f.tx.ConfigureStream(0, {.SSRC = kVideoSSRC, .PayloadType = 100, .Active = false});
  f.Write(1, 2);
  EXPECT_EQ(f.tx.Stats().NotReady, 2u);
  EXPECT_EQ(f.Nack({1}), 0u);
  EXPECT_EQ(f.tx.Stats().NackUnknownSSRC, 1u);
  f.tx.ConfigureStream(0, {.SSRC = kVideoSSRC, .PayloadType = 100});
  f.Write(3, 1);
  ASSERT_EQ(f.sink->datagrams.size(), 1u);
  EXPECT_EQ(Open(*f.in, f.sink->datagrams[0]).PayloadType, 100);
  EXPECT_EQ(f.Nack({3}), 1u);
}

// Packets written as they are share the streams' SRTP context and sink.
TEST(MediaSender, RawPacketsLeaveAsTheyAre) {
  SenderFixture f(false);
  auto p = MediaPacket(7);
  p.SSRC = 0x1234;
  const auto bytes = *p.Marshal();
  ASSERT_TRUE(f.tx.WriteRawRTP(bytes));
  ASSERT_EQ(f.sink->datagrams.size(), 1u);
  EXPECT_EQ(Open(*f.in, f.sink->datagrams[0]), p);
  // Two RTCP packets in one compound: a PLI and a BYE.
  const common::Bytes compound = {0x81, 0xCE, 0x00, 0x02, 0,    0,    0, 1, 0,    0,
                                  0x12, 0x34, 0x81, 0xCB, 0x00, 0x01, 0, 0, 0x12, 0x34};
  ASSERT_TRUE(f.tx.WriteRawRTCP(compound));
  EXPECT_EQ(f.tx.Stats().RTCPPackets, 2u);
  EXPECT_EQ(ErrorOf(f.tx.WriteRawRTP(common::Bytes(MediaSender::MaxPacketSize + 1))), "packet too large");
  MediaSender cold;
  EXPECT_EQ(ErrorOf(cold.WriteRawRTCP(compound)), "SRTP not ready");
}

TEST(MediaSender, NackIsAnsweredWithRtx) {
  SenderFixture f(true);
  f.Write(65534, 4);  // 65534, 65535, 0, 1
  f.sink->datagrams.clear();
  EXPECT_EQ(f.Nack({65535, 1}), 2u);
  ASSERT_EQ(f.sink->datagrams.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    auto rtx = Open(*f.in, f.sink->datagrams[i]);
    const uint16_t original = i == 0 ? 65535 : 1;
    EXPECT_EQ(rtx.SSRC, kRtxSSRC);
    EXPECT_EQ(rtx.PayloadType, 97);
    EXPECT_EQ(rtx.SequenceNumber, 500 + i);
    EXPECT_EQ(rtx.Timestamp, 9000u * original);
    ASSERT_GE(rtx.Payload.size(), 2u);
    EXPECT_EQ((rtx.Payload[0] << 8) | rtx.Payload[1], original);
    EXPECT_EQ(rtx.Payload.Slice(2), MediaPacket(original).Payload);
  }
  EXPECT_EQ(f.tx.Stats().RtxSent, 2u);
}

TEST(MediaSender, NackWithoutRtxSendsThePacketAgain) {
  SenderFixture f(false);
  f.Write(7, 3);
  const auto first = f.sink->datagrams[1];
  f.sink->datagrams.clear();
  EXPECT_EQ(f.Nack({8}), 1u);
  ASSERT_EQ(f.sink->datagrams.size(), 1u);
  EXPECT_EQ(f.sink->datagrams[0], first);  // the same packet gives the same bytes
  EXPECT_EQ(f.tx.Stats().Resent, 1u);
}

TEST(MediaSender, NackFloodsAreBoundedAndCounted) {
  SenderLimits limits;
  limits.MaxNackedPerMessage = 20;
  limits.MaxResends = 2;
  limits.MinResendInterval = 10ms;
  SenderFixture f(true, limits);
  f.Write(0, 30);
  // One NACK naming 30 packets: 20 are answered.
  std::vector<uint16_t> all;
  for (uint16_t i = 0; i < 30; ++i) all.push_back(i);
  EXPECT_EQ(f.Nack(all), 20u);
  EXPECT_EQ(f.tx.Stats().NackDropped, 10u);
  // Asked again at once: too soon.
  EXPECT_EQ(f.Nack({3}), 0u);
  f.now += 10ms;
  EXPECT_EQ(f.Nack({3}), 1u);
  f.now += 1s;
  EXPECT_EQ(f.Nack({3}), 0u);  // its resends are spent
  EXPECT_EQ(f.tx.Stats().NackDropped, 12u);
  // Never sent, and about a stream that does not exist.
  EXPECT_EQ(f.Nack({1000}), 0u);
  EXPECT_EQ(f.tx.Stats().NackMissing, 1u);
  EXPECT_EQ(f.tx.HandleNack(rtcp::GenericNack{9, 0x9999, {{1, 0}}}, f.now), 0u);
  EXPECT_EQ(f.tx.Stats().NackUnknownSSRC, 1u);
}

TEST(MediaSender, ResendsKeepToTheirByteBudget) {
  SenderLimits limits;
  // A quarter second holds 4 packets of 112 bytes (12 of header, 100 of payload).
  limits.MaxResendBytesPerSecond = 4 * 112 * 4;
  SenderFixture f(false, limits);
  f.Write(0, 20);
  std::vector<uint16_t> all;
  for (uint16_t i = 0; i < 20; ++i) all.push_back(i);
  EXPECT_EQ(f.Nack(all), 4u);
  EXPECT_EQ(f.tx.Stats().NackDropped, 16u);
  f.now += 125ms;  // half the bucket again
  EXPECT_EQ(f.Nack({10, 11, 12, 13}), 2u);
  f.now += 10s;  // full, not beyond
  EXPECT_EQ(f.Nack({14, 15, 16, 17, 18}), 4u);
}

// Two readers' threads write their streams while the connection's strand
// answers NACKs: every datagram leaves whole and protected once.
TEST(MediaSender, WritersAndNackAnswersShareTheLock) {
  MediaSender tx;
  const auto a = tx.AddStream({.SSRC = 0xA, .PayloadType = 96, .Rtx = true, .RtxSSRC = 0xAA, .RtxPayloadType = 97});
  const auto b = tx.AddStream({.SSRC = 0xB, .PayloadType = 111});
  auto sink = std::make_shared<RecordingSink>();
  tx.SetSRTP(Keys());
  tx.SetSink(sink);
  constexpr uint16_t kUnits = 100;
  constexpr uint16_t kPerUnit = 10;
  auto writer = [&](size_t stream) {
    for (uint16_t u = 0; u < kUnits; ++u) {
      std::vector<Packet> unit;
      for (uint16_t i = 0; i < kPerUnit; ++i) unit.push_back(MediaPacket(static_cast<uint16_t>(u * kPerUnit + i), 200));
      tx.WriteRTP(stream, unit);
    }
  };
  std::thread ta(writer, a);
  std::thread tb(writer, b);
  size_t answered = 0;
  common::SteadyTime now{};
  for (uint16_t seq = 0; seq < kUnits * kPerUnit; seq += 7) {
    now += 1s;
    answered += tx.HandleNack(rtcp::GenericNack{1, 0xA, {{seq, 0}}}, now);
  }
  ta.join();
  tb.join();

  const auto stats = tx.Stats();
  EXPECT_EQ(stats.RtxSent, answered);
  EXPECT_EQ(stats.NackMissing + answered, (kUnits * kPerUnit + 6u) / 7);
  ASSERT_EQ(sink->datagrams.size(), 2u * kUnits * kPerUnit + answered);
  EXPECT_EQ(stats.RTPPackets, sink->datagrams.size());
  auto in = Keys();
  std::map<uint32_t, size_t> per_ssrc;
  for (auto d : sink->datagrams) {
    auto p = Open(*in, d);
    ++per_ssrc[p.SSRC];
  }
  EXPECT_EQ(per_ssrc[0xA], kUnits * kPerUnit);
  EXPECT_EQ(per_ssrc[0xB], kUnits * kPerUnit);
  EXPECT_EQ(per_ssrc[0xAA], answered);
}

TEST(MediaSender, CacheKeepsReferencesToPayloads) {
  SentCache cache(4);
  const Packet p = MediaPacket(5);
  cache.Add(p, 96, kVideoSSRC);
  auto* sent = cache.Find(5);
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->Packet.Payload.data(), p.Payload.data());
  EXPECT_EQ(sent->Packet.PayloadType, 96);
  EXPECT_EQ(sent->Packet.SSRC, kVideoSSRC);
  EXPECT_EQ(sent->Resends, 0u);
  cache.MarkResent(5, common::SteadyTime(std::chrono::seconds(2)));
  EXPECT_EQ(cache.Find(5)->Resends, 1u);
  EXPECT_EQ(cache.Find(5)->LastResent, common::SteadyTime(std::chrono::seconds(2)));
  cache.Add(MediaPacket(9), 96, kVideoSSRC);  // the same slot
  EXPECT_EQ(cache.Find(5), nullptr);
  EXPECT_NE(cache.Find(9), nullptr);

  // Every header field comes back, CSRCs and extensions too, and a later
  // packet without them has none.
  Packet full = MediaPacket(6);
  full.Marker = true;
  full.CSRC = {7, 8};
  full.Extension = true;
  full.ExtensionProfile = 0xBEDE;
  full.Extensions = {{1, {0xAA}}};
  full.PaddingSize = 4;
  full.Padding = true;
  cache.Add(full, 97, kVideoSSRC);
  Packet want = full;
  want.PayloadType = 97;
  want.SSRC = kVideoSSRC;
  EXPECT_EQ(cache.Find(6)->Packet, want);
  cache.Add(MediaPacket(10), 96, kVideoSSRC);  // the same slot
  want = MediaPacket(10);
  want.PayloadType = 96;
  want.SSRC = kVideoSSRC;
  EXPECT_EQ(cache.Find(10)->Packet, want);
}

TEST(MediaSender, RTCPLeavesAsOneCompoundPacket) {
  SenderFixture f(false);
  const std::vector<rtcp::Packet> pkts = {rtcp::PictureLossIndication{1, 2}, rtcp::GenericNack{1, 2, {{5, 0}}}};
  ASSERT_TRUE(f.tx.WriteRTCP(pkts));
  ASSERT_EQ(f.sink->datagrams.size(), 1u);
  auto d = f.sink->datagrams[0];
  auto n = f.in->UnprotectRTCP(d);
  ASSERT_TRUE(n);
  auto back = rtcp::Unmarshal(common::ByteView(d.data(), *n));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, pkts);
  EXPECT_EQ(f.tx.Stats().RTCPPackets, 2u);
}

// The RTP header extensions of a browser's simulcast video: the ids of its
// offer.
constexpr ExtensionIDs kExt{.Mid = 1, .Rid = 2, .RepairedRid = 3, .TransportCC = 4};

Packet WithExtensions(Packet p, std::vector<std::pair<uint8_t, std::string>> ext) {
  p.Extension = true;
  p.ExtensionProfile = rivelka::rtp::ExtensionProfileOneByte;
  for (auto& [id, v] : ext) p.Extensions.push_back({id, common::Bytes(v.begin(), v.end())});
  return p;
}

common::Bytes Protect(srtp::Context& out, const Packet& p) {
  common::Bytes b(p.MarshalSize() + srtp::MaxRTPTrailer);
  auto n = p.MarshalTo(b);
  auto m = out.ProtectRTP(b, *n);
  EXPECT_TRUE(m) << "each packet of a test is protected once";
  b.resize(m ? *m : 0);
  return b;
}

struct ReceiverFixture {
  MediaReceiver rx;
  std::unique_ptr<srtp::Context> out = Keys();
  std::vector<std::shared_ptr<RemoteTrack>> tracks;
  common::SteadyTime now{std::chrono::seconds(100)};

  explicit ReceiverFixture(std::vector<ReceiveSection> sections, ReceiverLimits limits = {})
      : rx(std::move(sections), kExt, 0x5555, limits) {
    rx.OnTrack = [this](const std::shared_ptr<RemoteTrack>& t) { tracks.push_back(t); };
    rx.SetSRTP(Keys());
  }
  void Receive(const Packet& p) {
    auto b = Protect(*out, p);
    rx.ReceiveRTP(b, now);
  }
  std::vector<uint16_t> Read(RemoteTrack& t) {
    std::vector<uint16_t> seqs;
    Packet p;
    while (t.TryReadRTP(p)) seqs.push_back(p.SequenceNumber);
    return seqs;
  }
};

ReceiveSection Video(std::vector<std::string> rids = {}) {
  return ReceiveSection{.Mid = "0", .Rids = std::move(rids), .PayloadTypes = {96}, .Rtx = {{97, 96}}, .Nack = true};
}

Packet Sent(uint32_t ssrc, uint16_t seq, uint8_t pt = 96) {
  auto p = MediaPacket(seq);
  p.SSRC = ssrc;
  p.PayloadType = pt;
  return p;
}

TEST(MediaReceiver, SimulcastStreamsAreToldApartByMidAndRid) {
  ReceiverFixture f({Video({"h", "m", "l"})});
  const std::vector<std::pair<uint32_t, std::string>> streams = {{0xA, "l"}, {0xB, "h"}, {0xC, "m"}};
  for (auto& [ssrc, rid] : streams) f.Receive(WithExtensions(Sent(ssrc, 1), {{1, "0"}, {2, rid}}));
  // Later packets carry no extension: the SSRC is known.
  for (auto& [ssrc, rid] : streams) f.Receive(Sent(ssrc, 2));
  ASSERT_EQ(f.tracks.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(f.tracks[i]->Info().Rid, streams[i].second);
    EXPECT_EQ(f.tracks[i]->Info().SSRC, streams[i].first);
    EXPECT_EQ(f.tracks[i]->Info().Mid, "0");
    EXPECT_EQ(f.Read(*f.tracks[i]), (std::vector<uint16_t>{1, 2}));
  }
  // A rid that the section does not list makes no track.
  f.Receive(WithExtensions(Sent(0xD, 1), {{1, "0"}, {2, "x"}}));
  EXPECT_EQ(f.tracks.size(), 3u);
  EXPECT_EQ(f.rx.Stats().UnknownSSRC, 1u);
}

TEST(MediaReceiver, SignalledSSRCNeedsNoExtension) {
  auto audio = ReceiveSection{.Mid = "1", .SSRCs = {0x77}, .PayloadTypes = {111}};
  ReceiverFixture f({Video(), audio});
  f.Receive(Sent(0x77, 5, 111));
  ASSERT_EQ(f.tracks.size(), 1u);
  EXPECT_EQ(f.tracks[0]->Info().Mid, "1");
  EXPECT_EQ(f.tracks[0]->Info().Section, 1u);
}

// With every 5th packet lost: NACKs name the gaps, RTX repairs them (found
// through the repaired rid), and the track hands on every number once.
TEST(MediaReceiver, RtxRepairsWhatNacksAskFor) {
  ReceiverFixture f({Video({"h"})});
  for (uint16_t seq = 1; seq <= 20; ++seq) {
    if (seq % 5 == 0) continue;
    f.Receive(WithExtensions(Sent(0xA, seq), {{1, "0"}, {2, "h"}}));
  }
  auto fb = f.rx.Feedback(f.now);
  ASSERT_EQ(fb.size(), 1u);
  const auto& nack = std::get<rtcp::GenericNack>(fb[0]);
  EXPECT_EQ(nack.SenderSSRC, 0x5555u);
  EXPECT_EQ(nack.MediaSSRC, 0xAu);
  std::vector<uint16_t> asked;
  nack.ForEachLost([&](uint16_t s) { asked.push_back(s); });
  EXPECT_EQ(asked, (std::vector<uint16_t>{5, 10, 15}));

  // The sender answers with RTX, as MediaSender writes it.
  MediaSender tx;
  tx.AddStream({.SSRC = 0xA, .PayloadType = 96, .Rtx = true, .RtxSSRC = 0xB, .RtxPayloadType = 97});
  auto sink = std::make_shared<RecordingSink>();
  tx.SetSRTP(Keys());
  tx.SetSink(sink);
  std::vector<Packet> originals;
  for (uint16_t seq = 1; seq <= 20; ++seq) originals.push_back(WithExtensions(Sent(0xA, seq), {{3, "h"}}));
  tx.WriteRTP(0, originals);
  sink->datagrams.clear();
  EXPECT_EQ(tx.HandleNack(nack, f.now), 3u);
  // The receiver has the same keys as this sender's: a receiver context of
  // its own takes the datagrams.
  f.rx.SetSRTP(Keys());
  for (auto d : sink->datagrams) f.rx.ReceiveRTP(d, f.now);
  // A duplicate of a repaired packet is dropped.
  f.rx.SetSRTP(Keys());
  auto again = sink->datagrams[0];
  f.rx.ReceiveRTP(again, f.now);

  ASSERT_EQ(f.tracks.size(), 1u);
  std::vector<uint16_t> want;
  for (uint16_t seq = 1; seq <= 20; ++seq) {
    if (seq % 5 != 0) want.push_back(seq);
  }
  want.insert(want.end(), {5, 10, 15});
  std::vector<uint16_t> got;
  Packet p;
  while (f.tracks[0]->TryReadRTP(p)) {
    got.push_back(p.SequenceNumber);
    EXPECT_EQ(p.SSRC, 0xAu);
    EXPECT_EQ(p.PayloadType, 96);
    EXPECT_EQ(p.Payload, MediaPacket(p.SequenceNumber).Payload);
  }
  EXPECT_EQ(got, want);
  const auto stats = f.rx.TrackStats(0xA);
  EXPECT_EQ(stats->Repaired, 3u);
  EXPECT_EQ(stats->Duplicates, 1u);
  // Nothing is missing any more: no NACK follows.
  f.now += 1s;
  for (const auto& pkt : f.rx.Feedback(f.now)) EXPECT_FALSE(std::holds_alternative<rtcp::GenericNack>(pkt));
}

TEST(MediaReceiver, GarbageIsDroppedAndCountedWhileTracksCarryOn) {
  ReceiverFixture f({Video({"h", "l"})});
  f.Receive(WithExtensions(Sent(0xA, 1), {{1, "0"}, {2, "h"}}));

  // SRTP that fails its check.
  auto bad = Protect(*f.out, Sent(0xA, 2));
  bad[20] ^= 1;
  f.rx.ReceiveRTP(bad, f.now);
  // RTX for a stream that does not exist (rid "l" has sent nothing).
  f.Receive(WithExtensions(Sent(0xE, 1, 97), {{1, "0"}, {3, "l"}}));
  // RTX without a MID or repaired rid: its payload type names the section,
  // which has no stream without a rid.
  f.Receive(Sent(0xF, 1, 97));
  // A bandwidth probe on an RTX stream not yet seen: padding only.
  auto probe = WithExtensions(Sent(0x11, 1, 97), {{1, "0"}, {3, "l"}});
  probe.Payload = {};
  probe.Padding = true;
  probe.PaddingSize = 200;
  f.Receive(probe);
  // An SSRC no section claims.
  f.Receive(WithExtensions(Sent(0x10, 1), {{1, "9"}}));
  // RTCP whose length lies.
  const common::Bytes lying = {0x81, 0xCD, 0x00, 0x09, 0, 0, 0, 1, 0, 0, 0, 0xA, 0, 1, 0, 0};
  f.rx.ReceivePlainRTCP(lying, f.now);
  // An RTP packet cut short.
  f.rx.ReceivePlainRTP(common::Bytes{0x80, 0x60, 0x00}, f.now);

  f.Receive(Sent(0xA, 3));
  // Padding on the stream itself is handed on: its number is no loss.
  auto padding = Sent(0xA, 4);
  padding.Payload = {};
  padding.Padding = true;
  padding.PaddingSize = 100;
  f.Receive(padding);
  const auto& s = f.rx.Stats();
  EXPECT_EQ(s.BadSRTP, 1u);
  EXPECT_EQ(s.UnknownRtx, 2u);
  EXPECT_EQ(s.UnknownSSRC, 1u);
  EXPECT_EQ(s.BadRTCP, 1u);
  EXPECT_EQ(s.BadRTP, 1u);
  EXPECT_EQ(s.Padding, 2u);
  ASSERT_EQ(f.tracks.size(), 1u);
  EXPECT_EQ(f.Read(*f.tracks[0]), (std::vector<uint16_t>{1, 3, 4}));
}

// Many losses: NACKs of at most MaxNackPairs pairs, grouped with the
// transport-wide feedback into compound packets that fit a datagram.
TEST(MediaReceiver, LargeFeedbackIsSplitToFitDatagrams) {
  ReceiverLimits limits;
  limits.Nack.MaxMissing = 4096;
  ReceiverFixture f({Video()}, limits);
  size_t lost = 0;
  for (uint16_t seq = 1; seq <= 2000; ++seq) {
    if (seq % 20 == 10) {
      ++lost;
      continue;
    }
    auto p = Sent(0xA, seq);
    f.Receive(WithExtensions(p, {{4, std::string{static_cast<char>(seq >> 8), static_cast<char>(seq)}}}));
    f.now += 1ms;
  }
  auto fb = f.rx.Feedback(f.now);
  size_t nacked = 0;
  size_t nacks = 0;
  size_t feedbacks = 0;
  for (const auto& p : fb) {
    if (const auto* n = std::get_if<rtcp::GenericNack>(&p)) {
      ++nacks;
      EXPECT_LE(n->Nacks.size(), MaxNackPairs);
      n->ForEachLost([&](uint16_t) { ++nacked; });
    } else {
      ++feedbacks;
    }
  }
  EXPECT_EQ(nacked, lost);
  EXPECT_EQ(nacks, 2u);
  EXPECT_EQ(feedbacks, 5u);  // 2000 numbers, 400 per feedback
  size_t grouped = 0;
  for (const auto& compound : GroupCompounds(fb)) {
    grouped += compound.size();
    auto bytes = rtcp::Marshal(compound);
    ASSERT_TRUE(bytes);
    EXPECT_LE(bytes->size(), MaxFeedbackCompound);
  }
  EXPECT_EQ(grouped, fb.size());
}

TEST(MediaReceiver, TracksAndQueuesAreBounded) {
  ReceiverLimits limits;
  limits.QueueSize = 4;
  limits.MaxTracks = 2;
  ReceiverFixture f({Video({"a", "b", "c"})}, limits);
  for (uint16_t seq = 1; seq <= 6; ++seq) f.Receive(WithExtensions(Sent(0xA, seq), {{1, "0"}, {2, "a"}}));
  f.Receive(WithExtensions(Sent(0xB, 1), {{1, "0"}, {2, "b"}}));
  f.Receive(WithExtensions(Sent(0xC, 1), {{1, "0"}, {2, "c"}}));
  EXPECT_EQ(f.tracks.size(), 2u);
  EXPECT_EQ(f.rx.Stats().TooManyTracks, 1u);
  EXPECT_EQ(f.rx.TrackStats(0xA)->QueueFull, 2u);
  EXPECT_EQ(f.Read(*f.tracks[0]), (std::vector<uint16_t>{1, 2, 3, 4}));
}

TEST(MediaReceiver, RTCPGoesToTheStreamItConcerns) {
  ReceiverFixture f({Video()});
  std::vector<std::pair<uint32_t, size_t>> to_sender;
  f.rx.OnSenderRTCP = [&](uint32_t ssrc, const rtcp::Packet& p) { to_sender.emplace_back(ssrc, p.index()); };
  f.Receive(Sent(0xA, 1));
  rtcp::SenderReport sr;
  sr.SSRC = 0xA;
  sr.Reports.push_back({.SSRC = 0x1111});
  const std::vector<rtcp::Packet> in = {
      sr, rtcp::PictureLossIndication{0xA, 0x1111}, rtcp::GenericNack{0xA, 0x1111, {{4, 0}}},
      rtcp::TransportWideFeedback::Build(0xA, 0x1111, 0, 0, 0, std::vector<std::optional<int16_t>>{int16_t{1}})};
  auto bytes = rtcp::Marshal(in);
  ASSERT_TRUE(bytes);
  f.rx.ReceivePlainRTCP(*bytes, f.now);
  rtcp::Packet got;
  ASSERT_TRUE(f.tracks[0]->TryReadRTCP(got));
  EXPECT_EQ(got, in[0]);
  EXPECT_EQ(to_sender, (std::vector<std::pair<uint32_t, size_t>>{
                           {0x1111, in[0].index()}, {0x1111, in[1].index()}, {0x1111, in[2].index()}}));
  EXPECT_EQ(f.rx.Stats().RTCPPackets, 4u);
}

}  // namespace
}  // namespace webrtclib::rtp
