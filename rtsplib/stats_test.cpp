#include "rtsplib/stats.hpp"

#include <gtest/gtest.h>

#include "rtsplib/description/media.hpp"
#include "rtsplib/format/g711.hpp"

namespace rivelka {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<format::Format> NewFormat() { return std::make_shared<format::G711>(); }

// The repeats of the RTP packet counters, in formats and sessions.
template <typename Record>
void ExpectPacketRepeats(const Record& r) {
  EXPECT_EQ(r.RTPPacketsReceived, r.InboundRTPPackets);
  EXPECT_EQ(r.RTPPacketsSent, r.OutboundRTPPackets);
  EXPECT_EQ(r.RTPPacketsReportedLost, r.OutboundRTPPacketsReportedLost);
  EXPECT_EQ(r.RTPPacketsLost, r.InboundRTPPacketsLost);
  EXPECT_EQ(r.RTPPacketsJitter, r.InboundRTPPacketsJitter);
}

// The repeats of the byte, RTCP and error counters, in medias and sessions.
template <typename Record>
void ExpectTrafficRepeats(const Record& r) {
  EXPECT_EQ(r.BytesReceived, r.InboundBytes);
  EXPECT_EQ(r.BytesSent, r.OutboundBytes);
  EXPECT_EQ(r.RTPPacketsInError, r.InboundRTPPacketsInError);
  EXPECT_EQ(r.RTCPPacketsReceived, r.InboundRTCPPackets);
  EXPECT_EQ(r.RTCPPacketsSent, r.OutboundRTCPPackets);
  EXPECT_EQ(r.RTCPPacketsInError, r.InboundRTCPPacketsInError);
}

void ExpectRepeats(const SessionStatsFormat& f) { ExpectPacketRepeats(f); }

void ExpectRepeats(const SessionStats& s) {
  ExpectPacketRepeats(s);
  ExpectTrafficRepeats(s);
  for (const auto& [media, m] : s.Medias) {
    ExpectTrafficRepeats(m);
    for (const auto& [format, f] : m.Formats) ExpectRepeats(f);
  }
}

TEST(SessionStats, Empty) {
  const SessionStats s = SessionStatsFromMedias({});
  EXPECT_EQ(s.InboundBytes, 0u);
  EXPECT_EQ(s.OutboundRTPPackets, 0u);
  EXPECT_EQ(s.InboundRTPPacketsJitter, 0);
  EXPECT_TRUE(s.Medias.empty());
  ExpectRepeats(s);
}

TEST(SessionStats, FormatSides) {
  const ntp::Time sent_at = ntp::Time{} + 1000h;
  const ntp::Time received_at = ntp::Time{} + 2000h;
  const rtpsender::Stats out{7, 100, 9000, sent_at, 2, 7};
  rtpreceiver::Stats in;
  in.Received = 5;
  in.Lost = 1;
  in.Jitter = 4.0;
  in.LastSequenceNumber = 200;
  in.LastRTP = 18000;
  in.LastNTP = received_at;
  in.RemoteSSRC = 0xabc;

  // Only sending: the outbound values stand in the repeat fields.
  const auto sending = SessionStatsFormatFrom(std::nullopt, out, 0x123, 0);
  EXPECT_EQ(sending.OutboundRTPPackets, 7u);
  EXPECT_EQ(sending.OutboundRTPPacketsReportedLost, 2u);
  EXPECT_EQ(sending.RTPPacketsLastSequenceNumber, 100);
  EXPECT_EQ(sending.RTPPacketsLastRTP, 9000u);
  EXPECT_EQ(sending.RTPPacketsLastNTP, sent_at);
  EXPECT_EQ(sending.InboundRTPPackets, 0u);
  EXPECT_EQ(sending.LocalSSRC, 0x123u);
  EXPECT_EQ(sending.RemoteSSRC, 0u);
  ExpectRepeats(sending);

  // Once it also receives, the inbound values take their place.
  const auto both = SessionStatsFormatFrom(in, out, 0x123, 0xabc);
  EXPECT_EQ(both.RTPPacketsLastSequenceNumber, 200);
  EXPECT_EQ(both.RTPPacketsLastRTP, 18000u);
  EXPECT_EQ(both.RTPPacketsLastNTP, received_at);
  EXPECT_EQ(both.RemoteSSRC, 0xabcu);
  ExpectRepeats(both);

  // Without a sender report the inbound time is zero.
  in.LastNTP.reset();
  EXPECT_EQ(SessionStatsFormatFrom(in, std::nullopt, 1, 2).InboundRTPPacketsLastNTP, ntp::Time{});
  EXPECT_EQ(SessionStatsFormatFrom(std::nullopt, std::nullopt, 1, 0).RTPPacketsLastNTP, ntp::Time{});
}

TEST(SessionStats, Sums) {
  rtpreceiver::Stats in;
  in.Received = 10;
  in.Lost = 3;
  in.Jitter = 4.0;
  const rtpsender::Stats out{6, 0, 0, {}, 1, 6};

  auto video = std::make_shared<description::Media>();
  auto audio = std::make_shared<description::Media>();
  const auto f1 = NewFormat();
  const auto f2 = NewFormat();
  const auto f3 = NewFormat();
  SessionStatsMedias medias;
  medias[video] = SessionStatsMediaFrom({1000, 2, 3, 1, 500, 4},
                                        {{f1, SessionStatsFormatFrom(in, std::nullopt, 1, 9)},
                                         {f2, SessionStatsFormatFrom(std::nullopt, out, 2, 0)}});
  medias[audio] = SessionStatsMediaFrom({10, 0, 1, 0, 20, 1}, {{f3, SessionStatsFormatFrom(std::nullopt, out, 3, 0)}});

  const SessionStats s = SessionStatsFromMedias(medias);
  EXPECT_EQ(s.InboundBytes, 1010u);
  EXPECT_EQ(s.OutboundBytes, 520u);
  EXPECT_EQ(s.InboundRTPPackets, 10u);
  EXPECT_EQ(s.InboundRTPPacketsLost, 3u);
  EXPECT_EQ(s.InboundRTPPacketsInError, 2u);
  EXPECT_EQ(s.InboundRTCPPackets, 4u);
  EXPECT_EQ(s.InboundRTCPPacketsInError, 1u);
  EXPECT_EQ(s.OutboundRTPPackets, 12u);
  EXPECT_EQ(s.OutboundRTPPacketsReportedLost, 2u);
  EXPECT_EQ(s.OutboundRTCPPackets, 5u);
  // Three formats, one receiving with jitter 4: the mean counts all three.
  EXPECT_DOUBLE_EQ(s.InboundRTPPacketsJitter, 4.0 / 3);
  EXPECT_EQ(s.Medias.size(), 2u);
  EXPECT_EQ(s.Medias.at(video).Formats.size(), 2u);
  ExpectRepeats(s);

  // Two formats, one receiving with jitter 4 and one only sending: 2.
  SessionStatsMedias two;
  two[video] = SessionStatsMediaFrom({}, {{f1, SessionStatsFormatFrom(in, std::nullopt, 1, 9)},
                                          {f2, SessionStatsFormatFrom(std::nullopt, out, 2, 0)}});
  EXPECT_DOUBLE_EQ(SessionStatsFromMedias(two).InboundRTPPacketsJitter, 2.0);
}

TEST(ServerStreamStats, Sums) {
  auto video = std::make_shared<description::Media>();
  const auto f1 = NewFormat();
  const auto f2 = NewFormat();
  const auto s = ServerStreamStatsFromMedias(
      {{video, ServerStreamStatsMediaFrom(3000, 4, {{f1, ServerStreamStatsFormatFrom(20, 7)},
                                                    {f2, ServerStreamStatsFormatFrom(5, 8)}})}});
  EXPECT_EQ(s.OutboundBytes, 3000u);
  EXPECT_EQ(s.OutboundRTPPackets, 25u);
  EXPECT_EQ(s.OutboundRTCPPackets, 4u);
  EXPECT_EQ(s.BytesSent, s.OutboundBytes);
  EXPECT_EQ(s.RTPPacketsSent, s.OutboundRTPPackets);
  EXPECT_EQ(s.RTCPPacketsSent, s.OutboundRTCPPackets);
  const auto& m = s.Medias.at(video);
  EXPECT_EQ(m.BytesSent, 3000u);
  EXPECT_EQ(m.RTCPPacketsSent, 4u);
  EXPECT_EQ(m.Formats.at(f1).RTPPacketsSent, 20u);
  EXPECT_EQ(m.Formats.at(f2).LocalSSRC, 8u);

  const ConnStats c = ConnStatsFrom(10, 20);
  EXPECT_EQ(c.BytesReceived, 10u);
  EXPECT_EQ(c.BytesSent, 20u);
}

}  // namespace
}  // namespace rivelka
