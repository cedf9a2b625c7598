// The overview, the live paths, the viewers, and the long polls of the log
// and of the events.
#include "internal/dashboard/overview.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <charconv>
#include <map>
#include <nlohmann/json.hpp>
#include <tuple>

#include "common/url.hpp"
#include "internal/conf/conf.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"
#include "internal/dashboard/dashboard.hpp"
#include "internal/defs/api_path.hpp"
#include "internal/defs/path.hpp"
#include "internal/defs/record_json.hpp"
#include "internal/restrictnetwork/restrictnetwork.hpp"

namespace velm::dashboard {

namespace httpp = protocols::httpp;

namespace {

// The longest wait of a long poll, whatever the write time-out.
constexpr std::chrono::seconds kMaxLongPoll{25};
// What a long poll leaves of the write time-out for its answer.
constexpr std::chrono::seconds kLongPollMargin{2};
// The user agent of the program's own readers (mosaic, sound output).
constexpr std::string_view kInternalUserAgent = "VELM Live-meter";

defs::JSON countsJSON(const std::map<std::string, uint64_t>& counts) {
  defs::JSON j = defs::JSON::object();
  for (const auto& [level, n] : counts) j[level] = n;
  return j;
}

// The listeners are pointers to the caller's strings, so no address is copied for the call; they
// must not be null and must stay valid until it returns. An empty address is skipped, and ":8554"
// with "TCP" gives ":8554 (TCP)".
defs::JSON serverInfo(std::string_view name, bool enabled,
                      std::initializer_list<std::pair<const std::string*, std::string_view>> listeners) {
  defs::JSON s = defs::JSON::object();
  s["name"] = name;
  s["enabled"] = enabled;
  defs::JSON list = defs::JSON::array();
  for (const auto& [address, transport] : listeners) {
    if (!address->empty()) list.push_back(*address + " (" + std::string(transport) + ")");
  }
  s["listeners"] = std::move(list);
  return s;
}

// The first value of a query key; "" when absent.
std::string queryValue(const httpp::Request& r, std::string_view key) {
  auto q = common::ParseQuery(r.URL.RawQuery);
  if (!q) return {};
  return common::QueryValue(*q, key).value_or("");
}

}  // namespace

int64_t portOf(std::string_view address) {
  const auto split = restrictnetwork::SplitHostPort(address);
  if (!split || split->second.empty()) return 0;
  const std::string& port = split->second;
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // All three tests are needed: ":http" fails to parse, ":80x" parses as 80 but stops before the
  // end, and a negative number parses because n is signed. Each of them gives 0, as a missing port
  // does.
  if (ec != std::errc() || end != port.data() + port.size() || n < 0) return 0;
  return n;
}

std::map<std::string, endpoint> endpoints(const conf::Conf& c) {
  // Only "strict" switches to the encrypted scheme and address; any other value, such as
  // "optional", keeps the plain ones.
  const bool rtsps = c.RTSPEncryption.Value == "strict";
  const bool rtmps = c.RTMPEncryption.Value == "strict";
  // Enabled looks at the address that was chosen: with RTSP on, "strict" and an empty
  // RTSPSAddress, the endpoint is off even if RTSPAddress is set.
  auto make = [](bool on, const std::string& address, std::string scheme, std::string proto) {
    return endpoint{on && !address.empty(), std::move(scheme), portOf(address), std::move(proto)};
  };
  std::map<std::string, endpoint> out;
  out["rtsp"] = make(c.RTSP, rtsps ? c.RTSPSAddress : c.RTSPAddress, rtsps ? "rtsps" : "rtsp", "tcp");
  out["rtmp"] = make(c.RTMP, rtmps ? c.RTMPSAddress : c.RTMPAddress, rtmps ? "rtmps" : "rtmp", "tcp");
  out["hls"] = make(c.HLS, c.HLSAddress, c.HLSEncryption ? "https" : "http", "tcp");
  out["webrtc"] = make(c.WebRTC, c.WebRTCAddress, c.WebRTCEncryption ? "https" : "http", "tcp");
  out["srt"] = make(c.SRT, c.SRTAddress, "srt", "udp");
  return out;
}

defs::JSON endpoint::MarshalJSON() const {
  defs::JSON j = defs::JSON::object();
  j["enabled"] = Enabled;
  j["scheme"] = Scheme;
  j["port"] = Port;
  j["proto"] = Proto;
  return j;
}

defs::JSON serversJSON(const conf::Conf& c) {
  defs::JSON s = defs::JSON::array();
  s.push_back(serverInfo("RTSP", c.RTSP, {{&c.RTSPAddress, "TCP"}, {&c.RTSPSAddress, "TCP/TLS"}}));
  s.push_back(serverInfo("RTMP", c.RTMP, {{&c.RTMPAddress, "TCP"}, {&c.RTMPSAddress, "TCP/TLS"}}));
  s.push_back(serverInfo("HLS", c.HLS, {{&c.HLSAddress, "TCP/HTTP"}}));
  s.push_back(serverInfo(
      "WebRTC", c.WebRTC,
      {{&c.WebRTCAddress, "TCP/HTTP"}, {&c.WebRTCLocalUDPAddress, "UDP/ICE"}, {&c.WebRTCLocalTCPAddress, "TCP/ICE"}}));
  s.push_back(serverInfo("SRT", c.SRT, {{&c.SRTAddress, "UDP"}}));
  s.push_back(serverInfo("MoQ", c.MoQ, {{&c.MoQHTTP2Address, "TCP"}, {&c.MoQQUICAddress, "UDP/QUIC"}}));
  s.push_back(serverInfo("Playback", c.Playback, {{&c.PlaybackAddress, "TCP/HTTP"}}));
  s.push_back(serverInfo("Control API", c.API, {{&c.APIAddress, "TCP/HTTP"}}));
  s.push_back(serverInfo("Metrics", c.Metrics, {{&c.MetricsAddress, "TCP/HTTP"}}));
  return s;
}

// One pass builds the rows, folding each HLS reader into the row that its key already has, and the
// sort comes last. The map holds positions in rows rather than pointers, since push_back may move
// the rows; sorting earlier would make those positions wrong.
std::vector<viewerGroup> groupViewers(const std::vector<core::Viewer>& viewers) {
  std::vector<viewerGroup> rows;
  // HLS rows by path, host and user agent.
  std::map<std::tuple<std::string, std::string, std::string>, size_t> hls;
  for (const auto& v : viewers) {
    std::string host = hostOf(v.RemoteAddr);
    if (v.Protocol == "HLS") {
      const auto key = std::make_tuple(v.Path, host, v.UserAgent);
      if (const auto it = hls.find(key); it != hls.end()) {
        viewerGroup& g = rows[it->second];
        g.Sessions += 1;
        g.BytesSent += v.BytesSent;
        // Readers may come in any order, so the earliest start is kept: starts 30, 10 and 40 leave
        // 10.
        if (v.Created.Time < g.Since.Time) g.Since = v.Created;
        continue;
      }
      hls.emplace(key, rows.size());
    }
    rows.push_back(viewerGroup{v.Path, v.Protocol, std::move(host), v.Created, v.UserAgent, v.BytesSent, 1});
  }
  // The sort is stable, so rows with the same path and the same start keep the order in which they
  // were first met.
  std::stable_sort(rows.begin(), rows.end(), [](const viewerGroup& a, const viewerGroup& b) {
    if (a.Path != b.Path) return a.Path < b.Path;
    return a.Since.Time < b.Since.Time;
  });
  return rows;
}

defs::JSON viewerGroup::MarshalJSON() const {
  defs::JSON j = defs::JSON::object();
  j["path"] = Path;
  j["protocol"] = Protocol;
  j["host"] = Host;
  j["since"] = defs::TimeJSON(Since);
  j["userAgent"] = UserAgent;
  j["bytesSent"] = BytesSent;
  j["sessions"] = Sessions;
  return j;
}

namespace {

// The first of a path's counters: the rows from it on are written afresh.
constexpr std::string_view kFirstCounter = "inboundBytes";

}  // namespace

// Each path's object is written straight into out. If the kept record has the path's version, its
// head is copied and the fields are passed over until the first counter; otherwise the whole
// object is written and the part before the first counter is kept for the next call. This relies
// on a version changing whenever a field before the counters does.
void pathsText::Append(std::string& out, const defs::APIPathList& list) {
  namespace fields = defs::fields;
  // A record type with a key twice is written by the tree: no parts to keep
  // (a property of the types' rows, not of the values).
  static const bool shared =
      fields::detail::SharedKeys(defs::APIPathList{}) || fields::detail::SharedKeys(defs::APIPath{});
  if (shared) {
    fields::AppendJSON(out, list);
    return;
  }
  auto item = [this, &out](const defs::APIPath& p) {
    kept* k = nullptr;
    // Version 0 marks a record without a version: nothing is looked up or kept for it, and it is
    // written whole each time.
    if (p.Version != 0) {
      auto it = kept_.find(p.Name);
      if (it == kept_.end()) it = kept_.emplace(p.Name, kept{}).first;
      k = &it->second;
      k->seen = true;
    }
    // A new entry starts with version 0, which no path that has an entry here can carry, so its
    // first write is never taken for a reuse.
    const bool reuse = k != nullptr && k->version == p.Version;
    const size_t start = out.size();
    bool first = true;
    bool counters = false;
    if (reuse) {
      out += k->head;
      first = !k->any;
    } else {
      out += '{';
    }
    defs::APIPath::VisitFields(p, [&](const fields::Row& row, const auto& value) {
      if (row.key.name.empty()) return;
      // This runs once per object, before the counter's own row is written, so neither that row
      // nor its comma gets into the head. The text is cut from start, since out already holds the
      // list's opening and the earlier paths.
      if (row.key.name == kFirstCounter && !counters) {
        counters = true;
        if (k != nullptr && !reuse) {
          k->version = p.Version;
          k->head.assign(out, start, std::string::npos);
          k->any = !first;
        }
      }
      // The copied head already has these rows. From the first counter on, rows are written even
      // on a reuse, with their present values.
      if (reuse && !counters) return;
      fields::detail::AppendRow(out, first, row, value);
    });
    out += '}';
  };
  // Calls share kept_, and item changes its entries through a pointer, so the lock covers the
  // whole write. Entries are marked unseen first and marked again as their path is met; what is
  // still unmarked at the end is erased.
  std::lock_guard lock(mutex_);
  for (auto& [name, k] : kept_) k.seen = false;
  out += '{';
  bool first = true;
  defs::APIPathList::VisitFields(list, [&](const fields::Row& row, const auto& value) {
    fields::detail::AppendRow(out, first, row, value, [&item](std::string& o, const auto& v) {
      if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::vector<defs::APIPath>>) {
        o += '[';
        for (size_t i = 0; i < v.size(); ++i) {
          if (i > 0) o += ',';
          item(v[i]);
        }
        o += ']';
      } else {
        fields::AppendJSON(o, v);
      }
    });
  });
  out += '}';
  // Paths that left the list are forgotten.
  std::erase_if(kept_, [](const auto& e) { return !e.second.seen; });
}

