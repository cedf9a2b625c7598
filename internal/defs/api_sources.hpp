// The JSON records of static sources and forward destinations, as the
// control API shows them, and what a static source's client is given for
// one run.
//
// The static-source handler (internal/staticsources) and the forward
// manager (internal/forward) fill them; the protocol clients fill the
// type-specific parts. Keys are written in the order of the fields;
// counters are unsigned 64-bit integers unless a field says otherwise.
//
//   defs::APIStaticSource s = handler.APIItem();
//   auto text = s.MarshalJSON().dump();
//   // {"created":"...","state":"running","lastError":"","type":"rtspSource","typeSpecific":{...}}
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/local_time.hpp"
#include "common/random.hpp"
#include "common/sync.hpp"
#include "internal/conf/path.hpp"
#include "internal/defs/json.hpp"

namespace velm::defs {

// ---- type-specific records ----
//
// Each list names the field's type, its name and its JSON key, in order.

#define VELM_API_RTSP_INBOUND_FIELDS(X)                          \
  X(std::string, RemoteAddr, "remoteAddr")                       \
  X(std::string, Transport, "transport")                         \
  X(uint64_t, InboundBytes, "inboundBytes")                      \
  X(uint64_t, InboundRTPPackets, "inboundRTPPackets")            \
  X(uint64_t, InboundRTPPacketsLost, "inboundRTPPacketsLost")    \
  X(uint64_t, InboundRTPPacketsInError, "inboundRTPPacketsInError") \
  X(double, InboundRTPPacketsJitter, "inboundRTPPacketsJitter")  \
  X(uint64_t, InboundRTCPPackets, "inboundRTCPPackets")          \
  X(uint64_t, InboundRTCPPacketsInError, "inboundRTCPPacketsInError") \
  X(uint64_t, OutboundBytes, "outboundBytes")                    \
  X(uint64_t, OutboundRTPPackets, "outboundRTPPackets")

#define VELM_API_STATIC_SOURCE_RTSP_FIELDS(X) \
  VELM_API_RTSP_INBOUND_FIELDS(X)             \
  X(uint64_t, OutboundRTCPPackets, "outboundRTCPPackets")

#define VELM_API_FORWARD_DEST_RTSP_FIELDS(X)                                \
  VELM_API_RTSP_INBOUND_FIELDS(X)                                           \
  X(uint64_t, OutboundRTPPacketsReportedLost, "outboundRTPPacketsReportedLost") \
  X(uint64_t, OutboundRTCPPackets, "outboundRTCPPackets")

#define VELM_API_RTMP_FIELDS(X)            \
  X(std::string, RemoteAddr, "remoteAddr") \
  X(uint64_t, InboundBytes, "inboundBytes") \
  X(uint64_t, OutboundBytes, "outboundBytes")

#define VELM_API_WEBRTC_FIELDS(X)                                     \
  X(std::string, RemoteAddr, "remoteAddr")                            \
  X(bool, PeerConnectionEstablished, "peerConnectionEstablished")     \
  X(std::string, LocalCandidate, "localCandidate")                    \
  X(std::string, RemoteCandidate, "remoteCandidate")                  \
  X(uint64_t, InboundBytes, "inboundBytes")                           \
  X(uint64_t, InboundRTPPackets, "inboundRTPPackets")                 \
  X(uint64_t, InboundRTPPacketsLost, "inboundRTPPacketsLost")         \
  X(double, InboundRTPPacketsJitter, "inboundRTPPacketsJitter")       \
  X(uint64_t, InboundRTCPPackets, "inboundRTCPPackets")               \
  X(uint64_t, OutboundBytes, "outboundBytes")                         \
  X(uint64_t, OutboundRTPPackets, "outboundRTPPackets")               \
  X(uint64_t, OutboundRTCPPackets, "outboundRTCPPackets")

#define VELM_API_STATIC_SOURCE_WEBRTC_FIELDS(X) VELM_API_WEBRTC_FIELDS(X)
#define VELM_API_FORWARD_DEST_WEBRTC_FIELDS(X) \
  VELM_API_WEBRTC_FIELDS(X)                    \
  X(uint64_t, OutboundFramesDiscarded, "outboundFramesDiscarded")

#define VELM_API_STATIC_SOURCE_MOQ_FIELDS(X) \
  X(std::string, RemoteAddr, "remoteAddr")   \
  X(std::string, Transport, "transport")     \
  X(uint64_t, InboundBytes, "inboundBytes")

#define VELM_API_FORWARD_DEST_MOQ_FIELDS(X) \
  X(std::string, RemoteAddr, "remoteAddr")  \
  X(std::string, Transport, "transport")    \
  X(uint64_t, OutboundBytes, "outboundBytes")

// The connection statistics of the SRT stack.
#define VELM_API_STATIC_SOURCE_SRT_FIELDS(X)                               \
  X(std::string, RemoteAddr, "remoteAddr")                                 \
  X(uint64_t, PacketsSent, "packetsSent")                                  \
  X(uint64_t, PacketsReceived, "packetsReceived")                          \
  X(uint64_t, PacketsSentUnique, "packetsSentUnique")                      \
  X(uint64_t, PacketsReceivedUnique, "packetsReceivedUnique")              \
  X(uint64_t, PacketsSendLoss, "packetsSendLoss")                          \
  X(uint64_t, PacketsReceivedLoss, "packetsReceivedLoss")                  \
  X(uint64_t, PacketsRetrans, "packetsRetrans")                            \
  X(uint64_t, PacketsReceivedRetrans, "packetsReceivedRetrans")            \
  X(uint64_t, PacketsSentACK, "packetsSentACK")                            \
  X(uint64_t, PacketsReceivedACK, "packetsReceivedACK")                    \
  X(uint64_t, PacketsSentNAK, "packetsSentNAK")                            \
  X(uint64_t, PacketsReceivedNAK, "packetsReceivedNAK")                    \
  X(uint64_t, PacketsSentKM, "packetsSentKM")                              \
  X(uint64_t, PacketsReceivedKM, "packetsReceivedKM")                      \
  X(uint64_t, UsSndDuration, "usSndDuration")                              \
  X(uint64_t, PacketsReceivedBelated, "packetsReceivedBelated")            \
  X(uint64_t, PacketsSendDrop, "packetsSendDrop")                          \
  X(uint64_t, PacketsReceivedDrop, "packetsReceivedDrop")                  \
  X(uint64_t, PacketsReceivedUndecrypt, "packetsReceivedUndecrypt")        \
  X(uint64_t, BytesReceived, "bytesReceived")                              \
  X(uint64_t, BytesSent, "bytesSent")                                      \
  X(uint64_t, BytesSentUnique, "bytesSentUnique")                          \
  X(uint64_t, BytesReceivedUnique, "bytesReceivedUnique")                  \
  X(uint64_t, BytesReceivedLoss, "bytesReceivedLoss")                      \
  X(uint64_t, BytesRetrans, "bytesRetrans")                                \
  X(uint64_t, BytesReceivedRetrans, "bytesReceivedRetrans")                \
  X(uint64_t, BytesReceivedBelated, "bytesReceivedBelated")                \
  X(uint64_t, BytesSendDrop, "bytesSendDrop")                              \
  X(uint64_t, BytesReceivedDrop, "bytesReceivedDrop")                      \
  X(uint64_t, BytesReceivedUndecrypt, "bytesReceivedUndecrypt")            \
  X(double, UsPacketsSendPeriod, "usPacketsSendPeriod")                    \
  X(uint64_t, PacketsFlowWindow, "packetsFlowWindow")                      \
  X(uint64_t, PacketsFlightSize, "packetsFlightSize")                      \
  X(double, MsRTT, "msRTT")                                                \
  X(double, MbpsSendRate, "mbpsSendRate")                                  \
  X(double, MbpsReceiveRate, "mbpsReceiveRate")                            \
  X(double, MbpsLinkCapacity, "mbpsLinkCapacity")                          \
  X(uint64_t, BytesAvailSendBuf, "bytesAvailSendBuf")                      \
  X(uint64_t, BytesAvailReceiveBuf, "bytesAvailReceiveBuf")                \
  X(double, MbpsMaxBW, "mbpsMaxBW")                                        \
  X(uint64_t, ByteMSS, "byteMSS")                                          \
  X(uint64_t, PacketsSendBuf, "packetsSendBuf")                            \
  X(uint64_t, BytesSendBuf, "bytesSendBuf")                                \
  X(uint64_t, MsSendBuf, "msSendBuf")                                      \
  X(uint64_t, MsSendTsbPdDelay, "msSendTsbPdDelay")                        \
  X(uint64_t, PacketsReceiveBuf, "packetsReceiveBuf")                      \
  X(uint64_t, BytesReceiveBuf, "bytesReceiveBuf")                          \
  X(uint64_t, MsReceiveBuf, "msReceiveBuf")                                \
  X(uint64_t, MsReceiveTsbPdDelay, "msReceiveTsbPdDelay")                  \
  X(uint64_t, PacketsReorderTolerance, "packetsReorderTolerance")          \
  X(uint64_t, PacketsReceivedAvgBelatedTime, "packetsReceivedAvgBelatedTime") \
  X(double, PacketsSendLossRate, "packetsSendLossRate")                    \
  X(double, PacketsReceivedLossRate, "packetsReceivedLossRate")

#define VELM_API_FORWARD_DEST_SRT_FIELDS(X) \
  VELM_API_STATIC_SOURCE_SRT_FIELDS(X)      \
  X(uint64_t, OutboundFramesDiscarded, "outboundFramesDiscarded")

#define VELM_API_RECORD_MEMBER(type, name, key) type name{};

#define VELM_API_RECORD(Type, FIELDS)          \
  struct Type {                                \
    FIELDS(VELM_API_RECORD_MEMBER)             \
    [[nodiscard]] JSON MarshalJSON() const;    \
  };

VELM_API_RECORD(APIStaticSourceTypeSpecificRTSP, VELM_API_STATIC_SOURCE_RTSP_FIELDS)
VELM_API_RECORD(APIStaticSourceTypeSpecificRTMP, VELM_API_RTMP_FIELDS)
VELM_API_RECORD(APIStaticSourceTypeSpecificWebRTC, VELM_API_STATIC_SOURCE_WEBRTC_FIELDS)
VELM_API_RECORD(APIStaticSourceTypeSpecificMoQ, VELM_API_STATIC_SOURCE_MOQ_FIELDS)
VELM_API_RECORD(APIStaticSourceTypeSpecificSRT, VELM_API_STATIC_SOURCE_SRT_FIELDS)
VELM_API_RECORD(APIForwardDestTypeSpecificRTSP, VELM_API_FORWARD_DEST_RTSP_FIELDS)
VELM_API_RECORD(APIForwardDestTypeSpecificRTMP, VELM_API_RTMP_FIELDS)
VELM_API_RECORD(APIForwardDestTypeSpecificWebRTC, VELM_API_FORWARD_DEST_WEBRTC_FIELDS)
VELM_API_RECORD(APIForwardDestTypeSpecificMoQ, VELM_API_FORWARD_DEST_MOQ_FIELDS)
VELM_API_RECORD(APIForwardDestTypeSpecificSRT, VELM_API_FORWARD_DEST_SRT_FIELDS)

// One of the records, or none (written as null).
using APIStaticSourceTypeSpecific =
    std::variant<std::monostate, APIStaticSourceTypeSpecificRTSP, APIStaticSourceTypeSpecificRTMP,
                 APIStaticSourceTypeSpecificWebRTC, APIStaticSourceTypeSpecificMoQ, APIStaticSourceTypeSpecificSRT>;
using APIForwardDestTypeSpecific =
    std::variant<std::monostate, APIForwardDestTypeSpecificRTSP, APIForwardDestTypeSpecificRTMP,
                 APIForwardDestTypeSpecificWebRTC, APIForwardDestTypeSpecificMoQ, APIForwardDestTypeSpecificSRT>;

// ---- static sources ----

// "idle", "running", "error".
using APIStaticSourceState = std::string;
inline constexpr std::string_view APIStaticSourceStateIdle = "idle";
inline constexpr std::string_view APIStaticSourceStateRunning = "running";
inline constexpr std::string_view APIStaticSourceStateError = "error";

struct APIStaticSource {
  common::LocalTime Created;
  APIStaticSourceState State;
  std::string LastError;
  std::string Type;  // "rtspSource", "rpiCameraSource", ...
  APIStaticSourceTypeSpecific TypeSpecific;
  [[nodiscard]] JSON MarshalJSON() const;
};

// What a static source's client reports of itself.
struct StaticSourceInfo {
  APIStaticSourceTypeSpecific TypeSpecific;
};

// Newer path settings, handed to a running client.
using ReloadConfChannel = common::Channel<std::shared_ptr<const conf::Path>>;

// One run of a static source's client. The run ends when its task is
// cancelled (the handler stops it); otherwise it returns only with an error.
struct StaticSourceRunParams {
  // The source URL with its placeholders filled in.
  std::string ResolvedSource;
  // The path settings at the start of the run.
  std::shared_ptr<const conf::Path> Conf;
  // Newer settings during the run; never closed by the handler.
  std::shared_ptr<ReloadConfChannel> ReloadConf;
};

// ---- forward destinations ----

// "rtsp", "rtmp", "srt", "moq", "webRTC".
using APIForwardDestType = std::string;
// "rtsp", "rtsps", "rtmp", "rtmps", "srt", "moq", "whip", "whips".
using APIForwardDestProtocol = std::string;
// "idle", "forwarding", "error".
using APIForwardDestState = std::string;
inline constexpr std::string_view APIForwardDestStateIdle = "idle";
inline constexpr std::string_view APIForwardDestStateForwarding = "forwarding";
inline constexpr std::string_view APIForwardDestStateError = "error";

struct APIForwardDest {
  common::UUID ID;
  int64_t Pos = 0;
  common::LocalTime Created;
  APIForwardDestState State;
  std::string LastError;
  uint64_t OutboundBytes = 0;
  APIForwardDestType Type;
  APIForwardDestTypeSpecific TypeSpecific;
  // Deprecated: the settings, "dest" sanitised and the bearer token
  // redacted.
  conf::ForwardDest Conf;
  // Deprecated.
  APIForwardDestProtocol Protocol;
  [[nodiscard]] JSON MarshalJSON() const;
};

struct APIForwardDestList {
  int ItemCount = 0;
  int PageCount = 0;
  std::vector<APIForwardDest> Items;
  [[nodiscard]] JSON MarshalJSON() const;
};

// What a forward destination's client reports of itself.
struct ForwardDestInfo {
  uint64_t OutboundBytes = 0;
  APIForwardDestTypeSpecific TypeSpecific;
};

}  // namespace velm::defs
