/*
 * Serves a plain-text metrics page, built anew for each GET /metrics from the lists that the
 * registered sources return. onMetrics copies the source pointers with acquire; Render then runs
 * the sections one after another, appending to one string, and reports each source as soon as its
 * last section is done. The set functions swap a pointer and, when they clear one outside the
 * runtime's pool, wait until no request still counts as using it. Row names and values come from
 * the field tables of the record types, so the row writers are shared by all record types.
 */
#include "internal/metrics/metrics.hpp"

#include <charconv>
#include <cmath>
#include <type_traits>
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
  // Example: "path=&path=a&type=paths" stores path as "a", since the empty value is skipped, and
  // makes FilterActive true. "type=paths" alone leaves it false, and so does an unknown name such
  // as "x=1".
  explicit Query(std::string_view raw) {
    // Pair by pair, so that one malformed pair does not hide the others.
    while (!raw.empty()) {
      const size_t amp = raw.find('&');
      const std::string_view pair = raw.substr(0, amp);
      // For the last pair find gives npos: the substr above then takes the whole rest, and raw has
      // to be emptied here to end the loop.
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
  // Used as a set; the numbers are not read. A section's filter word must be listed here, or a
  // request with only that filter would leave the other sections unfiltered.
  static inline const std::map<std::string, int, std::less<>> kFilters = {
      {"path", 0},         {"forward_dest", 0},   {"hls_muxer", 0},     {"hls_session", 0}, {"rtsp_conn", 0},
      {"rtsp_session", 0}, {"rtsps_conn", 0},     {"rtsps_session", 0}, {"rtmp_conn", 0},   {"rtmps_conn", 0},
      {"srt_conn", 0},     {"webrtc_session", 0}, {"moq_session", 0},
  };
  std::map<std::string, std::string> values_;
  bool filterActive_ = false;
};

// The rows of a record's field table that have a metrics row in the current
// (or the deprecated) part, as (name after the prefix, value).
template <typename T, typename F>
void forRows(const T& r, bool deprecated, F&& f) {
  T::VisitFields(r, [&](const defs::fields::Row& row, const auto& v) {
    using V = std::remove_cvref_t<decltype(v)>;
    if (row.metric.Empty() || row.metric.deprecated != deprecated) return;
    // Has to be if constexpr: the visitor is compiled for each field type, and f could not turn a
    // string or a list into a number. A field that is not arithmetic gives no row, even if it has
    // a metric name.
    if constexpr (std::is_arithmetic_v<V>) f(row.metric.suffix, v);
  });
}

template <typename T>
void writeRows(std::string& buf, std::string_view prefix, const T& r, const std::string& tag_set, bool deprecated) {
  // v is taken by value, so decltype(v) carries no const or reference and the floating-point test
  // below works.
  forRows(r, deprecated, [&](std::string_view suffix, auto v) {
    std::string name(prefix);
    name += suffix;
    if constexpr (std::is_floating_point_v<decltype(v)>) {
      metricFloat(buf, name, tag_set, v);
    } else {
      metric(buf, name, tag_set, static_cast<int64_t>(v));
    }
  });
}

// The rows written when a section has no item: every value 0.
template <typename T>
void zeroRows(std::string& buf, std::string_view prefix, bool deprecated) {
  // The default T only supplies the field table; its values are ignored, so a floating-point field
  // also prints as 0.
  forRows(T{}, deprecated, [&](std::string_view suffix, auto) {
    std::string name(prefix);
    name += suffix;
    metric(buf, name, "", 0);
  });
}

// A section of items of type T from one list operation. Its rows are the
// prefix itself (1 per item) and the metrics rows of T's field table, named
// by the prefix and the row's name.
template <typename T>
struct Section {
  std::string_view type;
  // The query parameter compared with key(item); it must also be listed in Query's kFilters.
  std::string_view filter;
  std::vector<std::string_view> headers;
  std::string_view depHeader;  // empty: no deprecated part
  std::string_view prefix;
  // A plain function pointer, so only a lambda without captures fits.
  std::string (*key)(const T&);  // what the section's filter is compared with
  std::map<std::string, std::string> (*tagsOf)(const T&);
};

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
  // A failed call and an empty list give the same page: zero rows without a filter, nothing with
  // one.
  if (items == nullptr || items->empty()) {
    if (filter != nullptr) return;
    headers(buf, s.headers);
    metric(buf, s.prefix, "", 0);
    zeroRows<T>(buf, s.prefix, false);
    buf += '\n';
    if (!s.depHeader.empty()) {
      buf += s.depHeader;
      buf += '\n';
      zeroRows<T>(buf, s.prefix, true);
      buf += '\n';
    }
    return;
  }
  // Points into items, which the caller keeps alive during the call. The tag text is built once
  // per item and serves both parts.
  std::vector<std::pair<const T*, std::string>> matching;
  for (const auto& it : *items) {
    if (filter == nullptr || s.key(it) == *filter) matching.emplace_back(&it, tags(s.tagsOf(it)));
  }
  // A filter that matches no item of a non-empty list still gets the headers and the blank line,
  // but no rows.
  headers(buf, s.headers);
  for (const auto& [it, t] : matching) {
    metric(buf, s.prefix, t, 1);
    writeRows(buf, s.prefix, *it, t, false);
  }
  buf += '\n';
  if (!s.depHeader.empty()) {
    buf += s.depHeader;
    buf += '\n';
    // The prefix row is not repeated here: it was written in the first part with the same name and
    // tags.
    for (const auto& [it, t] : matching) writeRows(buf, s.prefix, *it, t, true);
    buf += '\n';
  }
}

