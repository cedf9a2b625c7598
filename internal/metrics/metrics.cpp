#include "internal/metrics/metrics.hpp"

#include <charconv>
#include <cmath>
#include <utility>

#include "common/runtime.hpp"
#include "common/url.hpp"
#include "internal/core/path_manager.hpp"
#include "internal/defs/api_path.hpp"
#include "internal/defs/api_sources.hpp"

namespace velm::metrics {

namespace httpp = protocols::httpp;

namespace {

// The query of one request: "type" and the filters, each with its first
// non-empty value.
class Query {
 public:
  explicit Query(std::string_view raw) {
    // Pair by pair, so that one malformed pair does not hide the others.
    while (!raw.empty()) {
      const size_t amp = raw.find('&');
      const std::string_view pair = raw.substr(0, amp);
      raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
      auto parsed = common::ParseQuery(pair);
      if (!parsed) continue;
      for (auto& [k, v] : *parsed) {
        if (!v.empty() && !values_.contains(k)) values_.emplace(std::move(k), std::move(v));
      }
    }
    for (const auto& [k, v] : values_) {
      if (k != "type" && kFilters.contains(k)) filterActive_ = true;
    }
  }

  // The value of a parameter, or nullptr when it is absent.
  [[nodiscard]] const std::string* Get(std::string_view key) const {
    auto it = values_.find(std::string(key));
    return it == values_.end() ? nullptr : &it->second;
  }
  [[nodiscard]] bool FilterActive() const { return filterActive_; }
  // Whether a section of this type word is wanted by "type".
  [[nodiscard]] bool TypeAllows(std::string_view type) const {
    const std::string* t = Get("type");
    return t == nullptr || *t == type;
  }

