// What the control API, the metrics and the dashboard see of the protocol
// servers: six narrow interfaces (list, get, kick) and the JSON records they
// answer with, plus the small records of the control API.
//
// Lists are `APIList<T>`: the servers fill `Items` (one per connection,
// session or muxer, oldest first) and leave the counts at 0 for the API's
// paging. A get or kick of an identifier that no element has fails with
// ErrConnectionNotFound, ErrSessionNotFound or ErrMuxerNotFound; every
// operation fails with "terminated" (common::ErrTerminated) once its server
// is closing. A server that is off is handed to its users as nullptr.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "common/local_time.hpp"
#include "common/random.hpp"
#include "internal/defs/json.hpp"

namespace velm::defs {

inline constexpr common::ErrorKind ErrConnectionNotFound{"connection not found"};
inline constexpr common::ErrorKind ErrSessionNotFound{"session not found"};
inline constexpr common::ErrorKind ErrMuxerNotFound{"muxer not found"};

// A paged list: "itemCount", "pageCount", "items" ([] when empty).
template <typename T>
struct APIList {
  int ItemCount = 0;
  int PageCount = 0;
  std::vector<T> Items;

  [[nodiscard]] JSON MarshalJSON() const;
};

// The state words of the records.
using APIRTSPSessionState = std::string;  // "idle", "read", "publish"
using APIRTMPConnState = std::string;     // "idle", "read", "publish"
using APISRTConnState = std::string;      // "idle", "read", "publish"
using APIWebRTCSessionState = std::string;  // "read", "publish"
using APIMoQSessionState = std::string;   // "idle", "read", "publish"
using APIMoQSessionTransport = std::string;  // "quic", "webtransport"
using APIMoQVersion = std::string;        // "moqt-16" to "moqt-19"
using APIOKStatus = std::string;          // "ok"
using APIErrorStatus = std::string;       // "error"

struct APIRTSPConn {
  common::UUID ID;
  common::LocalTime Created;
  std::string RemoteAddr;
  std::optional<common::UUID> Session;
  std::string Tunnel;  // "none", "http", "websocket", "unknown"
  uint64_t InboundBytes = 0;
  uint64_t OutboundBytes = 0;
  // Deprecated fields repeat InboundBytes and OutboundBytes.
  [[nodiscard]] JSON MarshalJSON() const;
};
using APIRTSPConnsList = APIList<APIRTSPConn>;

struct APIRTSPSession {
  common::UUID ID;
  common::LocalTime Created;
  std::string RemoteAddr;
  APIRTSPSessionState State;
  std::string Path;
  std::string Query;
  std::string User;
  std::string UserAgent;
  std::optional<std::string> Transport;  // null before SETUP
  std::optional<std::string> Profile;    // null before SETUP
  std::vector<common::UUID> Conns;
  uint64_t InboundBytes = 0;
  uint64_t InboundRTPPackets = 0;
  uint64_t InboundRTPPacketsLost = 0;
  uint64_t InboundRTPPacketsInError = 0;
  double InboundRTPPacketsJitter = 0;
  uint64_t InboundRTCPPackets = 0;
  uint64_t InboundRTCPPacketsInError = 0;
  uint64_t OutboundBytes = 0;
  uint64_t OutboundRTPPackets = 0;
  uint64_t OutboundRTPPacketsReportedLost = 0;
  uint64_t OutboundRTPPacketsDiscarded = 0;
  uint64_t OutboundRTCPPackets = 0;
  // The deprecated fields repeat the values above.
  [[nodiscard]] JSON MarshalJSON() const;
};
using APIRTSPSessionList = APIList<APIRTSPSession>;

struct APIRTMPConn {
  common::UUID ID;
  common::LocalTime Created;
  std::string RemoteAddr;
  APIRTMPConnState State;
  std::string Path;
  std::string Query;
  std::string User;
  std::string UserAgent;
  uint64_t InboundBytes = 0;
  uint64_t OutboundBytes = 0;
  uint64_t OutboundFramesDiscarded = 0;
  [[nodiscard]] JSON MarshalJSON() const;
};
using APIRTMPConnList = APIList<APIRTMPConn>;

struct APIHLSMuxer {
  std::string Path;
  common::LocalTime Created;
  common::LocalTime LastRequest;
  uint64_t OutboundBytes = 0;
  uint64_t OutboundFramesDiscarded = 0;
  [[nodiscard]] JSON MarshalJSON() const;
};
using APIHLSMuxerList = APIList<APIHLSMuxer>;

struct APIHLSSession {
  common::UUID ID;
  common::LocalTime Created;
  std::string RemoteAddr;
  std::string Path;
  std::string Query;
  std::string User;
  std::string UserAgent;
  bool IsCDN = false;
  uint64_t OutboundBytes = 0;
  [[nodiscard]] JSON MarshalJSON() const;
};
using APIHLSSessionList = APIList<APIHLSSession>;

// The transport statistics of an SRT connection, in the order of their
// keys: member, key, type. Shared with the SRT records of static sources and
// forward destinations.
#define VELM_API_SRT_STATS_FIELDS(X)                                 \
  X(PacketsSent, "packetsSent", uint64_t)                            \
  X(PacketsReceived, "packetsReceived", uint64_t)                    \
  X(PacketsSentUnique, "packetsSentUnique", uint64_t)                \
  X(PacketsReceivedUnique, "packetsReceivedUnique", uint64_t)        \
  X(PacketsSendLoss, "packetsSendLoss", uint64_t)                    \
  X(PacketsReceivedLoss, "packetsReceivedLoss", uint64_t)            \
  X(PacketsRetrans, "packetsRetrans", uint64_t)                      \
  X(PacketsReceivedRetrans, "packetsReceivedRetrans", uint64_t)      \
  X(PacketsSentACK, "packetsSentACK", uint64_t)                      \
  X(PacketsReceivedACK, "packetsReceivedACK", uint64_t)              \
  X(PacketsSentNAK, "packetsSentNAK", uint64_t)                      \
  X(PacketsReceivedNAK, "packetsReceivedNAK", uint64_t)              \
  X(PacketsSentKM, "packetsSentKM", uint64_t)                        \
  X(PacketsReceivedKM, "packetsReceivedKM", uint64_t)                \
  X(UsSndDuration, "usSndDuration", uint64_t)                        \
  X(PacketsReceivedBelated, "packetsReceivedBelated", uint64_t)      \
  X(PacketsSendDrop, "packetsSendDrop", uint64_t)                    \
  X(PacketsReceivedDrop, "packetsReceivedDrop", uint64_t)            \
  X(PacketsReceivedUndecrypt, "packetsReceivedUndecrypt", uint64_t)  \
  X(BytesReceived, "bytesReceived", uint64_t)                        \
  X(BytesSent, "bytesSent", uint64_t)                                \
  X(BytesSentUnique, "bytesSentUnique", uint64_t)                    \
  X(BytesReceivedUnique, "bytesReceivedUnique", uint64_t)            \
  X(BytesReceivedLoss, "bytesReceivedLoss", uint64_t)                \
  X(BytesRetrans, "bytesRetrans", uint64_t)                          \
  X(BytesReceivedRetrans, "bytesReceivedRetrans", uint64_t)          \
  X(BytesReceivedBelated, "bytesReceivedBelated", uint64_t)          \
  X(BytesSendDrop, "bytesSendDrop", uint64_t)                        \
  X(BytesReceivedDrop, "bytesReceivedDrop", uint64_t)                \
  X(BytesReceivedUndecrypt, "bytesReceivedUndecrypt", uint64_t)      \
  X(UsPacketsSendPeriod, "usPacketsSendPeriod", double)              \
  X(PacketsFlowWindow, "packetsFlowWindow", uint64_t)                \
  X(PacketsFlightSize, "packetsFlightSize", uint64_t)                \
  X(MsRTT, "msRTT", double)                                          \
  X(MbpsSendRate, "mbpsSendRate", double)                            \
  X(MbpsReceiveRate, "mbpsReceiveRate", double)                      \
  X(MbpsLinkCapacity, "mbpsLinkCapacity", double)                    \
  X(BytesAvailSendBuf, "bytesAvailSendBuf", uint64_t)                \
  X(BytesAvailReceiveBuf, "bytesAvailReceiveBuf", uint64_t)          \
  X(MbpsMaxBW, "mbpsMaxBW", double)                                  \
  X(ByteMSS, "byteMSS", uint64_t)                                    \
  X(PacketsSendBuf, "packetsSendBuf", uint64_t)                      \
  X(BytesSendBuf, "bytesSendBuf", uint64_t)                          \
  X(MsSendBuf, "msSendBuf", uint64_t)                                \
  X(MsSendTsbPdDelay, "msSendTsbPdDelay", uint64_t)                  \
  X(PacketsReceiveBuf, "packetsReceiveBuf", uint64_t)                \
  X(BytesReceiveBuf, "bytesReceiveBuf", uint64_t)                    \
  X(MsReceiveBuf, "msReceiveBuf", uint64_t)                          \
  X(MsReceiveTsbPdDelay, "msReceiveTsbPdDelay", uint64_t)            \
  X(PacketsReorderTolerance, "packetsReorderTolerance", uint64_t)    \
  X(PacketsReceivedAvgBelatedTime, "packetsReceivedAvgBelatedTime", uint64_t) \
  X(PacketsSendLossRate, "packetsSendLossRate", double)              \
  X(PacketsReceivedLossRate, "packetsReceivedLossRate", double)

#define VELM_API_DECLARE_FIELD(name, key, type) type name{};

struct APISRTStats {
  VELM_API_SRT_STATS_FIELDS(VELM_API_DECLARE_FIELD)
  // Adds the statistics to an object, in key order.
  void AppendJSON(JSON& j) const;
};

struct APISRTConn {
  common::UUID ID;
  common::LocalTime Created;
  std::string RemoteAddr;
  APISRTConnState State;
  std::string Path;
  std::string Query;
  std::string User;
  APISRTStats Stats;
  uint64_t OutboundFramesDiscarded = 0;
  [[nodiscard]] JSON MarshalJSON() const;
};
using APISRTConnList = APIList<APISRTConn>;

struct APIWebRTCSession {
  common::UUID ID;
  common::LocalTime Created;
  std::string RemoteAddr;
  bool PeerConnectionEstablished = false;
  std::string LocalCandidate;
  std::string RemoteCandidate;
  APIWebRTCSessionState State;
  std::string Path;
  std::string Query;
  std::string User;
  std::string UserAgent;
  uint64_t InboundBytes = 0;
  uint64_t InboundRTPPackets = 0;
  uint64_t InboundRTPPacketsLost = 0;
  double InboundRTPPacketsJitter = 0;
  uint64_t InboundRTCPPackets = 0;
  uint64_t OutboundBytes = 0;
  uint64_t OutboundRTPPackets = 0;
  uint64_t OutboundRTCPPackets = 0;
  uint64_t OutboundFramesDiscarded = 0;
  [[nodiscard]] JSON MarshalJSON() const;
};
using APIWebRTCSessionList = APIList<APIWebRTCSession>;

struct APIMoQSession {
  common::UUID ID;
  common::LocalTime Created;
  std::string RemoteAddr;
  APIMoQSessionState State;
  std::string Path;
  std::string Query;
  std::string UserAgent;
  APIMoQSessionTransport Transport;
  APIMoQVersion Version;
  uint64_t InboundBytes = 0;
  uint64_t OutboundBytes = 0;
  [[nodiscard]] JSON MarshalJSON() const;
};
using APIMoQSessionList = APIList<APIMoQSession>;

struct APIInfo {
  std::string Version;
  common::LocalTime Started;
  [[nodiscard]] JSON MarshalJSON() const;
};

struct APIOK {
  APIOKStatus Status = "ok";
  [[nodiscard]] JSON MarshalJSON() const;
};

struct APIError {
  APIErrorStatus Status = "error";
  std::string Error;
  [[nodiscard]] JSON MarshalJSON() const;
};

struct APIRecordingSegment {
  common::LocalTime Start;
  [[nodiscard]] JSON MarshalJSON() const;
};

struct APIRecording {
  std::string Name;
  std::vector<APIRecordingSegment> Segments;
  [[nodiscard]] JSON MarshalJSON() const;
};
using APIRecordingList = APIList<APIRecording>;

// ---- the servers as the API sees them ----

template <typename T>
using APIResult = common::Task<common::Result<T>>;

// Both the RTSP and the RTSPS server.
class APIRTSPServer {
 public:
  virtual ~APIRTSPServer() = default;
  virtual APIResult<APIRTSPConn> APIConnsGet(common::UUID id) = 0;
  virtual APIResult<APIRTSPConnsList> APIConnsList() = 0;
  virtual APIResult<APIRTSPSession> APISessionsGet(common::UUID id) = 0;
  // Closes the session, not its connections.
  virtual common::Task<common::Status> APISessionsKick(common::UUID id) = 0;
  virtual APIResult<APIRTSPSessionList> APISessionsList() = 0;
};

// Both the RTMP and the RTMPS server.
class APIRTMPServer {
 public:
  virtual ~APIRTMPServer() = default;
  virtual APIResult<APIRTMPConn> APIConnsGet(common::UUID id) = 0;
  virtual common::Task<common::Status> APIConnsKick(common::UUID id) = 0;
  virtual APIResult<APIRTMPConnList> APIConnsList() = 0;
};

class APIHLSServer {
 public:
  virtual ~APIHLSServer() = default;
  virtual APIResult<APIHLSMuxer> APIMuxersGet(std::string path) = 0;
  virtual APIResult<APIHLSMuxerList> APIMuxersList() = 0;
  virtual APIResult<APIHLSSession> APISessionsGet(common::UUID id) = 0;
  virtual common::Task<common::Status> APISessionsKick(common::UUID id) = 0;
  virtual APIResult<APIHLSSessionList> APISessionsList() = 0;
};

class APISRTServer {
 public:
  virtual ~APISRTServer() = default;
  virtual APIResult<APISRTConn> APIConnsGet(common::UUID id) = 0;
  virtual common::Task<common::Status> APIConnsKick(common::UUID id) = 0;
  virtual APIResult<APISRTConnList> APIConnsList() = 0;
};

class APIWebRTCServer {
 public:
  virtual ~APIWebRTCServer() = default;
  virtual APIResult<APIWebRTCSession> APISessionsGet(common::UUID id) = 0;
  virtual common::Task<common::Status> APISessionsKick(common::UUID id) = 0;
  virtual APIResult<APIWebRTCSessionList> APISessionsList() = 0;
};

class APIMoQServer {
 public:
  virtual ~APIMoQServer() = default;
  virtual APIResult<APIMoQSession> APISessionsGet(common::UUID id) = 0;
  virtual common::Task<common::Status> APISessionsKick(common::UUID id) = 0;
  virtual APIResult<APIMoQSessionList> APISessionsList() = 0;
};

}  // namespace velm::defs