// The comparison in writeItems is exact, so a filter must give the ID in the form String()
// produces.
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
  // The empty fourth value is depHeader: the section has no deprecated part, and a field marked
  // deprecated in the table would give no row.
  return {"hls_sessions",
          "hls_session",
          {"# HLS sessions", "# The remoteAddr label is deprecated."},
          "",
          "hls_sessions",
          idKey<APIHLSSession>,
          [](const APIHLSSession& r) -> std::map<std::string, std::string> {
            return {{"id", r.ID.String()}, {"path", r.Path}, {"remoteAddr", r.RemoteAddr}};
          }};
}

// A muxer is selected by its path: "hls_muxer=cam1" is compared with Path, which also becomes the
// name label.
Section<APIHLSMuxer> hlsMuxers() {
  return {"hls_muxers",
          "hls_muxer",
          {"# HLS muxers"},
          "# HLS muxers (deprecated)",
          "hls_muxers",
          [](const APIHLSMuxer& r) { return r.Path; },
          [](const APIHLSMuxer& r) -> std::map<std::string, std::string> {
            return {{"name", r.Path}};
          }};
}

// Sections 5 and 7 (prefix "rtsp" or "rtsps").
Section<APIRTSPConn> rtspConns(bool s) {
  // s chooses the words only; the caller has to pass the matching server, as Render does with
  // RTSPSServer for true.
  return {s ? "rtsps_conns" : "rtsp_conns",
          s ? "rtsps_conn" : "rtsp_conn",
          {s ? "# RTSPS connections" : "# RTSP connections"},
          s ? "# RTSPS connections (deprecated)" : "# RTSP connections (deprecated)",
          s ? "rtsps_conns" : "rtsp_conns",
          idKey<APIRTSPConn>,
          [](const APIRTSPConn& r) -> std::map<std::string, std::string> {
            return {{"id", r.ID.String()}};
          }};
}

// Sections 6 and 8.
Section<APIRTSPSession> rtspSessions(bool s) {
  return {s ? "rtsps_sessions" : "rtsp_sessions",
          s ? "rtsps_session" : "rtsp_session",
          {s ? "# RTSPS sessions" : "# RTSP sessions", "# The remoteAddr label is deprecated."},
          s ? "# RTSPS sessions (deprecated)" : "# RTSP sessions (deprecated)",
          s ? "rtsps_sessions" : "rtsp_sessions",
          idKey<APIRTSPSession>,
          sessionTags<APIRTSPSession>};
}

// Sections 9 and 10.
Section<APIRTMPConn> rtmpConns(bool s) {
  return {s ? "rtmps_conns" : "rtmp_conns",
          s ? "rtmps_conn" : "rtmp_conn",
          {s ? "# RTMPS connections" : "# RTMP connections", "# The remoteAddr label is deprecated."},
          s ? "# RTMPS connections (deprecated)" : "# RTMP connections (deprecated)",
          s ? "rtmps_conns" : "rtmp_conns",
          idKey<APIRTMPConn>,
          sessionTags<APIRTMPConn>};
}

Section<APISRTConn> srtConns() {
  return {"srt_conns",
          "srt_conn",
          {"# SRT connections", "# The remoteAddr label is deprecated."},
          "",
          "srt_conns",
          idKey<APISRTConn>,
          sessionTags<APISRTConn>};
}

Section<APIWebRTCSession> webRTCSessions() {
  return {"webrtc_sessions",
          "webrtc_session",
          {"# WebRTC sessions", "# The remoteAddr label is deprecated."},
          "# WebRTC sessions (deprecated)",
          "webrtc_sessions",
          idKey<APIWebRTCSession>,
          sessionTags<APIWebRTCSession>};
}

Section<APIMoQSession> moqSessions() {
  return {"moq_sessions",
          "moq_session",
          {"# MoQ sessions", "# The remoteAddr label is deprecated."},
          "",
          "moq_sessions",
          idKey<APIMoQSession>,
          sessionTags<APIMoQSession>};
}