void Dashboard::routesOverview(httpp::RouterGroup& g) {
  route(g, "GET", "/overview", &Dashboard::onOverview);
  route(g, "GET", "/paths", &Dashboard::onPaths);
  route(g, "GET", "/viewers", &Dashboard::onViewers);
  route(g, "GET", "/logs", &Dashboard::onLogs);
  route(g, "GET", "/events", &Dashboard::onEvents);
}

common::Task<void> Dashboard::onOverview(Context& ctx) {
  // {"version", "started", "servers", "endpoints", "tunnel", "logCounts",
  // "events"}: the configuration's parts are written once per snapshot.
  auto c = Parent->APIConfigSnapshot();
  std::string servers = "[]";
  std::string eps = "{}";
  if (c) {
    std::lock_guard lock(overview_.mutex);
    // Snapshots are compared by identity and not by content: a new one, even an equal one, is
    // written afresh. Keeping c in the cache also keeps it alive, so a later snapshot cannot take
    // its address and pass for it.
    if (overview_.conf != c) {
      defs::JSON e = defs::JSON::object();
      for (const auto& [key, ep] : endpoints(*c)) e[key] = ep.MarshalJSON();
      overview_.servers = conf::jsonwrapper::Dump(serversJSON(*c));
      overview_.endpoints = conf::jsonwrapper::Dump(e);
      overview_.conf = c;
    }
    servers = overview_.servers;
    eps = overview_.endpoints;
  }
  std::string text = "{\"version\":";
  text += conf::jsonwrapper::Quote(Version);
  text += ",\"started\":";
  text += conf::jsonwrapper::Quote(Started.RFC3339Nano());
  text += ",\"servers\":";
  text += servers;
  text += ",\"endpoints\":";
  text += eps;
  text += ",\"tunnel\":";
  text += conf::jsonwrapper::Dump(Parent->DashboardTunnelStatus().MarshalJSON());
  text += ",\"logCounts\":";
  text += conf::jsonwrapper::Dump(countsJSON(LogHub->Counts()));
  text += ",\"events\":";
  text += conf::jsonwrapper::Dump(countsJSON(events_.Counts()));
  text += '}';
  co_await writeJSONText(ctx, 200, text);
}

