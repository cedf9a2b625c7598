// The JSON records that the protocol servers answer the control API, the
// metrics and the dashboard with (one per connection, session or muxer),
// plus the small records of the control API.
//
// Lists are `APIList<T>`: the servers fill `Items` (one per element, oldest
// first) and leave the counts at 0 for the API's paging.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/local_time.hpp"
#include "common/random.hpp"
#include "internal/defs/api_list.hpp"
#include "internal/defs/fields.hpp"
#include "internal/defs/json.hpp"

namespace velm::defs {

// The records below are described by field tables (internal/defs/fields.hpp):
// each table gives, in order, the members, the JSON keys and the rows of the
// record in the metrics, whose names follow the section's prefix
// ("rtsp_sessions", "rtsps_sessions", ...). Deprecated JSON keys and metrics
// rows repeat current values at the end.

// The state words of the records.
using APIRTSPSessionState = std::string;     // "idle", "read", "publish"
using APIRTMPConnState = std::string;        // "idle", "read", "publish"
using APISRTConnState = std::string;         // "idle", "read", "publish"
using APIWebRTCSessionState = std::string;   // "read", "publish"
using APIMoQSessionState = std::string;      // "idle", "read", "publish"
using APIMoQSessionTransport = std::string;  // "quic", "webtransport"
using APIMoQVersion = std::string;           // "moqt-16" to "moqt-19"
using APIOKStatus = std::string;             // "ok"
using APIErrorStatus = std::string;          // "error"

// Tunnel: "none", "http", "websocket", "unknown".
#define VELM_API_RTSP_CONN_FIELDS(FIELD, REPEAT, EMBED)                      \
  FIELD(common::UUID, ID, "id", {})                                          \
  FIELD(common::LocalTime, Created, "created", {})                           \
  FIELD(std::string, RemoteAddr, "remoteAddr", {})                           \
  FIELD(std::optional<common::UUID>, Session, "session", {})                 \
  FIELD(std::string, Tunnel, "tunnel", {})                                   \
  FIELD(uint64_t, InboundBytes, "inboundBytes", Metric("_inbound_bytes"))    \
  FIELD(uint64_t, OutboundBytes, "outboundBytes", Metric("_outbound_bytes")) \
  REPEAT("bytesReceived", InboundBytes, DeprecatedMetric("_bytes_received")) \
  REPEAT("bytesSent", OutboundBytes, DeprecatedMetric("_bytes_sent"))

// The table is passed by name, without arguments, so it is not expanded until VELM_API_RECORD
// supplies its own FIELD, REPEAT and EMBED. Session is optional because a connection need not
// belong to a session. REPEAT adds no member: with InboundBytes at 1234, both "inboundBytes" and
// "bytesReceived" show 1234, and only InboundBytes has to be filled.
struct APIRTSPConn {
  VELM_API_RECORD(VELM_API_RTSP_CONN_FIELDS)
};
using APIRTSPConnsList = APIList<APIRTSPConn>;

// Transport and Profile are null before SETUP.
#define VELM_API_RTSP_SESSION_FIELDS(FIELD, REPEAT, EMBED)                                                          \
  FIELD(common::UUID, ID, "id", {})                                                                                 \
  FIELD(common::LocalTime, Created, "created", {})                                                                  \
  FIELD(std::string, RemoteAddr, "remoteAddr", {})                                                                  \
  FIELD(APIRTSPSessionState, State, "state", {})                                                                    \
  FIELD(std::string, Path, "path", {})                                                                              \
  FIELD(std::string, Query, "query", {})                                                                            \
  FIELD(std::string, User, "user", {})                                                                              \
  FIELD(std::string, UserAgent, "userAgent", {})                                                                    \
  FIELD(std::optional<std::string>, Transport, "transport", {})                                                     \
  FIELD(std::optional<std::string>, Profile, "profile", {})                                                         \
  FIELD(std::vector<common::UUID>, Conns, "conns", {})                                                              \
  FIELD(uint64_t, InboundBytes, "inboundBytes", Metric("_inbound_bytes"))                                           \
  FIELD(uint64_t, InboundRTPPackets, "inboundRTPPackets", Metric("_inbound_rtp_packets"))                           \
  FIELD(uint64_t, InboundRTPPacketsLost, "inboundRTPPacketsLost", Metric("_inbound_rtp_packets_lost"))              \
  FIELD(uint64_t, InboundRTPPacketsInError, "inboundRTPPacketsInError", Metric("_inbound_rtp_packets_in_error"))    \
  FIELD(double, InboundRTPPacketsJitter, "inboundRTPPacketsJitter", Metric("_inbound_rtp_packets_jitter"))          \
  FIELD(uint64_t, InboundRTCPPackets, "inboundRTCPPackets", Metric("_inbound_rtcp_packets"))                        \
  FIELD(uint64_t, InboundRTCPPacketsInError, "inboundRTCPPacketsInError", Metric("_inbound_rtcp_packets_in_error")) \
  FIELD(uint64_t, OutboundBytes, "outboundBytes", Metric("_outbound_bytes"))                                        \
  FIELD(uint64_t, OutboundRTPPackets, "outboundRTPPackets", Metric("_outbound_rtp_packets"))                        \
  FIELD(uint64_t, OutboundRTPPacketsReportedLost, "outboundRTPPacketsReportedLost",                                 \
        Metric("_outbound_rtp_packets_reported_lost"))                                                              \
  FIELD(uint64_t, OutboundRTPPacketsDiscarded, "outboundRTPPacketsDiscarded",                                       \
        Metric("_outbound_rtp_packets_discarded"))                                                                  \
  FIELD(uint64_t, OutboundRTCPPackets, "outboundRTCPPackets", Metric("_outbound_rtcp_packets"))                     \
  REPEAT("bytesReceived", InboundBytes, DeprecatedMetric("_bytes_received"))                                        \
  REPEAT("bytesSent", OutboundBytes, DeprecatedMetric("_bytes_sent"))                                               \
  REPEAT("rtpPacketsReceived", InboundRTPPackets, DeprecatedMetric("_rtp_packets_received"))                        \
  REPEAT("rtpPacketsSent", OutboundRTPPackets, DeprecatedMetric("_rtp_packets_sent"))                               \
  REPEAT("rtpPacketsLost", InboundRTPPacketsLost, DeprecatedMetric("_rtp_packets_lost"))                            \
  REPEAT("rtpPacketsInError", InboundRTPPacketsInError, DeprecatedMetric("_rtp_packets_in_error"))                  \
  REPEAT("rtpPacketsJitter", InboundRTPPacketsJitter, DeprecatedMetric("_rtp_packets_jitter"))                      \
  REPEAT("rtcpPacketsReceived", InboundRTCPPackets, DeprecatedMetric("_rtcp_packets_received"))                     \
  REPEAT("rtcpPacketsSent", OutboundRTCPPackets, DeprecatedMetric("_rtcp_packets_sent"))                            \
  REPEAT("rtcpPacketsInError", InboundRTCPPacketsInError, DeprecatedMetric("_rtcp_packets_in_error"))

// Conns holds the ids of the session's connections, not their records; the traffic of a single
// connection is in APIRTSPConn. With the prefix "rtsp_sessions", InboundBytes becomes the row
// rtsp_sessions_inbound_bytes and again rtsp_sessions_bytes_received. The deprecated
// "rtpPacketsLost" and "rtpPacketsInError" repeat the inbound counters, not
// OutboundRTPPacketsReportedLost or OutboundRTPPacketsDiscarded, which have no deprecated name.
// Jitter is a double, while the other counters are whole numbers.
struct APIRTSPSession {
  VELM_API_RECORD(VELM_API_RTSP_SESSION_FIELDS)
};
using APIRTSPSessionList = APIList<APIRTSPSession>;

// Row order is output order, so moving a row changes the JSON and the metrics. Each row but the
// last has to end in a backslash. Lines are joined before comments are removed, so a // comment
// inside a table would swallow the rows after it; that is why remarks stand above the tables. A
// type with a comma outside parentheses, such as a map of two types, would be split into two macro
// arguments.
#define VELM_API_RTMP_CONN_FIELDS(FIELD, REPEAT, EMBED)                                                     \
  FIELD(common::UUID, ID, "id", {})                                                                         \
  FIELD(common::LocalTime, Created, "created", {})                                                          \
  FIELD(std::string, RemoteAddr, "remoteAddr", {})                                                          \
  FIELD(APIRTMPConnState, State, "state", {})                                                               \
  FIELD(std::string, Path, "path", {})                                                                      \
  FIELD(std::string, Query, "query", {})                                                                    \
  FIELD(std::string, User, "user", {})                                                                      \
  FIELD(std::string, UserAgent, "userAgent", {})                                                            \
  FIELD(uint64_t, InboundBytes, "inboundBytes", Metric("_inbound_bytes"))                                   \
  FIELD(uint64_t, OutboundBytes, "outboundBytes", Metric("_outbound_bytes"))                                \
  FIELD(uint64_t, OutboundFramesDiscarded, "outboundFramesDiscarded", Metric("_outbound_frames_discarded")) \
  REPEAT("bytesReceived", InboundBytes, DeprecatedMetric("_bytes_received"))                                \
  REPEAT("bytesSent", OutboundBytes, DeprecatedMetric("_bytes_sent"))

// A single record serves readers and publishers, with State telling them apart.
// OutboundFramesDiscarded has a metrics row but no deprecated twin, unlike the two byte counters.
struct APIRTMPConn {
  VELM_API_RECORD(VELM_API_RTMP_CONN_FIELDS)
};
using APIRTMPConnList = APIList<APIRTMPConn>;

// A muxer is identified by Path, which comes first; there is no id, remote address or state,
// because it stands for a path's output and not for one client. There are no inbound counters
// either, and so only "bytesSent" is repeated under its deprecated name. The times have {} in
// place of a metric and therefore appear in the JSON alone.
#define VELM_API_HLS_MUXER_FIELDS(FIELD, REPEAT, EMBED)                                                     \
  FIELD(std::string, Path, "path", {})                                                                      \
  FIELD(common::LocalTime, Created, "created", {})                                                          \
  FIELD(common::LocalTime, LastRequest, "lastRequest", {})                                                  \
  FIELD(uint64_t, OutboundBytes, "outboundBytes", Metric("_outbound_bytes"))                                \
  FIELD(uint64_t, OutboundFramesDiscarded, "outboundFramesDiscarded", Metric("_outbound_frames_discarded")) \
  REPEAT("bytesSent", OutboundBytes, DeprecatedMetric("_bytes_sent"))

// Created and LastRequest are both plain times, not optional ones, so neither has an "unset" state
// of its own: code that fills the record should give LastRequest a value even before a first
// request is counted.
struct APIHLSMuxer {
  VELM_API_RECORD(VELM_API_HLS_MUXER_FIELDS)
};
using APIHLSMuxerList = APIList<APIHLSMuxer>;

// The per-client counterpart of the muxer record. OutboundBytes is the one row with a metric;
// IsCDN and the texts are for the JSON alone. No REPEAT row is needed, as this record has no
// deprecated keys.
#define VELM_API_HLS_SESSION_FIELDS(FIELD, REPEAT, EMBED) \
  FIELD(common::UUID, ID, "id", {})                       \
  FIELD(common::LocalTime, Created, "created", {})        \
  FIELD(std::string, RemoteAddr, "remoteAddr", {})        \
  FIELD(std::string, Path, "path", {})                    \
  FIELD(std::string, Query, "query", {})                  \
  FIELD(std::string, User, "user", {})                    \
  FIELD(std::string, UserAgent, "userAgent", {})          \
  FIELD(bool, IsCDN, "isCDN", {})                         \
  FIELD(uint64_t, OutboundBytes, "outboundBytes", Metric("_outbound_bytes"))

// Has no State member, unlike the RTSP, RTMP, SRT, WebRTC and MoQ session or connection records,
// so code that treats the records alike cannot rely on one. The muxer of the same stream is found
// through Path.
struct APIHLSSession {
  VELM_API_RECORD(VELM_API_HLS_SESSION_FIELDS)
};
using APIHLSSessionList = APIList<APIHLSSession>;

// The transport statistics of an SRT connection, named as the SRT stack
// names them. Shared with the SRT records of static sources and forward
// destinations, which hold them as their own rows. The metrics list the
// bytes sent before the bytes received.
#define VELM_API_SRT_STATS_FIELDS(FIELD, REPEAT, EMBED)                                                        \
  FIELD(uint64_t, PacketsSent, "packetsSent", Metric("_packets_sent"))                                         \
  FIELD(uint64_t, PacketsReceived, "packetsReceived", Metric("_packets_received"))                             \
  FIELD(uint64_t, PacketsSentUnique, "packetsSentUnique", Metric("_packets_sent_unique"))                      \
  FIELD(uint64_t, PacketsReceivedUnique, "packetsReceivedUnique", Metric("_packets_received_unique"))          \
  FIELD(uint64_t, PacketsSendLoss, "packetsSendLoss", Metric("_packets_send_loss"))                            \
  FIELD(uint64_t, PacketsReceivedLoss, "packetsReceivedLoss", Metric("_packets_received_loss"))                \
  FIELD(uint64_t, PacketsRetrans, "packetsRetrans", Metric("_packets_retrans"))                                \
  FIELD(uint64_t, PacketsReceivedRetrans, "packetsReceivedRetrans", Metric("_packets_received_retrans"))       \
  FIELD(uint64_t, PacketsSentACK, "packetsSentACK", Metric("_packets_sent_ack"))                               \
  FIELD(uint64_t, PacketsReceivedACK, "packetsReceivedACK", Metric("_packets_received_ack"))                   \
  FIELD(uint64_t, PacketsSentNAK, "packetsSentNAK", Metric("_packets_sent_nak"))                               \
  FIELD(uint64_t, PacketsReceivedNAK, "packetsReceivedNAK", Metric("_packets_received_nak"))                   \
  FIELD(uint64_t, PacketsSentKM, "packetsSentKM", Metric("_packets_sent_km"))                                  \
  FIELD(uint64_t, PacketsReceivedKM, "packetsReceivedKM", Metric("_packets_received_km"))                      \
  FIELD(uint64_t, UsSndDuration, "usSndDuration", Metric("_us_snd_duration"))                                  \
  FIELD(uint64_t, PacketsReceivedBelated, "packetsReceivedBelated", Metric("_packets_received_belated"))       \
  FIELD(uint64_t, PacketsSendDrop, "packetsSendDrop", Metric("_packets_send_drop"))                            \
  FIELD(uint64_t, PacketsReceivedDrop, "packetsReceivedDrop", Metric("_packets_received_drop"))                \
  FIELD(uint64_t, PacketsReceivedUndecrypt, "packetsReceivedUndecrypt", Metric("_packets_received_undecrypt")) \
  FIELD(uint64_t, BytesReceived, "bytesReceived", {})                                                          \
  FIELD(uint64_t, BytesSent, "bytesSent", Metric("_bytes_sent"))                                               \
  REPEAT("", BytesReceived, Metric("_bytes_received"))                                                         \
  FIELD(uint64_t, BytesSentUnique, "bytesSentUnique", Metric("_bytes_sent_unique"))                            \
  FIELD(uint64_t, BytesReceivedUnique, "bytesReceivedUnique", Metric("_bytes_received_unique"))                \
  FIELD(uint64_t, BytesReceivedLoss, "bytesReceivedLoss", Metric("_bytes_received_loss"))                      \
  FIELD(uint64_t, BytesRetrans, "bytesRetrans", Metric("_bytes_retrans"))                                      \
  FIELD(uint64_t, BytesReceivedRetrans, "bytesReceivedRetrans", Metric("_bytes_received_retrans"))             \
  FIELD(uint64_t, BytesReceivedBelated, "bytesReceivedBelated", Metric("_bytes_received_belated"))             \
  FIELD(uint64_t, BytesSendDrop, "bytesSendDrop", Metric("_bytes_send_drop"))                                  \
  FIELD(uint64_t, BytesReceivedDrop, "bytesReceivedDrop", Metric("_bytes_received_drop"))                      \
  FIELD(uint64_t, BytesReceivedUndecrypt, "bytesReceivedUndecrypt", Metric("_bytes_received_undecrypt"))       \
  FIELD(double, UsPacketsSendPeriod, "usPacketsSendPeriod", Metric("_us_packets_send_period"))                 \
  FIELD(uint64_t, PacketsFlowWindow, "packetsFlowWindow", Metric("_packets_flow_window"))                      \
  FIELD(uint64_t, PacketsFlightSize, "packetsFlightSize", Metric("_packets_flight_size"))                      \
  FIELD(double, MsRTT, "msRTT", Metric("_ms_rtt"))                                                             \
  FIELD(double, MbpsSendRate, "mbpsSendRate", Metric("_mbps_send_rate"))                                       \
  FIELD(double, MbpsReceiveRate, "mbpsReceiveRate", Metric("_mbps_receive_rate"))                              \
  FIELD(double, MbpsLinkCapacity, "mbpsLinkCapacity", Metric("_mbps_link_capacity"))                           \
  FIELD(uint64_t, BytesAvailSendBuf, "bytesAvailSendBuf", Metric("_bytes_avail_send_buf"))                     \
  FIELD(uint64_t, BytesAvailReceiveBuf, "bytesAvailReceiveBuf", Metric("_bytes_avail_receive_buf"))            \
  FIELD(double, MbpsMaxBW, "mbpsMaxBW", Metric("_mbps_max_bw"))                                                \
  FIELD(uint64_t, ByteMSS, "byteMSS", Metric("_bytes_mss"))                                                    \
  FIELD(uint64_t, PacketsSendBuf, "packetsSendBuf", Metric("_packets_send_buf"))                               \
  FIELD(uint64_t, BytesSendBuf, "bytesSendBuf", Metric("_bytes_send_buf"))                                     \
  FIELD(uint64_t, MsSendBuf, "msSendBuf", Metric("_ms_send_buf"))                                              \
  FIELD(uint64_t, MsSendTsbPdDelay, "msSendTsbPdDelay", Metric("_ms_send_tsb_pd_delay"))                       \
  FIELD(uint64_t, PacketsReceiveBuf, "packetsReceiveBuf", Metric("_packets_receive_buf"))                      \
  FIELD(uint64_t, BytesReceiveBuf, "bytesReceiveBuf", Metric("_bytes_receive_buf"))                            \
  FIELD(uint64_t, MsReceiveBuf, "msReceiveBuf", Metric("_ms_receive_buf"))                                     \
  FIELD(uint64_t, MsReceiveTsbPdDelay, "msReceiveTsbPdDelay", Metric("_ms_receive_tsb_pd_delay"))              \
  FIELD(uint64_t, PacketsReorderTolerance, "packetsReorderTolerance", Metric("_packets_reorder_tolerance"))    \
  FIELD(uint64_t, PacketsReceivedAvgBelatedTime, "packetsReceivedAvgBelatedTime",                              \
        Metric("_packets_received_avg_belated_time"))                                                          \
  FIELD(double, PacketsSendLossRate, "packetsSendLossRate", Metric("_packets_send_loss_rate"))                 \
  FIELD(double, PacketsReceivedLossRate, "packetsReceivedLossRate", Metric("_packets_received_loss_rate"))

// Copies the statistics from a record whose members have the same names
// (the SRT stack's own, or another record that holds them).
template <typename Dst, typename Src>
void CopySRTStats(Dst& dst, const Src& src) {
// Turns each FIELD row into one assignment: the PacketsSent row becomes dst.PacketsSent =
// src.PacketsSent. The trailing ... takes the optional initial value that some tables pass as a
// fifth argument. REPEAT rows need no assignment, since they name a member that a FIELD row has
// already copied. A row added to the table must therefore exist under the same name in every
// source type, or the call no longer compiles; values convert implicitly, so a negative signed
// source would wrap in a uint64_t.
#define VELM_API_SRT_COPY_STAT(T, N, K, M, ...) dst.N = src.N;
  VELM_API_SRT_STATS_FIELDS(VELM_API_SRT_COPY_STAT, VELM_API_FIELD_NONE, VELM_API_FIELD_NONE)
#undef VELM_API_SRT_COPY_STAT
}

// BytesReceived has {} in its FIELD row and gets its metric from the REPEAT row after BytesSent.
// That is how the JSON can have received before sent while the metrics have them the other way
// round; giving the FIELD row a metric as well would list the value twice. JSON keys and metric
// names cannot be derived from each other by rule: "byteMSS" goes with "_bytes_mss". Both columns
// have to be written out for a new row.
struct APISRTStats {
  VELM_API_RECORD(VELM_API_SRT_STATS_FIELDS)
};

// EMBED places the rows of APISRTStats between "user" and "outboundFramesDiscarded".
// "bytesReceived" and "bytesSent" are current keys here, coming from the statistics, and not
// deprecated ones as in the other records. A REPEAT with either key, copied from another table,
// would give the object the same key twice.
#define VELM_API_SRT_CONN_FIELDS(FIELD, REPEAT, EMBED) \
  FIELD(common::UUID, ID, "id", {})                    \
  FIELD(common::LocalTime, Created, "created", {})     \
  FIELD(std::string, RemoteAddr, "remoteAddr", {})     \
  FIELD(APISRTConnState, State, "state", {})           \
  FIELD(std::string, Path, "path", {})                 \
  FIELD(std::string, Query, "query", {})               \
  FIELD(std::string, User, "user", {})                 \
  EMBED(APISRTStats, Stats)                            \
  FIELD(uint64_t, OutboundFramesDiscarded, "outboundFramesDiscarded", Metric("_outbound_frames_discarded"))

// The statistics sit in the Stats member, so CopySRTStats takes conn.Stats as its destination; the
// connection itself lacks members such as PacketsSent. OutboundFramesDiscarded stays outside
// Stats, so copying the statistics does not fill it and it has to be set separately. There is no
// UserAgent member.
struct APISRTConn {
  VELM_API_RECORD(VELM_API_SRT_CONN_FIELDS)
};
using APISRTConnList = APIList<APISRTConn>;

// Close to the RTSP session table but not equal to it: there are no counters of packets in error,
// of packets reported lost or of discarded packets, and discarded output is counted in frames. For
// that reason "rtpPacketsInError" and "rtcpPacketsInError" are absent from the deprecated rows
// too. A REPEAT row has to name a member that the same table declares, so rows cannot be taken
// over from the RTSP table unchecked.
#define VELM_API_WEBRTC_SESSION_FIELDS(FIELD, REPEAT, EMBED)                                                \
  FIELD(common::UUID, ID, "id", {})                                                                         \
  FIELD(common::LocalTime, Created, "created", {})                                                          \
  FIELD(std::string, RemoteAddr, "remoteAddr", {})                                                          \
  FIELD(bool, PeerConnectionEstablished, "peerConnectionEstablished", {})                                   \
  FIELD(std::string, LocalCandidate, "localCandidate", {})                                                  \
  FIELD(std::string, RemoteCandidate, "remoteCandidate", {})                                                \
  FIELD(APIWebRTCSessionState, State, "state", {})                                                          \
  FIELD(std::string, Path, "path", {})                                                                      \
  FIELD(std::string, Query, "query", {})                                                                    \
  FIELD(std::string, User, "user", {})                                                                      \
  FIELD(std::string, UserAgent, "userAgent", {})                                                            \
  FIELD(uint64_t, InboundBytes, "inboundBytes", Metric("_inbound_bytes"))                                   \
  FIELD(uint64_t, InboundRTPPackets, "inboundRTPPackets", Metric("_inbound_rtp_packets"))                   \
  FIELD(uint64_t, InboundRTPPacketsLost, "inboundRTPPacketsLost", Metric("_inbound_rtp_packets_lost"))      \
  FIELD(double, InboundRTPPacketsJitter, "inboundRTPPacketsJitter", Metric("_inbound_rtp_packets_jitter"))  \
  FIELD(uint64_t, InboundRTCPPackets, "inboundRTCPPackets", Metric("_inbound_rtcp_packets"))                \
  FIELD(uint64_t, OutboundBytes, "outboundBytes", Metric("_outbound_bytes"))                                \
  FIELD(uint64_t, OutboundRTPPackets, "outboundRTPPackets", Metric("_outbound_rtp_packets"))                \
  FIELD(uint64_t, OutboundRTCPPackets, "outboundRTCPPackets", Metric("_outbound_rtcp_packets"))             \
  FIELD(uint64_t, OutboundFramesDiscarded, "outboundFramesDiscarded", Metric("_outbound_frames_discarded")) \
  REPEAT("bytesReceived", InboundBytes, DeprecatedMetric("_bytes_received"))                                \
  REPEAT("bytesSent", OutboundBytes, DeprecatedMetric("_bytes_sent"))                                       \
  REPEAT("rtpPacketsReceived", InboundRTPPackets, DeprecatedMetric("_rtp_packets_received"))                \
  REPEAT("rtpPacketsSent", OutboundRTPPackets, DeprecatedMetric("_rtp_packets_sent"))                       \
  REPEAT("rtpPacketsLost", InboundRTPPacketsLost, DeprecatedMetric("_rtp_packets_lost"))                    \
  REPEAT("rtpPacketsJitter", InboundRTPPacketsJitter, DeprecatedMetric("_rtp_packets_jitter"))              \
  REPEAT("rtcpPacketsReceived", InboundRTCPPackets, DeprecatedMetric("_rtcp_packets_received"))             \
  REPEAT("rtcpPacketsSent", OutboundRTCPPackets, DeprecatedMetric("_rtcp_packets_sent"))

// PeerConnectionEstablished is separate from State: State says whether the session reads or
// publishes and has no "idle" word, so a session whose connection is not yet up is recognized by
// the flag. The two candidate members are plain strings, which can be empty but not null.
struct APIWebRTCSession {
  VELM_API_RECORD(VELM_API_WEBRTC_SESSION_FIELDS)
};
using APIWebRTCSessionList = APIList<APIWebRTCSession>;

// The byte counters have no deprecated twins in this table. There is no User member, in contrast
// to the RTSP, RTMP, HLS, SRT and WebRTC session tables, so code that prints a user for each kind
// of client has to leave this one out.
#define VELM_API_MOQ_SESSION_FIELDS(FIELD, REPEAT, EMBED)                 \
  FIELD(common::UUID, ID, "id", {})                                       \
  FIELD(common::LocalTime, Created, "created", {})                        \
  FIELD(std::string, RemoteAddr, "remoteAddr", {})                        \
  FIELD(APIMoQSessionState, State, "state", {})                           \
  FIELD(std::string, Path, "path", {})                                    \
  FIELD(std::string, Query, "query", {})                                  \
  FIELD(std::string, UserAgent, "userAgent", {})                          \
  FIELD(APIMoQSessionTransport, Transport, "transport", {})               \
  FIELD(APIMoQVersion, Version, "version", {})                            \
  FIELD(uint64_t, InboundBytes, "inboundBytes", Metric("_inbound_bytes")) \
  FIELD(uint64_t, OutboundBytes, "outboundBytes", Metric("_outbound_bytes"))

// Transport is a plain string here and an optional one in APIRTSPSession: before it is known it
// can only be empty, while the RTSP key is null. Both Transport and Version hold words from the
// lists at the top, which the type does not enforce, as the aliases are ordinary strings.
struct APIMoQSession {
  VELM_API_RECORD(VELM_API_MOQ_SESSION_FIELDS)
};
using APIMoQSessionList = APIList<APIMoQSession>;

// Both rows have {} for the metric, so this record adds nothing to the metrics. REPEAT and EMBED
// are unused but stay in the parameter list, because each table is expanded with the same three
// arguments.
#define VELM_API_INFO_FIELDS(FIELD, REPEAT, EMBED) \
  FIELD(std::string, Version, "version", {})       \
  FIELD(common::LocalTime, Started, "started", {})

// Started is an instant and not a duration; a client that wants the uptime subtracts it from the
// current time.
struct APIInfo {
  VELM_API_RECORD(VELM_API_INFO_FIELDS)
};

// The fifth argument is the initial value of the member, which most rows leave out.
#define VELM_API_OK_FIELDS(FIELD, REPEAT, EMBED) FIELD(APIOKStatus, Status, "status", {}, "ok")

// Needs no filling: a default-made APIOK already has the status "ok" and is written as
// {"status":"ok"}.
struct APIOK {
  VELM_API_RECORD(VELM_API_OK_FIELDS)
};

// Status starts as "error", so only the message is left to the caller. With Error set to "not
// found", the answer is {"status":"error","error":"not found"}: the word "error" is the value of
// the first key and the name of the second.
#define VELM_API_ERROR_FIELDS(FIELD, REPEAT, EMBED)    \
  FIELD(APIErrorStatus, Status, "status", {}, "error") \
  FIELD(std::string, Error, "error", {})

// Shares the "status" key with APIOK, so a client can read that key first and look for "error"
// only when the status is not "ok". An Error left unset is an empty string, which tells the client
// nothing, so it should be filled on each use.
struct APIError {
  VELM_API_RECORD(VELM_API_ERROR_FIELDS)
};

// Start is the whole record; no end or length is given, so a client cannot tell from a segment
// alone how long it lasts.
#define VELM_API_RECORDING_SEGMENT_FIELDS(FIELD, REPEAT, EMBED) FIELD(common::LocalTime, Start, "start", {})

// An object with one key instead of a bare time, so the list reads [{"start":...},{"start":...}]
// and keys can be added later without changing its shape. It has to stand before APIRecording,
// whose vector names it.
struct APIRecordingSegment {
  VELM_API_RECORD(VELM_API_RECORDING_SEGMENT_FIELDS)
};

// Segments is a nested list, held as a plain vector and not as an APIList, so it has no itemCount
// or pageCount of its own: paging counts recordings, and each recording carries its segments
// whole.
#define VELM_API_RECORDING_FIELDS(FIELD, REPEAT, EMBED) \
  FIELD(std::string, Name, "name", {})                  \
  FIELD(std::vector<APIRecordingSegment>, Segments, "segments", {})

// One element per recording name. A recording "cam1" with two segments is one item of
// APIRecordingList, not two, so ItemCount does not tell how many segments there are.
struct APIRecording {
  VELM_API_RECORD(VELM_API_RECORDING_FIELDS)
};
using APIRecordingList = APIList<APIRecording>;

}  // namespace velm::defs
