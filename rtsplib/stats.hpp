// Traffic statistics of the RTSP library: per connection (`ConnStats`), per
// session (`SessionStats`, with one `SessionStatsMedia` per set-up media and
// one `SessionStatsFormat` per format), per client (`ClientStats`) and per
// served stream (`ServerStreamStats`, `ServerStreamStatsMedia`,
// `ServerStreamStatsFormat`).
//
// Each `Stats` operation of the client, a server connection, session or
// stream builds a new record from its live counters with the functions
// below and hands it to the caller, who owns it; the library never touches
// it again. Counters are read while traffic goes on, so a record is not a
// consistent snapshot.
//
// Every record but ClientStats carries, after its own fields, a second set
// that repeats some of them under other names (BytesReceived = InboundBytes
// and so on); the functions here fill both sets. Medias and formats are keyed
// by identity (their shared pointers). Times are absolute; ntp::Time{} (the
// zero time) means unknown.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "rtsplib/ntp/ntp.hpp"
#include "rtsplib/rtpreceiver/receiver.hpp"
#include "rtsplib/rtpsender/sender.hpp"

namespace rivelka {

namespace description {
struct Media;
}
namespace format {
class Format;
}

struct SessionStatsFormat {
  uint64_t InboundRTPPackets = 0;
  uint64_t InboundRTPPacketsLost = 0;
  double InboundRTPPacketsJitter = 0;
  uint16_t InboundRTPPacketsLastSequenceNumber = 0;
  uint32_t InboundRTPPacketsLastRTP = 0;
  // Absolute time of the last packet received, from its RTP timestamp and
  // the peer's last sender report; zero until a report came.
  ntp::Time InboundRTPPacketsLastNTP{};
  uint64_t OutboundRTPPackets = 0;
  uint64_t OutboundRTPPacketsReportedLost = 0;  // of the peer's last reception report
  uint16_t OutboundRTPPacketsLastSequenceNumber = 0;
  // Of the last packet sent whose timestamp is also its decoding timestamp.
  uint32_t OutboundRTPPacketsLastRTP = 0;
  ntp::Time OutboundRTPPacketsLastNTP{};
  uint32_t LocalSSRC = 0;
  uint32_t RemoteSSRC = 0;  // 0 while no packet has arrived

  // The inbound values when the format receives, else the outbound ones.
  uint16_t RTPPacketsLastSequenceNumber = 0;
  uint32_t RTPPacketsLastRTP = 0;
  ntp::Time RTPPacketsLastNTP{};
  uint64_t RTPPacketsReceived = 0;      // = InboundRTPPackets
  uint64_t RTPPacketsSent = 0;          // = OutboundRTPPackets
  uint64_t RTPPacketsReportedLost = 0;  // = OutboundRTPPacketsReportedLost
  uint64_t RTPPacketsLost = 0;          // = InboundRTPPacketsLost
  double RTPPacketsJitter = 0;          // = InboundRTPPacketsJitter
};

using SessionStatsFormats = std::map<std::shared_ptr<format::Format>, SessionStatsFormat>;

struct SessionStatsMedia {
  uint64_t InboundBytes = 0;  // RTP and RTCP
  uint64_t InboundRTPPacketsInError = 0;
  uint64_t InboundRTCPPackets = 0;
  uint64_t InboundRTCPPacketsInError = 0;
  uint64_t OutboundBytes = 0;
  uint64_t OutboundRTCPPackets = 0;
  SessionStatsFormats Formats;

  uint64_t BytesReceived = 0;        // = InboundBytes
  uint64_t BytesSent = 0;            // = OutboundBytes
  uint64_t RTPPacketsInError = 0;    // = InboundRTPPacketsInError
  uint64_t RTCPPacketsReceived = 0;  // = InboundRTCPPackets
  uint64_t RTCPPacketsSent = 0;      // = OutboundRTCPPackets
  uint64_t RTCPPacketsInError = 0;   // = InboundRTCPPacketsInError
};

using SessionStatsMedias = std::map<std::shared_ptr<description::Media>, SessionStatsMedia>;

struct SessionStats {
  uint64_t InboundBytes = 0;
  uint64_t InboundRTPPackets = 0;
  uint64_t InboundRTPPacketsLost = 0;
  uint64_t InboundRTPPacketsInError = 0;
  double InboundRTPPacketsJitter = 0;  // mean over all formats
  uint64_t InboundRTCPPackets = 0;
  uint64_t InboundRTCPPacketsInError = 0;
  uint64_t OutboundBytes = 0;
  uint64_t OutboundRTPPackets = 0;
  uint64_t OutboundRTPPacketsReportedLost = 0;
  uint64_t OutboundRTCPPackets = 0;
  SessionStatsMedias Medias;