 private:
  static inline const std::map<std::string, int, std::less<>> kFilters = {
      {"path", 0},         {"forward_dest", 0},   {"hls_muxer", 0},     {"hls_session", 0}, {"rtsp_conn", 0},
      {"rtsp_session", 0}, {"rtsps_conn", 0},     {"rtsps_session", 0}, {"rtmp_conn", 0},   {"rtmps_conn", 0},
      {"srt_conn", 0},     {"webrtc_session", 0}, {"moq_session", 0},
  };
  std::map<std::string, std::string> values_;
  bool filterActive_ = false;
};

// One value of a line.
struct Num {
  bool isFloat = false;
  int64_t i = 0;
  double f = 0;
};

template <typename T>
struct Line {
  std::string_view name;
  Num (*get)(const T&);
};

template <typename T, uint64_t T::*M>
Num U(const T& r) {
  return {false, static_cast<int64_t>(r.*M), 0};
}
template <typename T, double T::*M>
Num F(const T& r) {
  return {true, 0, r.*M};
}
template <typename T>
Num One(const T&) {
  return {false, 1, 0};
}

// A section of items of type T from one list operation.
template <typename T>
struct Section {
  std::string_view type;
  std::string_view filter;
  std::vector<std::string_view> headers;
  std::string_view depHeader;  // empty: no deprecated part
  std::vector<Line<T>> lines;
  std::vector<Line<T>> depLines;
  std::string (*key)(const T&);  // what the section's filter is compared with
  std::map<std::string, std::string> (*tagsOf)(const T&);
};

template <typename T>
void write(std::string& buf, const Line<T>& l, const std::string& tag_set, const Num& n) {
  if (n.isFloat) {
    metricFloat(buf, l.name, tag_set, n.f);
  } else {
    metric(buf, l.name, tag_set, n.i);
  }
}

template <typename T>
void zeroLines(std::string& buf, const std::vector<Line<T>>& lines) {
  for (const auto& l : lines) metric(buf, l.name, "", 0);
}

void headers(std::string& buf, const std::vector<std::string_view>& hs) {
  for (auto h : hs) {
    buf += h;
    buf += '\n';
  }
}

// The section rule from the list call on: `items` is null when the call
// failed.
template <typename T>
void writeItems(std::string& buf, const Section<T>& s, const std::vector<T>* items, const std::string* filter) {
  if (items == nullptr || items->empty()) {
    if (filter != nullptr) return;
    headers(buf, s.headers);
    zeroLines(buf, s.lines);
    buf += '\n';
    if (!s.depHeader.empty()) {
      buf += s.depHeader;
      buf += '\n';
      zeroLines(buf, s.depLines);
      buf += '\n';
    }
    return;
  }
  std::vector<std::pair<const T*, std::string>> matching;
  for (const auto& it : *items) {
    if (filter == nullptr || s.key(it) == *filter) matching.emplace_back(&it, tags(s.tagsOf(it)));
  }
  headers(buf, s.headers);
  for (const auto& [it, t] : matching) {
    for (const auto& l : s.lines) write(buf, l, t, l.get(*it));
  }
  buf += '\n';
  if (!s.depHeader.empty()) {
    buf += s.depHeader;
    buf += '\n';
    for (const auto& [it, t] : matching) {
      for (const auto& l : s.depLines) write(buf, l, t, l.get(*it));
    }
    buf += '\n';
  }
}

template <typename T>
std::string idKey(const T& r) {
  return r.ID.String();
}

// id, path, remoteAddr, state.
template <typename T>
std::map<std::string, std::string> sessionTags(const T& r) {
  return {{"id", r.ID.String()}, {"path", r.Path}, {"remoteAddr", r.RemoteAddr}, {"state", r.State}};
}

// ---- the catalogue ----

using defs::APIHLSMuxer;
using defs::APIHLSSession;
using defs::APIMoQSession;
using defs::APIRTMPConn;
using defs::APIRTSPConn;
using defs::APIRTSPSession;
using defs::APISRTConn;
using defs::APIWebRTCSession;

Section<APIHLSSession> hlsSessions() {
  return {"hls_sessions",
          "hls_session",
          {"# HLS sessions", "# The remoteAddr label is deprecated."},
          "",
          {{"hls_sessions", One<APIHLSSession>},
           {"hls_sessions_outbound_bytes", U<APIHLSSession, &APIHLSSession::OutboundBytes>}},
          {},
          idKey<APIHLSSession>,
          [](const APIHLSSession& r) -> std::map<std::string, std::string> {
            return {{"id", r.ID.String()}, {"path", r.Path}, {"remoteAddr", r.RemoteAddr}};
          }};
}

Section<APIHLSMuxer> hlsMuxers() {
  return {"hls_muxers",
          "hls_muxer",
          {"# HLS muxers"},
          "# HLS muxers (deprecated)",
          {{"hls_muxers", One<APIHLSMuxer>},
           {"hls_muxers_outbound_bytes", U<APIHLSMuxer, &APIHLSMuxer::OutboundBytes>},
           {"hls_muxers_outbound_frames_discarded", U<APIHLSMuxer, &APIHLSMuxer::OutboundFramesDiscarded>}},
          {{"hls_muxers_bytes_sent", U<APIHLSMuxer, &APIHLSMuxer::OutboundBytes>}},
          [](const APIHLSMuxer& r) { return r.Path; },
          [](const APIHLSMuxer& r) -> std::map<std::string, std::string> {
            return {{"name", r.Path}};
          }};
}

// Sections 5 and 7 (prefix "rtsp" or "rtsps").
Section<APIRTSPConn> rtspConns(bool s) {
  using C = APIRTSPConn;
  return {s ? "rtsps_conns" : "rtsp_conns",
          s ? "rtsps_conn" : "rtsp_conn",
          {s ? "# RTSPS connections" : "# RTSP connections"},
          s ? "# RTSPS connections (deprecated)" : "# RTSP connections (deprecated)",
          {{s ? "rtsps_conns" : "rtsp_conns", One<C>},
           {s ? "rtsps_conns_inbound_bytes" : "rtsp_conns_inbound_bytes", U<C, &C::InboundBytes>},
           {s ? "rtsps_conns_outbound_bytes" : "rtsp_conns_outbound_bytes", U<C, &C::OutboundBytes>}},
          {{s ? "rtsps_conns_bytes_received" : "rtsp_conns_bytes_received", U<C, &C::InboundBytes>},
           {s ? "rtsps_conns_bytes_sent" : "rtsp_conns_bytes_sent", U<C, &C::OutboundBytes>}},
          idKey<C>,
          [](const C& r) -> std::map<std::string, std::string> {
            return {{"id", r.ID.String()}};
          }};
}

// Sections 6 and 8: the names are the prefix and these suffixes.
Section<APIRTSPSession> rtspSessions(bool s) {
  using S = APIRTSPSession;
  static const std::vector<Line<S>> plain = {
      {"rtsp_sessions", One<S>},
      {"rtsp_sessions_inbound_bytes", U<S, &S::InboundBytes>},
      {"rtsp_sessions_inbound_rtp_packets", U<S, &S::InboundRTPPackets>},
      {"rtsp_sessions_inbound_rtp_packets_lost", U<S, &S::InboundRTPPacketsLost>},
      {"rtsp_sessions_inbound_rtp_packets_in_error", U<S, &S::InboundRTPPacketsInError>},
      {"rtsp_sessions_inbound_rtp_packets_jitter", F<S, &S::InboundRTPPacketsJitter>},
      {"rtsp_sessions_inbound_rtcp_packets", U<S, &S::InboundRTCPPackets>},
      {"rtsp_sessions_inbound_rtcp_packets_in_error", U<S, &S::InboundRTCPPacketsInError>},
      {"rtsp_sessions_outbound_bytes", U<S, &S::OutboundBytes>},
      {"rtsp_sessions_outbound_rtp_packets", U<S, &S::OutboundRTPPackets>},
      {"rtsp_sessions_outbound_rtp_packets_reported_lost", U<S, &S::OutboundRTPPacketsReportedLost>},
      {"rtsp_sessions_outbound_rtp_packets_discarded", U<S, &S::OutboundRTPPacketsDiscarded>},
      {"rtsp_sessions_outbound_rtcp_packets", U<S, &S::OutboundRTCPPackets>},
  };
  static const std::vector<Line<S>> plainDep = {
      {"rtsp_sessions_bytes_received", U<S, &S::InboundBytes>},
      {"rtsp_sessions_bytes_sent", U<S, &S::OutboundBytes>},
      {"rtsp_sessions_rtp_packets_received", U<S, &S::InboundRTPPackets>},
      {"rtsp_sessions_rtp_packets_sent", U<S, &S::OutboundRTPPackets>},
      {"rtsp_sessions_rtp_packets_lost", U<S, &S::InboundRTPPacketsLost>},
      {"rtsp_sessions_rtp_packets_in_error", U<S, &S::InboundRTPPacketsInError>},
      {"rtsp_sessions_rtp_packets_jitter", F<S, &S::InboundRTPPacketsJitter>},
      {"rtsp_sessions_rtcp_packets_received", U<S, &S::InboundRTCPPackets>},
      {"rtsp_sessions_rtcp_packets_sent", U<S, &S::OutboundRTCPPackets>},
      {"rtsp_sessions_rtcp_packets_in_error", U<S, &S::InboundRTCPPacketsInError>},
  };
  // The RTSPS names: "rtsps_" in place of "rtsp_", kept alive with the
  // tables.
  static const std::vector<std::string> secureNames = [] {
    std::vector<std::string> out;
    for (const auto* t : {&plain, &plainDep}) {
      for (const auto& l : *t) out.push_back("rtsps" + std::string(l.name.substr(4)));
    }
    return out;
  }();
  Section<S> sec{s ? "rtsps_sessions" : "rtsp_sessions",
                 s ? "rtsps_session" : "rtsp_session",
                 {s ? "# RTSPS sessions" : "# RTSP sessions", "# The remoteAddr label is deprecated."},
                 s ? "# RTSPS sessions (deprecated)" : "# RTSP sessions (deprecated)",
                 plain,
                 plainDep,
                 idKey<S>,
                 sessionTags<S>};
  if (s) {
    size_t n = 0;
    for (auto& l : sec.lines) l.name = secureNames[n++];
    for (auto& l : sec.depLines) l.name = secureNames[n++];
  }
  return sec;
}

// Sections 9 and 10.
Section<APIRTMPConn> rtmpConns(bool s) {
  using C = APIRTMPConn;
  return {s ? "rtmps_conns" : "rtmp_conns",
          s ? "rtmps_conn" : "rtmp_conn",
          {s ? "# RTMPS connections" : "# RTMP connections", "# The remoteAddr label is deprecated."},
          s ? "# RTMPS connections (deprecated)" : "# RTMP connections (deprecated)",
          {{s ? "rtmps_conns" : "rtmp_conns", One<C>},
           {s ? "rtmps_conns_inbound_bytes" : "rtmp_conns_inbound_bytes", U<C, &C::InboundBytes>},
           {s ? "rtmps_conns_outbound_bytes" : "rtmp_conns_outbound_bytes", U<C, &C::OutboundBytes>},
           {s ? "rtmps_conns_outbound_frames_discarded" : "rtmp_conns_outbound_frames_discarded",
            U<C, &C::OutboundFramesDiscarded>}},
          {{s ? "rtmps_conns_bytes_received" : "rtmp_conns_bytes_received", U<C, &C::InboundBytes>},
           {s ? "rtmps_conns_bytes_sent" : "rtmp_conns_bytes_sent", U<C, &C::OutboundBytes>}},
          idKey<C>,
          sessionTags<C>};
}

template <uint64_t defs::APISRTStats::*M>
Num SU(const APISRTConn& r) {
  return {false, static_cast<int64_t>(r.Stats.*M), 0};
}
template <double defs::APISRTStats::*M>
Num SF(const APISRTConn& r) {
  return {true, 0, r.Stats.*M};
}

Section<APISRTConn> srtConns() {
  using St = defs::APISRTStats;
  return {"srt_conns",
          "srt_conn",
          {"# SRT connections", "# The remoteAddr label is deprecated."},
          "",
          {
              {"srt_conns", One<APISRTConn>},
              {"srt_conns_packets_sent", SU<&St::PacketsSent>},
              {"srt_conns_packets_received", SU<&St::PacketsReceived>},
              {"srt_conns_packets_sent_unique", SU<&St::PacketsSentUnique>},
              {"srt_conns_packets_received_unique", SU<&St::PacketsReceivedUnique>},
              {"srt_conns_packets_send_loss", SU<&St::PacketsSendLoss>},
              {"srt_conns_packets_received_loss", SU<&St::PacketsReceivedLoss>},
              {"srt_conns_packets_retrans", SU<&St::PacketsRetrans>},
              {"srt_conns_packets_received_retrans", SU<&St::PacketsReceivedRetrans>},
              {"srt_conns_packets_sent_ack", SU<&St::PacketsSentACK>},
              {"srt_conns_packets_received_ack", SU<&St::PacketsReceivedACK>},
              {"srt_conns_packets_sent_nak", SU<&St::PacketsSentNAK>},
              {"srt_conns_packets_received_nak", SU<&St::PacketsReceivedNAK>},
              {"srt_conns_packets_sent_km", SU<&St::PacketsSentKM>},
              {"srt_conns_packets_received_km", SU<&St::PacketsReceivedKM>},
              {"srt_conns_us_snd_duration", SU<&St::UsSndDuration>},
              {"srt_conns_packets_received_belated", SU<&St::PacketsReceivedBelated>},
              {"srt_conns_packets_send_drop", SU<&St::PacketsSendDrop>},
              {"srt_conns_packets_received_drop", SU<&St::PacketsReceivedDrop>},
              {"srt_conns_packets_received_undecrypt", SU<&St::PacketsReceivedUndecrypt>},
              {"srt_conns_bytes_sent", SU<&St::BytesSent>},
              {"srt_conns_bytes_received", SU<&St::BytesReceived>},
              {"srt_conns_bytes_sent_unique", SU<&St::BytesSentUnique>},
              {"srt_conns_bytes_received_unique", SU<&St::BytesReceivedUnique>},
              {"srt_conns_bytes_received_loss", SU<&St::BytesReceivedLoss>},
              {"srt_conns_bytes_retrans", SU<&St::BytesRetrans>},
              {"srt_conns_bytes_received_retrans", SU<&St::BytesReceivedRetrans>},
              {"srt_conns_bytes_received_belated", SU<&St::BytesReceivedBelated>},
              {"srt_conns_bytes_send_drop", SU<&St::BytesSendDrop>},
              {"srt_conns_bytes_received_drop", SU<&St::BytesReceivedDrop>},
              {"srt_conns_bytes_received_undecrypt", SU<&St::BytesReceivedUndecrypt>},
              {"srt_conns_us_packets_send_period", SF<&St::UsPacketsSendPeriod>},
              {"srt_conns_packets_flow_window", SU<&St::PacketsFlowWindow>},
              {"srt_conns_packets_flight_size", SU<&St::PacketsFlightSize>},
              {"srt_conns_ms_rtt", SF<&St::MsRTT>},
              {"srt_conns_mbps_send_rate", SF<&St::MbpsSendRate>},
              {"srt_conns_mbps_receive_rate", SF<&St::MbpsReceiveRate>},
              {"srt_conns_mbps_link_capacity", SF<&St::MbpsLinkCapacity>},
              {"srt_conns_bytes_avail_send_buf", SU<&St::BytesAvailSendBuf>},
              {"srt_conns_bytes_avail_receive_buf", SU<&St::BytesAvailReceiveBuf>},
              {"srt_conns_mbps_max_bw", SF<&St::MbpsMaxBW>},
              {"srt_conns_bytes_mss", SU<&St::ByteMSS>},
              {"srt_conns_packets_send_buf", SU<&St::PacketsSendBuf>},
              {"srt_conns_bytes_send_buf", SU<&St::BytesSendBuf>},
              {"srt_conns_ms_send_buf", SU<&St::MsSendBuf>},
              {"srt_conns_ms_send_tsb_pd_delay", SU<&St::MsSendTsbPdDelay>},
              {"srt_conns_packets_receive_buf", SU<&St::PacketsReceiveBuf>},
              {"srt_conns_bytes_receive_buf", SU<&St::BytesReceiveBuf>},
              {"srt_conns_ms_receive_buf", SU<&St::MsReceiveBuf>},
              {"srt_conns_ms_receive_tsb_pd_delay", SU<&St::MsReceiveTsbPdDelay>},
              {"srt_conns_packets_reorder_tolerance", SU<&St::PacketsReorderTolerance>},
              {"srt_conns_packets_received_avg_belated_time", SU<&St::PacketsReceivedAvgBelatedTime>},
              {"srt_conns_packets_send_loss_rate", SF<&St::PacketsSendLossRate>},
              {"srt_conns_packets_received_loss_rate", SF<&St::PacketsReceivedLossRate>},
              {"srt_conns_outbound_frames_discarded", U<APISRTConn, &APISRTConn::OutboundFramesDiscarded>},
          },
          {},
          idKey<APISRTConn>,
          sessionTags<APISRTConn>};
}

Section<APIWebRTCSession> webRTCSessions() {
  using S = APIWebRTCSession;
  return {"webrtc_sessions",
          "webrtc_session",
          {"# WebRTC sessions", "# The remoteAddr label is deprecated."},
          "# WebRTC sessions (deprecated)",
          {
              {"webrtc_sessions", One<S>},
              {"webrtc_sessions_inbound_bytes", U<S, &S::InboundBytes>},
              {"webrtc_sessions_inbound_rtp_packets", U<S, &S::InboundRTPPackets>},
              {"webrtc_sessions_inbound_rtp_packets_lost", U<S, &S::InboundRTPPacketsLost>},
              {"webrtc_sessions_inbound_rtp_packets_jitter", F<S, &S::InboundRTPPacketsJitter>},
              {"webrtc_sessions_inbound_rtcp_packets", U<S, &S::InboundRTCPPackets>},
              {"webrtc_sessions_outbound_bytes", U<S, &S::OutboundBytes>},
              {"webrtc_sessions_outbound_rtp_packets", U<S, &S::OutboundRTPPackets>},
              {"webrtc_sessions_outbound_rtcp_packets", U<S, &S::OutboundRTCPPackets>},
              {"webrtc_sessions_outbound_frames_discarded", U<S, &S::OutboundFramesDiscarded>},
          },
          {
              {"webrtc_sessions_bytes_received", U<S, &S::InboundBytes>},
              {"webrtc_sessions_bytes_sent", U<S, &S::OutboundBytes>},
              {"webrtc_sessions_rtp_packets_received", U<S, &S::InboundRTPPackets>},
              {"webrtc_sessions_rtp_packets_sent", U<S, &S::OutboundRTPPackets>},
              {"webrtc_sessions_rtp_packets_lost", U<S, &S::InboundRTPPacketsLost>},
              {"webrtc_sessions_rtp_packets_jitter", F<S, &S::InboundRTPPacketsJitter>},
              {"webrtc_sessions_rtcp_packets_received", U<S, &S::InboundRTCPPackets>},
              {"webrtc_sessions_rtcp_packets_sent", U<S, &S::OutboundRTCPPackets>},
          },
          idKey<S>,
          sessionTags<S>};
}

Section<APIMoQSession> moqSessions() {
  using S = APIMoQSession;
  return {"moq_sessions",
          "moq_session",
          {"# MoQ sessions", "# The remoteAddr label is deprecated."},
          "",
          {{"moq_sessions", One<S>},
           {"moq_sessions_inbound_bytes", U<S, &S::InboundBytes>},
           {"moq_sessions_outbound_bytes", U<S, &S::OutboundBytes>}},
          {},
          idKey<S>,
          sessionTags<S>};
}

// Runs one section of a protocol server by the general rule.
template <typename T, typename Src>
common::Task<void> serverSection(std::string& buf, const Query& q, Src* src,
                                 common::Task<common::Result<defs::APIList<T>>> (Src::*list)(), const Section<T>& s) {
  if (src == nullptr || !q.TypeAllows(s.type)) co_return;
  const std::string* filter = q.Get(s.filter);
  if (q.FilterActive() && filter == nullptr) co_return;
  auto res = co_await (src->*list)();
  writeItems(buf, s, res ? &res->Items : nullptr, filter);
}

std::string readyState(const defs::APIPath& p) { return p.Ready ? "ready" : "notReady"; }

// Section 1.
common::Task<void> pathsSection(std::string& buf, const Query& q, defs::APIPathManager* pm) {
  if (pm == nullptr || !q.TypeAllows("paths")) co_return;
  const std::string* filter = q.Get("path");
  if (q.FilterActive() && filter == nullptr) co_return;
  auto res = co_await pm->APIPathsList();
  if (!res || res->Items.empty()) {
    if (filter != nullptr) co_return;
    buf += "# Paths\n";
    for (auto n : {"paths", "paths_inbound_bytes", "paths_outbound_bytes", "paths_inbound_frames_in_error"}) {
      metric(buf, n, "", 0);
    }
    buf += "\n# Paths (deprecated)\n";
    for (auto n : {"paths_bytes_received", "paths_bytes_sent", "paths_readers"}) metric(buf, n, "", 0);
    buf += '\n';
    co_return;
  }
  std::vector<const defs::APIPath*> matching;
  for (const auto& p : res->Items) {
    if (filter == nullptr || p.Name == *filter) matching.push_back(&p);
  }
  buf += "# Paths\n";
  for (const auto* p : matching) {
    const std::string t = tags({{"name", p->Name}, {"state", readyState(*p)}});
    metric(buf, "paths", t, 1);
    std::map<std::string, int64_t> byType;
    for (const auto& r : p->Readers) byType[r.Type]++;
    if (byType.empty()) byType[""] = 0;
    for (const auto& [type, count] : byType) {
      metric(buf, "paths_readers", tags({{"name", p->Name}, {"readerType", type}, {"state", readyState(*p)}}), count);
    }
    metric(buf, "paths_inbound_bytes", t, static_cast<int64_t>(p->InboundBytes));
    metric(buf, "paths_outbound_bytes", t, static_cast<int64_t>(p->OutboundBytes));
    metric(buf, "paths_inbound_frames_in_error", t, static_cast<int64_t>(p->InboundFramesInError));
  }
  buf += "\n# Paths (deprecated)\n";
  for (const auto* p : matching) {
    const std::string t = tags({{"name", p->Name}, {"state", readyState(*p)}});
    metric(buf, "paths_bytes_received", t, static_cast<int64_t>(p->BytesReceived));
    metric(buf, "paths_bytes_sent", t, static_cast<int64_t>(p->BytesSent));
  }
  buf += '\n';
}

// Section 2.
common::Task<void> forwardSection(std::string& buf, const Query& q, defs::APIPathManager* pm) {
  if (pm == nullptr || !q.TypeAllows("forward_dests")) co_return;
  const std::string* pathFilter = q.Get("path");
  const std::string* destFilter = q.Get("forward_dest");
  if (q.FilterActive() && pathFilter == nullptr && destFilter == nullptr) co_return;
  auto paths = co_await pm->APIPathsList();
  if (!paths) co_return;
  struct forwardWithPath {
    std::string path;
    defs::APIForwardDest item;
  };
  std::vector<forwardWithPath> kept;
  for (const auto& p : paths->Items) {
    if (pathFilter != nullptr && p.Name != *pathFilter) continue;
    auto dests = co_await pm->APIForwardDestsList(p.Name);
    if (!dests) continue;
    for (auto& d : dests->Items) {
      if (destFilter == nullptr || d.ID.String() == *destFilter) kept.push_back({p.Name, std::move(d)});
    }
  }
  if (kept.empty()) {
    const std::string* type = q.Get("type");
    if (type != nullptr && *type == "forward_dests" && pathFilter == nullptr && destFilter == nullptr) {
      buf += "# Forward destinations\n";
      metric(buf, "forward_dests", "", 0);
      metric(buf, "forward_dests_outbound_bytes", "", 0);
      buf += '\n';
    }
    co_return;
  }
  buf += "# Forward destinations\n# The forward_dests protocol label is deprecated and superseded by type.\n";
  for (const auto& f : kept) {
    const std::string t = tags({{"id", f.item.ID.String()},
                                {"path", f.path},
                                {"pos", std::to_string(f.item.Pos)},
                                {"protocol", f.item.Protocol},
                                {"state", f.item.State},
                                {"type", f.item.Type}});
    metric(buf, "forward_dests", t, 1);
    metric(buf, "forward_dests_outbound_bytes", t, static_cast<int64_t>(f.item.OutboundBytes));
  }
  buf += '\n';
}

}  // namespace

std::string tags(const std::map<std::string, std::string>& t) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : t) {
    if (!first) out += ',';
    first = false;
    out += k;
    out += "=\"";
    out += v;
    out += '"';
  }
  out += '}';
  return out;
}

