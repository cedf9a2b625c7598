/*
 * Turns live counters into the statistics records handed to callers. Records are built from the
 * bottom up: formats first, then medias that take over the table of formats, then the session or
 * stream that sums its medias. The functions keep no state and take tables by value, so a caller
 * can move one in. The repeated fields are plain copies, so they are filled after the fields they
 * mirror.
 */
#include "rtsplib/stats.hpp"

namespace rivelka {

namespace {

// The repeat fields of the RTP packet counters, the same in a format's entry
// and in a session's sums.
template <typename Record>
void FillPacketRepeats(Record& r) {
  // The records have no common base; the template only needs the field names to match. The packet
  // and the traffic counters are split because a media's entry has no RTP packet counts of its
  // own, while a session's sums go through both functions.
  r.RTPPacketsReceived = r.InboundRTPPackets;
  r.RTPPacketsSent = r.OutboundRTPPackets;
  r.RTPPacketsReportedLost = r.OutboundRTPPacketsReportedLost;
  r.RTPPacketsLost = r.InboundRTPPacketsLost;
  r.RTPPacketsJitter = r.InboundRTPPacketsJitter;
}

// The repeat fields of the byte, RTCP and error counters, the same in a
// media's entry and in a session's sums.
template <typename Record>
void FillTrafficRepeats(Record& r) {
  r.BytesReceived = r.InboundBytes;
  r.BytesSent = r.OutboundBytes;
  r.RTPPacketsInError = r.InboundRTPPacketsInError;
  r.RTCPPacketsReceived = r.InboundRTCPPackets;
  r.RTCPPacketsSent = r.OutboundRTCPPackets;
  r.RTCPPacketsInError = r.InboundRTCPPacketsInError;
}

}  // namespace

SessionStatsFormat SessionStatsFormatFrom(const std::optional<rtpreceiver::Stats>& in,
                                          const std::optional<rtpsender::Stats>& out, uint32_t local_ssrc,
                                          uint32_t remote_ssrc) {
  // Starts from zeros, which stay for a side without statistics. The SSRCs are set in either case.
  SessionStatsFormat f;
  if (in) {
    f.InboundRTPPackets = in->Received;
    f.InboundRTPPacketsLost = in->Lost;
    f.InboundRTPPacketsJitter = in->Jitter;
    f.InboundRTPPacketsLastSequenceNumber = in->LastSequenceNumber;
    f.InboundRTPPacketsLastRTP = in->LastRTP;
    // The receiver may have no absolute time yet; the zero time then stands for unknown.
    f.InboundRTPPacketsLastNTP = in->LastNTP.value_or(ntp::Time{});
  }
  if (out) {
    f.OutboundRTPPackets = out->Sent;
    f.OutboundRTPPacketsReportedLost = out->ReportedLost;
    f.OutboundRTPPacketsLastSequenceNumber = out->LastSequenceNumber;
    f.OutboundRTPPacketsLastRTP = out->LastRTP;
    f.OutboundRTPPacketsLastNTP = out->LastNTP;
  }
  f.LocalSSRC = local_ssrc;
  f.RemoteSSRC = remote_ssrc;

  // With statistics on both sides the inbound values win, even when their time is still unknown.
  // With none, the outbound fields copied here are still zero.
  if (in) {
    f.RTPPacketsLastSequenceNumber = f.InboundRTPPacketsLastSequenceNumber;
    f.RTPPacketsLastRTP = f.InboundRTPPacketsLastRTP;
    f.RTPPacketsLastNTP = f.InboundRTPPacketsLastNTP;
  } else {
    f.RTPPacketsLastSequenceNumber = f.OutboundRTPPacketsLastSequenceNumber;
    f.RTPPacketsLastRTP = f.OutboundRTPPacketsLastRTP;
    f.RTPPacketsLastNTP = f.OutboundRTPPacketsLastNTP;
  }
  FillPacketRepeats(f);
  return f;
}

SessionStatsMedia SessionStatsMediaFrom(const SessionStatsMediaCounters& c, SessionStatsFormats formats) {
  SessionStatsMedia m;
  m.InboundBytes = c.BytesReceived;
  m.InboundRTPPacketsInError = c.RTPPacketsInError;
  m.InboundRTCPPackets = c.RTCPPacketsReceived;
  m.InboundRTCPPacketsInError = c.RTCPPacketsInError;
  m.OutboundBytes = c.BytesSent;
  m.OutboundRTCPPackets = c.RTCPPacketsSent;
  m.Formats = std::move(formats);

  FillTrafficRepeats(m);
  return m;
}

SessionStats SessionStatsFromMedias(SessionStatsMedias medias) {
  SessionStats s;
  // Jitter is gathered across the formats of all medias and divided once. Two formats with 2 and 4
  // in one media and one with 9 in another give 15 / 3 = 5, whereas a mean of the medias' means
  // would give 6.
  double jitter_sum = 0;
  uint64_t format_count = 0;
  for (const auto& [media, m] : medias) {
    s.InboundBytes += m.InboundBytes;
    s.InboundRTPPacketsInError += m.InboundRTPPacketsInError;
    s.InboundRTCPPackets += m.InboundRTCPPackets;
    s.InboundRTCPPacketsInError += m.InboundRTCPPacketsInError;
    s.OutboundBytes += m.OutboundBytes;
    s.OutboundRTCPPackets += m.OutboundRTCPPackets;
    for (const auto& [format, f] : m.Formats) {
      s.InboundRTPPackets += f.InboundRTPPackets;
      s.InboundRTPPacketsLost += f.InboundRTPPacketsLost;
      s.OutboundRTPPackets += f.OutboundRTPPackets;
      s.OutboundRTPPacketsReportedLost += f.OutboundRTPPacketsReportedLost;
      jitter_sum += f.InboundRTPPacketsJitter;
      ++format_count;
    }
  }
  // Without formats the division would be 0 / 0, a NaN.
  s.InboundRTPPacketsJitter = format_count != 0 ? jitter_sum / static_cast<double>(format_count) : 0;
  // Moved only now, as the loop above reads the table.
  s.Medias = std::move(medias);

  FillTrafficRepeats(s);
  FillPacketRepeats(s);
  return s;
}

ConnStats ConnStatsFrom(uint64_t bytes_read, uint64_t bytes_written) {
  // Filled by position: read, written, then the same pair again. The fields share one type, so
  // reordering them in the struct would swap values without an error from the compiler.
  return ConnStats{bytes_read, bytes_written, bytes_read, bytes_written};
}

ServerStreamStatsFormat ServerStreamStatsFormatFrom(uint64_t outbound_rtp_packets, uint32_t local_ssrc) {
  // Also by position; the packet count is given twice, around the SSRC.
  return ServerStreamStatsFormat{outbound_rtp_packets, local_ssrc, outbound_rtp_packets};
}

ServerStreamStatsMedia ServerStreamStatsMediaFrom(
    uint64_t outbound_bytes, uint64_t outbound_rtcp_packets,
    std::map<std::shared_ptr<format::Format>, ServerStreamStatsFormat> formats) {
  ServerStreamStatsMedia m;
  m.OutboundBytes = outbound_bytes;
  m.OutboundRTCPPackets = outbound_rtcp_packets;
  m.Formats = std::move(formats);
  m.BytesSent = m.OutboundBytes;
  m.RTCPPacketsSent = m.OutboundRTCPPackets;
  return m;
}

ServerStreamStats ServerStreamStatsFromMedias(
    std::map<std::shared_ptr<description::Media>, ServerStreamStatsMedia> medias) {
  ServerStreamStats s;
  for (const auto& [media, m] : medias) {
    s.OutboundBytes += m.OutboundBytes;
    s.OutboundRTCPPackets += m.OutboundRTCPPackets;
    // A media's entry has no RTP packet count, so this sum has to go down to the formats, while
    // bytes and RTCP packets are added per media.
    for (const auto& [format, f] : m.Formats) s.OutboundRTPPackets += f.OutboundRTPPackets;
  }
  s.Medias = std::move(medias);
  s.BytesSent = s.OutboundBytes;
  s.RTPPacketsSent = s.OutboundRTPPackets;
  s.RTCPPacketsSent = s.OutboundRTCPPackets;
  return s;
}

}  // namespace rivelka