// Runs one section of a protocol server by the general rule.
template <typename T, typename Src>
common::Task<void> serverSection(std::string& buf, const Query& q, Src* src,
                                 common::Task<common::Result<defs::APIList<T>>> (Src::*list)(), const Section<T>& s) {
  // The server is asked only when it is registered, allowed by "type" and not ruled out by a
  // filter meant for another section. With "rtsp_conn=X" alone, only the RTSP connections section
  // gets past these tests; the others return without a list call.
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
    metric(buf, "paths", "", 0);
    zeroRows<defs::APIPath>(buf, "paths", false);
    buf += "\n# Paths (deprecated)\n";
    zeroRows<defs::APIPath>(buf, "paths", true);
    metric(buf, "paths_readers", "", 0);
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
    // Readers of types a, b and a give two rows, 2 for a and 1 for b, in the sorted order of the
    // map.
    for (const auto& r : p->Readers) byType[r.Type]++;
    // A path without readers still gets one paths_readers row, with an empty readerType and the
    // value 0.
    if (byType.empty()) byType[""] = 0;
    for (const auto& [type, count] : byType) {
      metric(buf, "paths_readers", tags({{"name", p->Name}, {"readerType", type}, {"state", readyState(*p)}}), count);
    }
    writeRows(buf, "paths", *p, t, false);
  }
  buf += "\n# Paths (deprecated)\n";
  for (const auto* p : matching) {
    writeRows(buf, "paths", *p, tags({{"name", p->Name}, {"state", readyState(*p)}}), true);
  }
  buf += '\n';
}

// Section 2.
common::Task<void> forwardSection(std::string& buf, const Query& q, defs::APIPathManager* pm) {
  if (pm == nullptr || !q.TypeAllows("forward_dests")) co_return;
  const std::string* pathFilter = q.Get("path");
  const std::string* destFilter = q.Get("forward_dest");
  // Either filter opens this section. With both set a destination must pass both: the path filter
  // limits which paths are asked, and the other picks by ID.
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
    // One path whose call fails is left out; the destinations of the others are still written.
    if (!dests) continue;
    for (auto& d : dests->Items) {
      // Moved out because dests ends with each round, while the rows are written after the last
      // one.
      if (destFilter == nullptr || d.ID.String() == *destFilter) kept.push_back({p.Name, std::move(d)});
    }
  }
  if (kept.empty()) {
    const std::string* type = q.Get("type");
    // Unlike the other sections, this one stays silent when empty, unless the request names its
    // type and sets neither filter. A plain scrape without destinations therefore has no
    // forward_dests row at all.
    if (type != nullptr && *type == "forward_dests" && pathFilter == nullptr && destFilter == nullptr) {
      buf += "# Forward destinations\n";
      metric(buf, "forward_dests", "", 0);
      zeroRows<defs::APIForwardDest>(buf, "forward_dests", false);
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
    writeRows(buf, "forward_dests", f.item, t, false);
  }
  buf += '\n';
}

}  // namespace

// Labels come out in key order, because the map is sorted: path "cam1" and id "7" become
// {id="7",path="cam1"}. An empty map gives "{}", so rows without labels pass an empty string to
// metric instead.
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
  // to_chars would write these in lower case, so their words are spelled out here.
  if (std::isnan(value)) {
    buf += "NaN";
  } else if (std::isinf(value)) {
    buf += value > 0 ? "+Inf" : "-Inf";
  } else {
    // The largest double has 309 digits before the point; the smallest
    // needs 324 after it.
    char text[400];
    // Without a precision this gives the fewest digits that read back as the same double, and
    // fixed rules out an exponent: 0.25 stays "0.25", and 1e21 is a 1 with 21 zeros.
    auto [end, ec] = std::to_chars(std::begin(text), std::end(text), value, std::chars_format::fixed);
    if (ec == std::errc()) buf.append(text, end);
  }
  buf += '\n';
}

// Takes src and raw_query by value, since a coroutine must own what it uses after a suspension;
// the sections may hold buf and q by reference because both live in this frame. done(n) comes
// after the last section that reads source n. In onMetrics n becomes the index of a use count, so
// the numbers must agree with the Reg values.
common::Task<std::string> Render(Sources src, std::string raw_query, std::function<void(int)> done) {
  const Query q(raw_query);
  std::string buf;
  co_await pathsSection(buf, q, src.PathManager);
  co_await forwardSection(buf, q, src.PathManager);
  done(0);
  using defs::APIHLSServer;
  using defs::APIRTMPServer;
  using defs::APIRTSPServer;
  // The temporary Section lives until the whole co_await expression ends, so serverSection can
  // keep a reference to it while it is suspended.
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
  // Render calls done without testing it, and an empty std::function would throw, so this one does
  // nothing.
  std::function<void(int)> none = [](int) {};
  co_return co_await Render(src, std::move(raw_query), std::move(none));
}