void metric(std::string& buf, std::string_view name, std::string_view tag_set, int64_t value) {
  buf += name;
  buf += tag_set;
  buf += ' ';
  buf += std::to_string(value);
  buf += '\n';
}

void metricFloat(std::string& buf, std::string_view name, std::string_view tag_set, double value) {
  buf += name;
  buf += tag_set;
  buf += ' ';
  if (std::isnan(value)) {
    buf += "NaN";
  } else if (std::isinf(value)) {
    buf += value > 0 ? "+Inf" : "-Inf";
  } else {
    // The largest double has 309 digits before the point; the smallest
    // needs 324 after it.
    char text[400];
    auto [end, ec] = std::to_chars(std::begin(text), std::end(text), value, std::chars_format::fixed);
    if (ec == std::errc()) buf.append(text, end);
  }
  buf += '\n';
}

common::Task<std::string> Render(Sources src, std::string raw_query, std::function<void(int)> done) {
  const Query q(raw_query);
  std::string buf;
  co_await pathsSection(buf, q, src.PathManager);
  co_await forwardSection(buf, q, src.PathManager);
  done(0);
  // The tables are built once per request: they are small.
  using defs::APIHLSServer;
  using defs::APIRTMPServer;
  using defs::APIRTSPServer;
  co_await serverSection(buf, q, src.HLSServer, &APIHLSServer::APISessionsList, hlsSessions());
  co_await serverSection(buf, q, src.HLSServer, &APIHLSServer::APIMuxersList, hlsMuxers());
  done(1);
  co_await serverSection(buf, q, src.RTSPServer, &APIRTSPServer::APIConnsList, rtspConns(false));
  co_await serverSection(buf, q, src.RTSPServer, &APIRTSPServer::APISessionsList, rtspSessions(false));
  done(2);
  co_await serverSection(buf, q, src.RTSPSServer, &APIRTSPServer::APIConnsList, rtspConns(true));
  co_await serverSection(buf, q, src.RTSPSServer, &APIRTSPServer::APISessionsList, rtspSessions(true));
  done(3);
  co_await serverSection(buf, q, src.RTMPServer, &APIRTMPServer::APIConnsList, rtmpConns(false));
  done(4);
  co_await serverSection(buf, q, src.RTMPSServer, &APIRTMPServer::APIConnsList, rtmpConns(true));
  done(5);
  co_await serverSection(buf, q, src.SRTServer, &defs::APISRTServer::APIConnsList, srtConns());
  done(6);
  co_await serverSection(buf, q, src.WebRTCServer, &defs::APIWebRTCServer::APISessionsList, webRTCSessions());
  done(7);
  co_await serverSection(buf, q, src.MoQServer, &defs::APIMoQServer::APISessionsList, moqSessions());
  done(8);
  co_return buf;
}