  uint64_t BytesReceived = 0;           // = InboundBytes
  uint64_t BytesSent = 0;               // = OutboundBytes
  uint64_t RTPPacketsReceived = 0;      // = InboundRTPPackets
  uint64_t RTPPacketsSent = 0;          // = OutboundRTPPackets
  uint64_t RTPPacketsReportedLost = 0;  // = OutboundRTPPacketsReportedLost
  uint64_t RTPPacketsLost = 0;          // = InboundRTPPacketsLost
  uint64_t RTPPacketsInError = 0;       // = InboundRTPPacketsInError
  double RTPPacketsJitter = 0;          // = InboundRTPPacketsJitter
  uint64_t RTCPPacketsReceived = 0;     // = InboundRTCPPackets
  uint64_t RTCPPacketsSent = 0;         // = OutboundRTCPPackets
  uint64_t RTCPPacketsInError = 0;      // = InboundRTCPPacketsInError
};

struct ConnStats {
  uint64_t InboundBytes = 0;   // everything read, interleaved packets included
  uint64_t OutboundBytes = 0;  // everything written
  uint64_t BytesReceived = 0;  // = InboundBytes
  uint64_t BytesSent = 0;      // = OutboundBytes
};

struct ClientStats {
  ConnStats Conn;
  SessionStats Session;
};

struct ServerStreamStatsFormat {
  // Sum over the format's packets of the readers (and multicast writer) each
  // was handed to.
  uint64_t OutboundRTPPackets = 0;
  uint32_t LocalSSRC = 0;
  uint64_t RTPPacketsSent = 0;  // = OutboundRTPPackets
};

struct ServerStreamStatsMedia {
  uint64_t OutboundBytes = 0;  // RTP and RTCP, once per receiving reader
  uint64_t OutboundRTCPPackets = 0;
  std::map<std::shared_ptr<format::Format>, ServerStreamStatsFormat> Formats;
  uint64_t BytesSent = 0;        // = OutboundBytes
  uint64_t RTCPPacketsSent = 0;  // = OutboundRTCPPackets
};

struct ServerStreamStats {
  uint64_t OutboundBytes = 0;
  uint64_t OutboundRTPPackets = 0;
  uint64_t OutboundRTCPPackets = 0;
  std::map<std::shared_ptr<description::Media>, ServerStreamStatsMedia> Medias;
  uint64_t BytesSent = 0;        // = OutboundBytes
  uint64_t RTPPacketsSent = 0;   // = OutboundRTPPackets
  uint64_t RTCPPacketsSent = 0;  // = OutboundRTCPPackets
};

// The entry of a format of a client or server session. The receiver's
// statistics exist from its first packet, the sender's from its first
// packet whose timestamp is also its decoding timestamp; a side without
// statistics gives zeros.
[[nodiscard]] SessionStatsFormat SessionStatsFormatFrom(const std::optional<rtpreceiver::Stats>& in,
                                                        const std::optional<rtpsender::Stats>& out,
                                                        uint32_t local_ssrc, uint32_t remote_ssrc);

// The counters a set-up media keeps of its own.
struct SessionStatsMediaCounters {
  uint64_t BytesReceived = 0;
  uint64_t RTPPacketsInError = 0;
  uint64_t RTCPPacketsReceived = 0;
  uint64_t RTCPPacketsInError = 0;
  uint64_t BytesSent = 0;
  uint64_t RTCPPacketsSent = 0;
};

[[nodiscard]] SessionStatsMedia SessionStatsMediaFrom(const SessionStatsMediaCounters& c, SessionStatsFormats formats);

// The sums over the medias and their formats; the jitter is the mean over
// all formats (formats that receive nothing count with 0), 0 without
// formats. `Medias` is the given table.
[[nodiscard]] SessionStats SessionStatsFromMedias(SessionStatsMedias medias);

[[nodiscard]] ConnStats ConnStatsFrom(uint64_t bytes_read, uint64_t bytes_written);

[[nodiscard]] ServerStreamStatsFormat ServerStreamStatsFormatFrom(uint64_t outbound_rtp_packets, uint32_t local_ssrc);
[[nodiscard]] ServerStreamStatsMedia ServerStreamStatsMediaFrom(
    uint64_t outbound_bytes, uint64_t outbound_rtcp_packets,
    std::map<std::shared_ptr<format::Format>, ServerStreamStatsFormat> formats);
[[nodiscard]] ServerStreamStats ServerStreamStatsFromMedias(
    std::map<std::shared_ptr<description::Media>, ServerStreamStatsMedia> medias);

}  // namespace rivelka