common::Task<common::Result<defs::APIPathList>> Dashboard::pathsList() {
  auto list = co_await PathManager->APIPathsList();
  if (!list) co_return list;
  std::vector<defs::APIPath> kept;
  kept.reserve(list->Items.size());
  for (auto& p : list->Items) {
    // The intercom's voice paths and the mosaic's output are the program's
    // own.
    if (p.Name.starts_with("call/") || p.Name == "multiview") continue;
    // Online is narrowed to paths that are available too: online true with available false is
    // shown as false.
    p.Online = p.Online && p.Available;
    kept.push_back(std::move(p));
  }
  list->Items = std::move(kept);
  // The count is taken again after the filter, so 6 paths with two left out become 4; the page
  // count is passed on as it came.
  list->ItemCount = static_cast<int>(list->Items.size());
  co_return list;
}

common::Task<void> Dashboard::onPaths(Context& ctx) {
  auto list = co_await pathsList();
  if (!list) {
    co_await writeError(ctx, 500, list.error());
    co_return;
  }
  // Paths that another computer of a cluster reports online are marked
  // here once clusters exist. Asked every 2 s by every open dashboard: the
  // text is written without building the value first.
  std::string text;
  pathsText_.Append(text, *list);
  co_await writeJSONText(ctx, 200, text);
}