common::Task<std::string> Render(Sources src, std::string raw_query) {
  std::function<void(int)> none = [](int) {};
  co_return co_await Render(src, std::move(raw_query), std::move(none));
}

// ---- the component ----

Metrics::Metrics() = default;

Metrics::~Metrics() { Close(); }

common::Status Metrics::Initialize() {
  router_.SetTrustedProxies(TrustedProxies);
  router_.Use(httpp::PreflightStep("OPTIONS, GET", "Authorization"));
  router_.Use([this](httpp::Context& ctx) -> common::Task<void> {
    if (!co_await httpp::AuthenticateStep(ctx, AuthManager, conf::AuthAction("metrics"), "", *this, AuthErrorDelay)) {
      co_return;
    }
    co_await ctx.Next();
  });
  router_.GET("/metrics", [this](httpp::Context& ctx) { return onMetrics(ctx); });

  if (auto st = httpServer_.Start(*this, "metrics_server_conn", router_.AsHandler(), this); !st) return st;
  closed_ = false;
  return common::Ok();
}

void Metrics::Close() {
  if (closed_) return;
  closed_ = true;
  Log(logger::Level::Info, "closing");
  httpServer_.Close();
  Log(logger::Level::Debug, "closed");
}

bool Metrics::Enabled(logger::Level level) const { return Parent != nullptr && Parent->Enabled(level); }