// ---- the component ----

Metrics::Metrics() = default;

// Close returns at once when it has already run, so an owner may call it before destruction.
Metrics::~Metrics() { Close(); }

common::Status Metrics::Initialize() {
  router_.SetTrustedProxies(TrustedProxies);
  // Added ahead of authentication, as a browser sends its preflight OPTIONS request without
  // credentials.
  router_.Use(httpp::PreflightStep("OPTIONS, GET", "Authorization"));
  router_.Use([this](httpp::Context& ctx) -> common::Task<void> {
    // On false the return skips Next, so the /metrics handler does not run.
    if (!co_await httpp::AuthenticateStep(ctx, AuthManager, conf::AuthAction("metrics"), "", *this, AuthErrorDelay)) {
      co_return;
    }
    co_await ctx.Next();
  });
  router_.GET("/metrics", [this](httpp::Context& ctx) { return onMetrics(ctx); });

  // Steps and routes must be in place by now, since requests can arrive once the server has
  // started. closed_ is cleared only after success, so a failed start leaves it as it was.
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

// Swaps the pointer under mutex_ and waits outside it, so other requests and registrations can go
// on meanwhile. Example: one scrape is reading the RTSP server when SetRTSPServer(nullptr) is
// called. uses_[RTSPReg] is 1, and the call returns once that scrape's release has brought it to
// 0.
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

// Slot and Reg value must name the same source, or clearing it would wait on another source's
// count.
void Metrics::SetPathManager(defs::APIPathManager* pm) { set(regs_.PathManager, PathManagerReg, pm); }
void Metrics::SetHLSServer(defs::APIHLSServer* s) { set(regs_.HLSServer, HLSReg, s); }
void Metrics::SetRTSPServer(defs::APIRTSPServer* s) { set(regs_.RTSPServer, RTSPReg, s); }
void Metrics::SetRTSPSServer(defs::APIRTSPServer* s) { set(regs_.RTSPSServer, RTSPSReg, s); }
void Metrics::SetRTMPServer(defs::APIRTMPServer* s) { set(regs_.RTMPServer, RTMPReg, s); }
void Metrics::SetRTMPSServer(defs::APIRTMPServer* s) { set(regs_.RTMPSServer, RTMPSReg, s); }
void Metrics::SetSRTServer(defs::APISRTServer* s) { set(regs_.SRTServer, SRTReg, s); }
void Metrics::SetWebRTCServer(defs::APIWebRTCServer* s) { set(regs_.WebRTCServer, WebRTCReg, s); }
void Metrics::SetMoQServer(defs::APIMoQServer* s) { set(regs_.MoQServer, MoQReg, s); }

// The cast selects the overload for the interface; without it this function would call itself.
void Metrics::SetPathManager(core::PathManager* pm) { SetPathManager(static_cast<defs::APIPathManager*>(pm)); }

Sources Metrics::acquire() {
  // The counts rise while mutex_ is still held. A set that swaps afterwards finds this request
  // counted, and one that swapped before has already taken its pointer out of the copy. The order
  // is mutex_, then usesMutex_; set does not hold both at once.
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
  // Wakes all, because set calls for different registrations may be waiting on this one condition
  // variable.
  usesChanged_.notify_all();
}

common::Task<void> Metrics::onMetrics(httpp::Context& ctx) {
  // Releases what the rendering has not released yet, also when the
  // request ends early.
  struct Uses {
    Metrics* m = nullptr;
    std::array<bool, RegCount> released{};
    void Release(int reg) {
      // done and the destructor can both ask for the same registration; the flag keeps one acquire
      // from being counted down twice.
      if (released[reg]) return;
      released[reg] = true;
      m->release(reg);
    }
    ~Uses() {
      for (int i = 0; i < RegCount; i++) Release(i);
    }
  };
  const Sources src = acquire();
  // Shared, because std::function needs a callable that can be copied, and both done and this
  // frame refer to it.
  auto uses = std::make_shared<Uses>();
  uses->m = this;
  std::function<void(int)> done = [uses](int reg) { uses->Release(reg); };
  std::string body = co_await Render(src, ctx.Req.URL.RawQuery, std::move(done));
  // Given up before the response is written, so that a slow client does not keep a set call
  // waiting.
  uses.reset();
  // When no section wrote anything the reply is still 200, with an empty body and no Content-Type
  // set here.
  if (!body.empty()) ctx.Writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
  ctx.Writer.WriteHeader(200);
  (void)co_await ctx.Writer.Write(body);
}

}  // namespace velm::metrics
