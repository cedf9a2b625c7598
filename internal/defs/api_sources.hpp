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
#include "internal/defs/api_list.hpp"
#include "internal/defs/api_records.hpp"
#include "internal/defs/fields.hpp"
#include "internal/defs/json.hpp"

namespace velm::defs {

// ---- type-specific records ----
//
// Field tables as in internal/defs/fields.hpp; the SRT records hold the
// statistics of internal/defs/api_records.hpp.

#define VELM_API_RTSP_INBOUND_FIELDS(FIELD, REPEAT, EMBED)                    \
  FIELD(std::string, RemoteAddr, "remoteAddr", {})                            \
  FIELD(std::string, Transport, "transport", {})                              \
  FIELD(uint64_t, InboundBytes, "inboundBytes", {})                           \
  FIELD(uint64_t, InboundRTPPackets, "inboundRTPPackets", {})                 \
  FIELD(uint64_t, InboundRTPPacketsLost, "inboundRTPPacketsLost", {})         \
  FIELD(uint64_t, InboundRTPPacketsInError, "inboundRTPPacketsInError", {})   \
  FIELD(double, InboundRTPPacketsJitter, "inboundRTPPacketsJitter", {})       \
  FIELD(uint64_t, InboundRTCPPackets, "inboundRTCPPackets", {})               \
  FIELD(uint64_t, InboundRTCPPacketsInError, "inboundRTCPPacketsInError", {}) \
  FIELD(uint64_t, OutboundBytes, "outboundBytes", {})                         \
  FIELD(uint64_t, OutboundRTPPackets, "outboundRTPPackets", {})

#define VELM_API_STATIC_SOURCE_RTSP_FIELDS(FIELD, REPEAT, EMBED) \
  VELM_API_RTSP_INBOUND_FIELDS(FIELD, REPEAT, EMBED)             \
  FIELD(uint64_t, OutboundRTCPPackets, "outboundRTCPPackets", {})

#define VELM_API_FORWARD_DEST_RTSP_FIELDS(FIELD, REPEAT, EMBED)                         \
  VELM_API_RTSP_INBOUND_FIELDS(FIELD, REPEAT, EMBED)                                    \
  FIELD(uint64_t, OutboundRTPPacketsReportedLost, "outboundRTPPacketsReportedLost", {}) \
  FIELD(uint64_t, OutboundRTCPPackets, "outboundRTCPPackets", {})

#define VELM_API_RTMP_FIELDS(FIELD, REPEAT, EMBED)  \
  FIELD(std::string, RemoteAddr, "remoteAddr", {})  \
  FIELD(uint64_t, InboundBytes, "inboundBytes", {}) \
  FIELD(uint64_t, OutboundBytes, "outboundBytes", {})

#define VELM_API_WEBRTC_FIELDS(FIELD, REPEAT, EMBED)                      \
  FIELD(std::string, RemoteAddr, "remoteAddr", {})                        \
  FIELD(bool, PeerConnectionEstablished, "peerConnectionEstablished", {}) \
  FIELD(std::string, LocalCandidate, "localCandidate", {})                \
  FIELD(std::string, RemoteCandidate, "remoteCandidate", {})              \
  FIELD(uint64_t, InboundBytes, "inboundBytes", {})                       \
  FIELD(uint64_t, InboundRTPPackets, "inboundRTPPackets", {})             \
  FIELD(uint64_t, InboundRTPPacketsLost, "inboundRTPPacketsLost", {})     \
  FIELD(double, InboundRTPPacketsJitter, "inboundRTPPacketsJitter", {})   \
  FIELD(uint64_t, InboundRTCPPackets, "inboundRTCPPackets", {})           \
  FIELD(uint64_t, OutboundBytes, "outboundBytes", {})                     \
  FIELD(uint64_t, OutboundRTPPackets, "outboundRTPPackets", {})           \
  FIELD(uint64_t, OutboundRTCPPackets, "outboundRTCPPackets", {})

#define VELM_API_STATIC_SOURCE_WEBRTC_FIELDS(FIELD, REPEAT, EMBED) VELM_API_WEBRTC_FIELDS(FIELD, REPEAT, EMBED)
#define VELM_API_FORWARD_DEST_WEBRTC_FIELDS(FIELD, REPEAT, EMBED) \
  VELM_API_WEBRTC_FIELDS(FIELD, REPEAT, EMBED)                    \
  FIELD(uint64_t, OutboundFramesDiscarded, "outboundFramesDiscarded", {})

#define VELM_API_STATIC_SOURCE_MOQ_FIELDS(FIELD, REPEAT, EMBED) \
  FIELD(std::string, RemoteAddr, "remoteAddr", {})              \
  FIELD(std::string, Transport, "transport", {})                \
  FIELD(uint64_t, InboundBytes, "inboundBytes", {})

#define VELM_API_FORWARD_DEST_MOQ_FIELDS(FIELD, REPEAT, EMBED) \
  FIELD(std::string, RemoteAddr, "remoteAddr", {})             \
  FIELD(std::string, Transport, "transport", {})               \
  FIELD(uint64_t, OutboundBytes, "outboundBytes", {})

// The SRT records: the remote address and the SRT stack's statistics.
#define VELM_API_STATIC_SOURCE_SRT_FIELDS(FIELD, REPEAT, EMBED) \
  FIELD(std::string, RemoteAddr, "remoteAddr", {})              \
  VELM_API_SRT_STATS_FIELDS(FIELD, VELM_API_FIELD_NONE, EMBED)

#define VELM_API_FORWARD_DEST_SRT_FIELDS(FIELD, REPEAT, EMBED) \
  VELM_API_STATIC_SOURCE_SRT_FIELDS(FIELD, REPEAT, EMBED)      \
  FIELD(uint64_t, OutboundFramesDiscarded, "outboundFramesDiscarded", {})

#define VELM_API_TYPE_SPECIFIC(Type, FIELDS) \
  struct Type {                              \
    VELM_API_RECORD(FIELDS)                  \
  };

VELM_API_TYPE_SPECIFIC(APIStaticSourceTypeSpecificRTSP, VELM_API_STATIC_SOURCE_RTSP_FIELDS)
VELM_API_TYPE_SPECIFIC(APIStaticSourceTypeSpecificRTMP, VELM_API_RTMP_FIELDS)
VELM_API_TYPE_SPECIFIC(APIStaticSourceTypeSpecificWebRTC, VELM_API_STATIC_SOURCE_WEBRTC_FIELDS)
VELM_API_TYPE_SPECIFIC(APIStaticSourceTypeSpecificMoQ, VELM_API_STATIC_SOURCE_MOQ_FIELDS)
VELM_API_TYPE_SPECIFIC(APIStaticSourceTypeSpecificSRT, VELM_API_STATIC_SOURCE_SRT_FIELDS)
VELM_API_TYPE_SPECIFIC(APIForwardDestTypeSpecificRTSP, VELM_API_FORWARD_DEST_RTSP_FIELDS)
VELM_API_TYPE_SPECIFIC(APIForwardDestTypeSpecificRTMP, VELM_API_RTMP_FIELDS)
VELM_API_TYPE_SPECIFIC(APIForwardDestTypeSpecificWebRTC, VELM_API_FORWARD_DEST_WEBRTC_FIELDS)
VELM_API_TYPE_SPECIFIC(APIForwardDestTypeSpecificMoQ, VELM_API_FORWARD_DEST_MOQ_FIELDS)
VELM_API_TYPE_SPECIFIC(APIForwardDestTypeSpecificSRT, VELM_API_FORWARD_DEST_SRT_FIELDS)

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

// Type: "rtspSource", "rpiCameraSource", ...
#define VELM_API_STATIC_SOURCE_FIELDS(FIELD, REPEAT, EMBED) \
  FIELD(common::LocalTime, Created, "created", {})          \
  FIELD(APIStaticSourceState, State, "state", {})           \
  FIELD(std::string, LastError, "lastError", {})            \
  FIELD(std::string, Type, "type", {})                      \
  FIELD(APIStaticSourceTypeSpecific, TypeSpecific, "typeSpecific", {})

struct APIStaticSource {
  VELM_API_RECORD(VELM_API_STATIC_SOURCE_FIELDS)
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

// Conf (deprecated) holds the settings, "dest" sanitised and the bearer
// token redacted; Protocol is deprecated too.
#define VELM_API_FORWARD_DEST_FIELDS(FIELD, REPEAT, EMBED)                   \
  FIELD(common::UUID, ID, "id", {})                                          \
  FIELD(int64_t, Pos, "pos", {})                                             \
  FIELD(common::LocalTime, Created, "created", {})                           \
  FIELD(APIForwardDestState, State, "state", {})                             \
  FIELD(std::string, LastError, "lastError", {})                             \
  FIELD(uint64_t, OutboundBytes, "outboundBytes", Metric("_outbound_bytes")) \
  FIELD(APIForwardDestType, Type, "type", {})                                \
  FIELD(APIForwardDestTypeSpecific, TypeSpecific, "typeSpecific", {})        \
  FIELD(conf::ForwardDest, Conf, "conf", {})                                 \
  FIELD(APIForwardDestProtocol, Protocol, "protocol", {})

struct APIForwardDest {
  VELM_API_RECORD(VELM_API_FORWARD_DEST_FIELDS)
};

using APIForwardDestList = APIList<APIForwardDest>;

// What a forward destination's client reports of itself.
struct ForwardDestInfo {
  uint64_t OutboundBytes = 0;
  APIForwardDestTypeSpecific TypeSpecific;
};

}  // namespace velm::defs