void Metrics::LogText(logger::Level level, std::string_view text) {
  if (Parent == nullptr) return;
  std::string line = "[metrics] ";
  line += text;
  Parent->LogText(level, line);
}

template <typename T>
void Metrics::set(T*& slot, Reg reg, T* value) {
  bool cleared = false;
  {
    std::unique_lock lock(mutex_);
    cleared = slot != nullptr && value == nullptr;
    slot = value;
  }
  // A request that copied the old value may still be calling it: the
  // source goes away only once that call has returned.
  if (cleared && !common::Runtime::OnPoolThread()) {
    std::unique_lock lock(usesMutex_);
    usesChanged_.wait(lock, [&] { return uses_[reg] == 0; });
  }
}

void Metrics::SetPathManager(defs::APIPathManager* pm) { set(regs_.PathManager, PathManagerReg, pm); }
void Metrics::SetHLSServer(defs::APIHLSServer* s) { set(regs_.HLSServer, HLSReg, s); }
void Metrics::SetRTSPServer(defs::APIRTSPServer* s) { set(regs_.RTSPServer, RTSPReg, s); }
void Metrics::SetRTSPSServer(defs::APIRTSPServer* s) { set(regs_.RTSPSServer, RTSPSReg, s); }
void Metrics::SetRTMPServer(defs::APIRTMPServer* s) { set(regs_.RTMPServer, RTMPReg, s); }
void Metrics::SetRTMPSServer(defs::APIRTMPServer* s) { set(regs_.RTMPSServer, RTMPSReg, s); }
void Metrics::SetSRTServer(defs::APISRTServer* s) { set(regs_.SRTServer, SRTReg, s); }
void Metrics::SetWebRTCServer(defs::APIWebRTCServer* s) { set(regs_.WebRTCServer, WebRTCReg, s); }
void Metrics::SetMoQServer(defs::APIMoQServer* s) { set(regs_.MoQServer, MoQReg, s); }