common::Task<void> Dashboard::onViewers(Context& ctx) {
  auto all = co_await Parent->DashboardViewers();
  // These readers are dropped before the grouping, so they appear neither in the rows nor in the
  // counts.
  std::erase_if(all, [](const core::Viewer& v) { return v.UserAgent == kInternalUserAgent; });
  const auto rows = groupViewers(all);
  defs::JSON items = defs::JSON::array();
  std::map<std::string, int64_t> counts;
  for (const auto& r : rows) {
    items.push_back(r.MarshalJSON());
    // This counts rows, not sessions: two HLS sessions folded into one row add 1.
    counts[r.Path] += 1;
  }
  defs::JSON out = defs::JSON::object();
  out["items"] = std::move(items);
  defs::JSON c = defs::JSON::object();
  for (const auto& [path, n] : counts) c[path] = n;
  out["counts"] = std::move(c);
  co_await writeJSON(ctx, 200, out);
}

common::Task<void> Dashboard::onLogs(Context& ctx) { co_await longPoll(ctx, *LogHub); }

common::Task<void> Dashboard::onEvents(Context& ctx) { co_await longPoll(ctx, events_); }

// A write time-out of 10 s gives 8 s, 60 s gives the cap of 25 s, and 2 s or less gives zero,
// which the long poll takes as no waiting.
std::chrono::nanoseconds Dashboard::longPollWait() const {
  const auto wait = std::min<std::chrono::nanoseconds>(WriteTimeout - kLongPollMargin, kMaxLongPoll);
  return wait > std::chrono::nanoseconds::zero() ? wait : std::chrono::nanoseconds::zero();
}

// Answers at once with what is newer than "after"; only an empty result together with wait=1 leads
// to a wait, which ends with new entries, the time limit or the client's leaving. A wait that
// brings no entries is no error: the answer is still 200, with an empty list.
common::Task<void> Dashboard::longPoll(Context& ctx, loghub::Hub& hub) {
  using namespace boost::asio::experimental::awaitable_operators;
  uint64_t after = 0;
  const std::string a = queryValue(ctx.Req, "after");
  // The whole value must be a number. "12x" would leave 12 in after, so it is put back to 0; a
  // minus sign or an empty value fails for the unsigned type as well.
  if (const auto [end, ec] = std::from_chars(a.data(), a.data() + a.size(), after);
      ec != std::errc() || end != a.data() + a.size()) {
    after = 0;
  }
  const auto wait = queryValue(ctx.Req, "wait") == "1" ? longPollWait() : std::chrono::nanoseconds::zero();
  std::vector<loghub::Entry> entries = hub.Since(after);
  if (entries.empty() && wait > std::chrono::nanoseconds::zero()) {
    // No dashboard lock is held while waiting; the wait ends with the
    // request (its client gone, or the listener's close after its grace).
    common::Timer limit(co_await common::asio::this_coro::executor, clock());
    limit.Reset(wait);
    // The first of the three to finish cancels the others. Index 0 is the hub's, the only one that
    // carries entries; after the other two the list stays empty.
    auto which = co_await (hub.After(after) || limit.Wait() || httpp::ClientGone(ctx.Req));
    if (which.index() == 0) entries = std::move(std::get<0>(which));
  }
  // {"entries":[...]}, most often empty (the poll's time ran out): the text
  // is written around the entries without building a value for the whole.
  std::string text = "{\"entries\":[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) text += ',';
    text += conf::jsonwrapper::Dump(entries[i].MarshalJSON());
  }
  text += "]}";
  co_await writeJSONText(ctx, 200, text);
}

}  // namespace velm::dashboard
