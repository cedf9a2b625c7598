/*
 * Turns the records that describe connections, sessions, muxers, recordings and plain status
 * replies into JSON. A record's MarshalJSON builds one object key by key, and the order of the
 * assignments is the order of the keys in the dumped text, so moving a line changes the output.
 * APIList does the same for a page of records by calling MarshalJSON on its elements. Two small
 * helpers write identifiers as text and unset optionals as null. The methods only read the record,
 * so its counters and times must be filled in before the call.
 */
#include "internal/defs/api_servers.hpp"

#include <nlohmann/json.hpp>

namespace velm::defs {

namespace {

JSON UUIDJSON(const common::UUID& id) { return id.String(); }

// An unset optional becomes null while a set but empty string stays "", so a reader can tell the
// two apart. Both branches spell out JSON because the conditional operator needs a common type.
JSON OptionalText(const std::optional<std::string>& s) { return s ? JSON(*s) : JSON(nullptr); }

}  // namespace

// The counts are written as stored, not derived from Items: a list with two items and untouched
// counts still says "itemCount":0. Paging therefore has to set them before this call.
template <typename T>
JSON APIList<T>::MarshalJSON() const {
  JSON j = JSON::object();
  j["itemCount"] = ItemCount;
  j["pageCount"] = PageCount;
  // The explicit array matters for an empty list: a default JSON value is null, and without a
  // push_back it would stay null instead of [].
  JSON items = JSON::array();
  for (const auto& i : Items) items.push_back(i.MarshalJSON());
  j["items"] = std::move(items);
  return j;
}

// The member is defined in this source file, so code that includes only the header cannot
// instantiate it. Each line emits it for one record type; dropping one leaves callers of that list
// with an undefined symbol at link time.
template struct APIList<APIRTSPConn>;
template struct APIList<APIRTSPSession>;
template struct APIList<APIRTMPConn>;
template struct APIList<APIHLSMuxer>;
template struct APIList<APIHLSSession>;
template struct APIList<APISRTConn>;
template struct APIList<APIWebRTCSession>;
template struct APIList<APIMoQSession>;
template struct APIList<APIRecording>;

JSON APIRTSPConn::MarshalJSON() const {
  JSON j = JSON::object();
  j["id"] = UUIDJSON(ID);
  j["created"] = TimeJSON(Created);
  j["remoteAddr"] = RemoteAddr;
  // The key is kept with null when no session is set, so the set of keys is the same for every
  // connection.
  j["session"] = Session ? UUIDJSON(*Session) : JSON(nullptr);
  j["tunnel"] = Tunnel;
  j["inboundBytes"] = InboundBytes;
  j["outboundBytes"] = OutboundBytes;
  // The byte counters go out a second time under other keys. Both read the same field, so the two
  // values agree within one reply.
  j["bytesReceived"] = InboundBytes;
  j["bytesSent"] = OutboundBytes;
  return j;
}

JSON APIRTSPSession::MarshalJSON() const {
  JSON j = JSON::object();
  j["id"] = UUIDJSON(ID);
  j["created"] = TimeJSON(Created);
  j["remoteAddr"] = RemoteAddr;
  j["state"] = State;
  j["path"] = Path;
  j["query"] = Query;
  j["user"] = User;
  j["userAgent"] = UserAgent;
  j["transport"] = OptionalText(Transport);
  j["profile"] = OptionalText(Profile);
  JSON conns = JSON::array();
  for (const auto& c : Conns) conns.push_back(UUIDJSON(c));
  j["conns"] = std::move(conns);
  j["inboundBytes"] = InboundBytes;
  j["inboundRTPPackets"] = InboundRTPPackets;
  j["inboundRTPPacketsLost"] = InboundRTPPacketsLost;
  j["inboundRTPPacketsInError"] = InboundRTPPacketsInError;
  j["inboundRTPPacketsJitter"] = InboundRTPPacketsJitter;
  j["inboundRTCPPackets"] = InboundRTCPPackets;
  j["inboundRTCPPacketsInError"] = InboundRTCPPacketsInError;
  j["outboundBytes"] = OutboundBytes;
  j["outboundRTPPackets"] = OutboundRTPPackets;
  j["outboundRTPPacketsReportedLost"] = OutboundRTPPacketsReportedLost;
  j["outboundRTPPacketsDiscarded"] = OutboundRTPPacketsDiscarded;
  j["outboundRTCPPackets"] = OutboundRTCPPackets;
  // Second keys for counters already written above. Not all have one: the outbound packets
  // reported lost or discarded appear once, and "rtpPacketsLost" carries the inbound loss, not the
  // outbound one.
  j["bytesReceived"] = InboundBytes;
  j["bytesSent"] = OutboundBytes;
  j["rtpPacketsReceived"] = InboundRTPPackets;
  j["rtpPacketsSent"] = OutboundRTPPackets;
  j["rtpPacketsLost"] = InboundRTPPacketsLost;
  j["rtpPacketsInError"] = InboundRTPPacketsInError;
  j["rtpPacketsJitter"] = InboundRTPPacketsJitter;
  j["rtcpPacketsReceived"] = InboundRTCPPackets;
  j["rtcpPacketsSent"] = OutboundRTCPPackets;
  j["rtcpPacketsInError"] = InboundRTCPPacketsInError;
  return j;
}

JSON APIRTMPConn::MarshalJSON() const {
  JSON j = JSON::object();
  j["id"] = UUIDJSON(ID);
  j["created"] = TimeJSON(Created);
  j["remoteAddr"] = RemoteAddr;
  j["state"] = State;
  j["path"] = Path;
  j["query"] = Query;
  j["user"] = User;
  j["userAgent"] = UserAgent;
  j["inboundBytes"] = InboundBytes;
  j["outboundBytes"] = OutboundBytes;
  j["outboundFramesDiscarded"] = OutboundFramesDiscarded;
  j["bytesReceived"] = InboundBytes;
  j["bytesSent"] = OutboundBytes;
  return j;
}

// A muxer is identified by its path, so there is no "id". Only outgoing traffic is counted, which
// is why "bytesSent" has no receiving counterpart.
JSON APIHLSMuxer::MarshalJSON() const {
  JSON j = JSON::object();
  j["path"] = Path;
  j["created"] = TimeJSON(Created);
  j["lastRequest"] = TimeJSON(LastRequest);
  j["outboundBytes"] = OutboundBytes;
  j["outboundFramesDiscarded"] = OutboundFramesDiscarded;
  j["bytesSent"] = OutboundBytes;
  return j;
}

JSON APIHLSSession::MarshalJSON() const {
  JSON j = JSON::object();
  j["id"] = UUIDJSON(ID);
  j["created"] = TimeJSON(Created);
  j["remoteAddr"] = RemoteAddr;
  j["path"] = Path;
  j["query"] = Query;
  j["user"] = User;
  j["userAgent"] = UserAgent;
  j["isCDN"] = IsCDN;
  j["outboundBytes"] = OutboundBytes;
  return j;
}

// Adds the statistics to the caller's object instead of returning a nested one, so they land
// wherever the call stands in the key order. A key already present in j would be overwritten.
void APISRTStats::AppendJSON(JSON& j) const {
#define VELM_API_APPEND_FIELD(name, key, type) j[key] = name;
  VELM_API_SRT_STATS_FIELDS(VELM_API_APPEND_FIELD)
#undef VELM_API_APPEND_FIELD
}

JSON APISRTConn::MarshalJSON() const {
  JSON j = JSON::object();
  j["id"] = UUIDJSON(ID);
  j["created"] = TimeJSON(Created);
  j["remoteAddr"] = RemoteAddr;
  j["state"] = State;
  j["path"] = Path;
  j["query"] = Query;
  j["user"] = User;
  // Keeps the statistics flat, between "user" and "outboundFramesDiscarded".
  Stats.AppendJSON(j);
  j["outboundFramesDiscarded"] = OutboundFramesDiscarded;
  return j;
}

JSON APIWebRTCSession::MarshalJSON() const {
  JSON j = JSON::object();
  j["id"] = UUIDJSON(ID);
  j["created"] = TimeJSON(Created);
  j["remoteAddr"] = RemoteAddr;
  j["peerConnectionEstablished"] = PeerConnectionEstablished;
  j["localCandidate"] = LocalCandidate;
  j["remoteCandidate"] = RemoteCandidate;
  j["state"] = State;
  j["path"] = Path;
  j["query"] = Query;
  j["user"] = User;
  j["userAgent"] = UserAgent;
  j["inboundBytes"] = InboundBytes;
  j["inboundRTPPackets"] = InboundRTPPackets;
  j["inboundRTPPacketsLost"] = InboundRTPPacketsLost;
  j["inboundRTPPacketsJitter"] = InboundRTPPacketsJitter;
  j["inboundRTCPPackets"] = InboundRTCPPackets;
  j["outboundBytes"] = OutboundBytes;
  j["outboundRTPPackets"] = OutboundRTPPackets;
  j["outboundRTCPPackets"] = OutboundRTCPPackets;
  j["outboundFramesDiscarded"] = OutboundFramesDiscarded;
  j["bytesReceived"] = InboundBytes;
  j["bytesSent"] = OutboundBytes;
  j["rtpPacketsReceived"] = InboundRTPPackets;
  j["rtpPacketsSent"] = OutboundRTPPackets;
  j["rtpPacketsLost"] = InboundRTPPacketsLost;
  j["rtpPacketsJitter"] = InboundRTPPacketsJitter;
  j["rtcpPacketsReceived"] = InboundRTCPPackets;
  j["rtcpPacketsSent"] = OutboundRTCPPackets;
  return j;
}

JSON APIMoQSession::MarshalJSON() const {
  JSON j = JSON::object();
  j["id"] = UUIDJSON(ID);
  j["created"] = TimeJSON(Created);
  j["remoteAddr"] = RemoteAddr;
  j["state"] = State;
  j["path"] = Path;
  j["query"] = Query;
  j["userAgent"] = UserAgent;
  j["transport"] = Transport;
  j["version"] = Version;
  j["inboundBytes"] = InboundBytes;
  j["outboundBytes"] = OutboundBytes;
  return j;
}

JSON APIInfo::MarshalJSON() const {
  JSON j = JSON::object();
  j["version"] = Version;
  j["started"] = TimeJSON(Started);
  return j;
}

// The double braces matter: nlohmann/json reads a list made up of pairs that start with a string
// as an object, so this gives {"status":...} and not an array.
JSON APIOK::MarshalJSON() const { return JSON{{"status", Status}}; }

JSON APIError::MarshalJSON() const {
  JSON j = JSON::object();
  j["status"] = Status;
  j["error"] = Error;
  return j;
}

JSON APIRecordingSegment::MarshalJSON() const { return JSON{{"start", TimeJSON(Start)}}; }

JSON APIRecording::MarshalJSON() const {
  JSON j = JSON::object();
  j["name"] = Name;
  JSON segments = JSON::array();
  for (const auto& s : Segments) segments.push_back(s.MarshalJSON());
  j["segments"] = std::move(segments);
  return j;
}

}  // namespace velm::defs
