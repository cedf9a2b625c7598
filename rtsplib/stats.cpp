#include "rtsplib/stats.hpp"

namespace rivelka {

SessionStatsFormat SessionStatsFormatFrom(const std::optional<rtpreceiver::Stats>& in,
                                          const std::optional<rtpsender::Stats>& out, uint32_t local_ssrc,
                                          uint32_t remote_ssrc) {
  SessionStatsFormat f;
  if (in) {
    f.InboundRTPPackets = in->Received;
    f.InboundRTPPacketsLost = in->Lost;
    f.InboundRTPPacketsJitter = in->Jitter;
    f.InboundRTPPacketsLastSequenceNumber = in->LastSequenceNumber;
    f.InboundRTPPacketsLastRTP = in->LastRTP;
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

  if (in) {
    f.RTPPacketsLastSequenceNumber = f.InboundRTPPacketsLastSequenceNumber;
    f.RTPPacketsLastRTP = f.InboundRTPPacketsLastRTP;
    f.RTPPacketsLastNTP = f.InboundRTPPacketsLastNTP;
  } else {
    f.RTPPacketsLastSequenceNumber = f.OutboundRTPPacketsLastSequenceNumber;
    f.RTPPacketsLastRTP = f.OutboundRTPPacketsLastRTP;
    f.RTPPacketsLastNTP = f.OutboundRTPPacketsLastNTP;
  }
  f.RTPPacketsReceived = f.InboundRTPPackets;
  f.RTPPacketsSent = f.OutboundRTPPackets;
  f.RTPPacketsReportedLost = f.OutboundRTPPacketsReportedLost;
  f.RTPPacketsLost = f.InboundRTPPacketsLost;
  f.RTPPacketsJitter = f.InboundRTPPacketsJitter;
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

  m.BytesReceived = m.InboundBytes;
  m.BytesSent = m.OutboundBytes;
  m.RTPPacketsInError = m.InboundRTPPacketsInError;
  m.RTCPPacketsReceived = m.InboundRTCPPackets;
  m.RTCPPacketsSent = m.OutboundRTCPPackets;
  m.RTCPPacketsInError = m.InboundRTCPPacketsInError;
  return m;
}

SessionStats SessionStatsFromMedias(SessionStatsMedias medias) {
  SessionStats s;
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
  s.InboundRTPPacketsJitter = format_count != 0 ? jitter_sum / static_cast<double>(format_count) : 0;
  s.Medias = std::move(medias);

  s.BytesReceived = s.InboundBytes;
  s.BytesSent = s.OutboundBytes;
  s.RTPPacketsReceived = s.InboundRTPPackets;
  s.RTPPacketsSent = s.OutboundRTPPackets;
  s.RTPPacketsReportedLost = s.OutboundRTPPacketsReportedLost;
  s.RTPPacketsLost = s.InboundRTPPacketsLost;
  s.RTPPacketsInError = s.InboundRTPPacketsInError;
  s.RTPPacketsJitter = s.InboundRTPPacketsJitter;
  s.RTCPPacketsReceived = s.InboundRTCPPackets;
  s.RTCPPacketsSent = s.OutboundRTCPPackets;
  s.RTCPPacketsInError = s.InboundRTCPPacketsInError;
  return s;
}

ConnStats ConnStatsFrom(uint64_t bytes_read, uint64_t bytes_written) {
  return ConnStats{bytes_read, bytes_written, bytes_read, bytes_written};
}

ServerStreamStatsFormat ServerStreamStatsFormatFrom(uint64_t outbound_rtp_packets, uint32_t local_ssrc) {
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
    for (const auto& [format, f] : m.Formats) s.OutboundRTPPackets += f.OutboundRTPPackets;
  }
  s.Medias = std::move(medias);
  s.BytesSent = s.OutboundBytes;
  s.RTPPacketsSent = s.OutboundRTPPackets;
  s.RTCPPacketsSent = s.OutboundRTCPPackets;
  return s;
}

}  // namespace rivelka