void Metrics::SetPathManager(core::PathManager* pm) { SetPathManager(static_cast<defs::APIPathManager*>(pm)); }

Sources Metrics::acquire() {
  std::shared_lock lock(mutex_);
  std::lock_guard uses(usesMutex_);
  // Every registration counts, set or not: each is released once.
  for (auto& n : uses_) n++;
  return regs_;
}

void Metrics::release(int reg) {
  {
    std::lock_guard lock(usesMutex_);
    uses_[reg]--;
  }
  usesChanged_.notify_all();
}

common::Task<void> Metrics::onMetrics(httpp::Context& ctx) {
  // Releases what the rendering has not released yet, also when the
  // request ends early.
  struct Uses {
    Metrics* m = nullptr;
    std::array<bool, RegCount> released{};
    void Release(int reg) {
      if (released[reg]) return;
      released[reg] = true;
      m->release(reg);
    }
    ~Uses() {
      for (int i = 0; i < RegCount; i++) Release(i);
    }
  };
  const Sources src = acquire();
  auto uses = std::make_shared<Uses>();
  uses->m = this;
  std::function<void(int)> done = [uses](int reg) { uses->Release(reg); };
  std::string body = co_await Render(src, ctx.Req.URL.RawQuery, std::move(done));
  uses.reset();
  if (!body.empty()) ctx.Writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
  ctx.Writer.WriteHeader(200);
  (void)co_await ctx.Writer.Write(body);
}

}  // namespace velm::metrics
