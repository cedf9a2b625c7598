/*
 * Answers two HTTP requests about recorded paths: /list gives the recorded stretches as JSON, with
 * a URL for each, and /get streams a chosen range as one MP4 file. Both start in startPathRequest,
 * which settles the path name and authentication, then take a copy of the path's configuration and
 * search for segments through OffPool. onList joins and trims what was found; onGet starts a muxer
 * thread and passes its chunks to the client through a GetBridge. The URLs written by onList are
 * in the form that onGet parses. Requests and reloads share PathConfs, guarded by mutex_.
 */
#include "internal/playback/server.hpp"

#include <charconv>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "common/blocking.hpp"
#include "common/format.hpp"
#include "common/sync.hpp"
#include "common/url.hpp"
#include "internal/conf/conf.hpp"
#include "internal/conf/duration.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"
#include "internal/conf/path_name.hpp"
#include "internal/playback/clip.hpp"
#include "internal/playback/get_bridge.hpp"
#include "internal/playback/muxer.hpp"
#include "internal/recordstore/segment.hpp"

namespace velm::playback {

namespace httpp = protocols::httpp;
using std::chrono::nanoseconds;

namespace {

// The response of "/get": headers on the first write, then every write
// passed on; remembers whether anything was written.
class writerWrapper {
 public:
  explicit writerWrapper(httpp::ResponseWriter& w) : w_(w) {}

  // Holding the headers back until there is data lets onGet still answer with a JSON error when
  // muxing fails before its first chunk. written_ is set before the write is awaited, so a first
  // write that fails counts as well: the 200 has been given out by then.
  common::Task<common::Status> Write(std::string_view data) {
    if (!written_) {
      written_ = true;
      w_.Header().Set("Accept-Ranges", "none");
      w_.Header().Set("Content-Type", "video/mp4");
      w_.WriteHeader(200);
    }
    co_return co_await w_.Write(data);
  }
  [[nodiscard]] bool Written() const { return written_; }

 private:
  httpp::ResponseWriter& w_;
  bool written_ = false;
};

std::string seconds(nanoseconds d) { return formatSeconds(d); }

}  // namespace

common::Result<common::LocalTime> parseRFC3339(std::string_view s) { return common::ParseRFC3339(s); }

// Takes seconds as a plain decimal, or a text for conf::ParseStandardDuration. 1.5 gives
// 1,500,000,000 ns; 10s has a letter and goes to the second reader, as does +5, since from_chars
// accepts no leading plus. By either route a successful result is at least 1 ns.
common::Result<nanoseconds> parseDuration(std::string_view text) {
  const auto invalid = [](std::string_view why) { return common::Fail(common::Sprintf("invalid duration: %s", why)); };
  double secs = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // Plain decimal text only (no "inf", "nan" or hexadecimal).
  const bool plain = !text.empty() && text.find_first_not_of("0123456789.eE+-") == std::string_view::npos;
  auto [ptr, ec] = std::from_chars(first, last, secs, std::chars_format::general);
  // ptr == last demands that the whole text was used: for 1.5.2 from_chars stops after 1.5, and
  // the text is left to the second reader.
  if (plain && ec == std::errc() && ptr == last) {
    if (!std::isfinite(secs)) return invalid("not a finite number");
    if (secs <= 0) return invalid("must be greater than zero");
    // The range is checked on the double because casting one that does not fit int64_t is
    // undefined behaviour. 9223372036 s passes, 9223372037 s does not.
    const double ns = secs * 1e9;
    // 2^63 is the first value outside the range of a signed 64-bit count.
    if (!(ns < 9223372036854775808.0)) return invalid("out of range");
    const auto n = static_cast<int64_t>(ns);  // truncated toward zero
    // A positive number can still truncate to nothing: 1e-10 s is 0.1 ns, which becomes 0.
    if (n <= 0) return invalid("must be greater than zero");
    return nanoseconds(n);
  }
  // Numbers that a double cannot hold, such as 1e400, end here instead of being tried as a
  // duration text.
  if (plain && ec == std::errc::result_out_of_range) return invalid("out of range");
  auto d = conf::ParseStandardDuration(text);
  if (!d) return common::Fail(common::Errorf("invalid duration: %w", d.error()));
  if (*d <= 0) return invalid("must be greater than zero");
  return nanoseconds(*d);
}

// Whole seconds and the remainder are converted separately and added: 1,500,000,000 ns gives 1 +
// 0.5, written as 1.5. Fixed notation keeps exponents out, so 1 ns is 0.000000001, and without a
// precision to_chars writes the fewest digits that read back as the same double.
std::string formatSeconds(nanoseconds d) {
  const int64_t n = d.count();
  const double v = static_cast<double>(n / 1000000000) + static_cast<double>(n % 1000000000) / 1e9;
  char buf[400];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, ptr);
}

std::string marshalList(const std::vector<ListEntry>& entries) {
  std::string out = "[";
  for (size_t i = 0; i < entries.size(); i++) {
    if (i > 0) out += ',';
    out += "{\"start\":";
    out += conf::jsonwrapper::Quote(entries[i].Start.RFC3339Nano());
    out += ",\"duration\":";
    const int64_t n = entries[i].Duration.count();
    const double v = static_cast<double>(n / 1000000000) + static_cast<double>(n % 1000000000) / 1e9;
    char buf[64];
    // With no notation given, unlike in formatSeconds, to_chars picks the shorter one: 1 ns
    // becomes 1e-09, still a valid JSON number.
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof(buf), v);
    out += ec == std::errc() ? std::string(buf, ptr) : std::string("0");
    out += ",\"url\":";
    out += conf::jsonwrapper::Quote(entries[i].URL);
    out += '}';
  }
  out += ']';
  return conf::jsonwrapper::EscapeHTML(out);
}

Server::~Server() { Close(); }

// The routes are registered before Start, as requests may arrive from then on. The handlers
// capture this, so the server must outlive them; the destructor calls Close() for that reason.
common::Status Server::Initialize() {
  router_.SetTrustedProxies(TrustedProxies);
  router_.Use(httpp::PreflightStep("OPTIONS, GET", "Authorization"));
  router_.GET("/list", [this](httpp::Context& ctx) { return onList(ctx); });
  router_.GET("/get", [this](httpp::Context& ctx) { return onGet(ctx); });

  if (auto st = httpServer_.Start(*this, "playback_server_conn", router_.AsHandler(), this); !st) return st;
  // Cleared only after a successful start; a failed one leaves the flag as it was.
  closed_ = false;
  return common::Ok();
}

void Server::Close() {
  if (closed_) return;
  closed_ = true;
  Log(logger::Level::Info, "closing");
  httpServer_.Close();
  Log(logger::Level::Debug, "closed");
}

void Server::ReloadPathConfs(const std::shared_ptr<const conf::Conf>& conf) {
  // A null configuration leaves the current paths in use.
  if (!conf) return;
  // Shares the configuration's life; the map itself is never changed.
  ReloadPathConfs(std::shared_ptr<const conf::PathMap>(conf, &conf->Paths));
}

// Requests that already copied the old pointer finish with the old map. A null map is accepted,
// and lookups then fail as not configured.
void Server::ReloadPathConfs(std::shared_ptr<const conf::PathMap> paths) {
  std::unique_lock lock(mutex_);
  PathConfs = std::move(paths);
}

void Server::LogText(logger::Level level, std::string_view text) {
  if (Parent == nullptr) return;
  std::string line = "[playback] ";
  line += text;
  Parent->LogText(level, line);
}

// The lock covers only the copying of the pointer, so a search does not hold up a reload. The path
// is returned by value because the handlers use it across suspensions, during which a reload may
// release the map.
common::Result<conf::Path> Server::safeFindPathConf(std::string_view name) {
  std::shared_ptr<const conf::PathMap> paths;
  {
    std::shared_lock lock(mutex_);
    paths = PathConfs;
  }
  if (!paths) return common::Fail(common::Sprintf("path '%s' is not configured", name));
  auto found = conf::FindPathConf(*paths, name);
  if (!found) return common::Fail(found.error());
  return *found->PathConf;
}

// The port is cut off at the last colon, since an IPv6 host contains colons itself, and the
// brackets around such a host are removed for ParseIP. X-Forwarded-Proto counts only if the peer
// is in TrustedProxies, and then overrides Encryption.
std::string Server::urlScheme(const httpp::Context& ctx) const {
  const std::string& remote = ctx.Req.RemoteAddr;
  std::string host = remote;
  if (const auto colon = remote.rfind(':'); colon != std::string::npos) host = remote.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const auto ip = conf::ParseIP(host);
  if (!ip.empty() && TrustedProxies.Contains(ip)) {
    auto proto = ctx.Req.Header.Get("X-Forwarded-Proto");
    if (!proto.empty()) return proto;
  }
  return Encryption ? "https" : "http";
}

common::Task<void> Server::writeErrorNoLog(httpp::Context& ctx, int status, const common::Error& err) {
  ctx.Abort();
  const std::string body =
      conf::jsonwrapper::EscapeHTML("{\"status\":\"error\",\"error\":" + conf::jsonwrapper::Quote(err.Message()) + "}");
  (void)co_await ctx.Writer.Respond(status, "application/json; charset=utf-8", body);
}

common::Task<void> Server::writeError(httpp::Context& ctx, int status, const common::Error& err) {
  Log(logger::Level::Error, "%s", err.Message());
  co_await writeErrorNoLog(ctx, status, err);
}

// The log gets the full message, the client one with the segments folder replaced by the path
// name: for folder /rec/cam and name cam, "open /rec/cam/a.mp4" becomes "open cam/a.mp4". Having
// no recordings is a 404 whatever status was passed, and a missing folder reads the same as an
// empty one.
common::Task<void> Server::writeRecordingsError(httpp::Context& ctx, int status, const common::Error& err,
                                                const conf::Path& pathConf, const std::string& name) {
  if (err.Is(recordstore::ErrNoSegmentsFound) || err.Is(recordstore::ErrFolderMissing)) {
    co_await writeError(ctx, 404, common::Error(recordstore::ErrNoSegmentsFound));
    co_return;
  }
  Log(logger::Level::Error, "%s", err.Message());
  const std::string folder = recordstore::SegmentsFolder(pathConf, name);
  std::string text(err.Message());
  // The search resumes behind the inserted name; otherwise a name containing the folder's text
  // would be replaced without end.
  for (size_t at = text.find(folder); at != std::string::npos; at = text.find(folder, at + name.size())) {
    text.replace(at, folder.size(), name);
  }
  co_await writeErrorNoLog(ctx, status, common::Error(std::move(text)));
}

// On false the callers return without writing anything, so answering a refused request is left to
// this step.
common::Task<bool> Server::doAuth(httpp::Context& ctx, const std::string& path) {
  co_return co_await httpp::AuthenticateStep(ctx, AuthManager, conf::AuthAction("playback"), path, *this,
                                             AuthErrorDelay);
}

// An empty result means the request is finished and the handler must return at once.
common::Task<std::optional<Server::pathRequest>> Server::startPathRequest(httpp::Context& ctx) {
  auto query = common::ParseQuery(ctx.Req.URL.RawQuery);
  // A query that cannot be parsed counts as an empty one, so the path name is then empty too and
  // goes through the same check.
  if (!query) query = std::vector<std::pair<std::string, std::string>>{};
  std::string name = common::QueryValue(*query, "path").value_or("");
  if (auto st = conf::IsValidPathName(name); !st) {
    co_await writeError(ctx, 400, common::Errorf("invalid path name: %w (%s)", st.error(), name));
    co_return std::nullopt;
  }
  if (!co_await doAuth(ctx, name)) co_return std::nullopt;
  co_return pathRequest{std::move(*query), std::move(name)};
}

common::Task<void> Server::onList(httpp::Context& ctx) {
  auto req = co_await startPathRequest(ctx);
  if (!req) co_return;
  const auto& query = req->query;
  const std::string& name = req->name;
  // Looked up after authentication, so a refused caller does not learn whether the path is
  // configured.
  auto pathConf = safeFindPathConf(name);
  if (!pathConf) {
    co_await writeError(ctx, 400, pathConf.error());
    co_return;
  }
  std::optional<common::LocalTime> start;
  std::optional<common::LocalTime> end;
  // An empty start or end counts as not given and leaves that side of the range open.
  if (auto v = common::QueryValue(query, "start"); v && !v->empty()) {
    auto t = parseRFC3339(*v);
    if (!t) {
      co_await writeError(ctx, 400, common::Errorf("invalid start: %w", t.error()));
      co_return;
    }
    start = *t;
  }
  if (auto v = common::QueryValue(query, "end"); v && !v->empty()) {
    auto t = parseRFC3339(*v);
    if (!t) {
      co_await writeError(ctx, 400, common::Errorf("invalid end: %w", t.error()));
      co_return;
    }
    end = *t;
  }

  std::optional<common::Result<std::vector<recordstore::Segment>>> segs;
  std::optional<common::Result<std::vector<ListEntry>>> entries;
  // The references stay valid because the locals live in this coroutine's frame while it waits.
  // entries is filled only when the search succeeded, so segs has to be checked first.
  auto work = [&] {
    segs.emplace(recordstore::FindSegments(*pathConf, name, start ? std::optional(start->Time) : std::nullopt,
                                           end ? std::optional(end->Time) : std::nullopt));
    if (*segs) entries.emplace(parseAndConcatenateRecording(pathConf->RecordFormat, **segs));
  };
  co_await common::OffPool(std::move(work));
  if (!*segs) {
    co_await writeRecordingsError(ctx, 400, segs->error(), *pathConf, name);
    co_return;
  }
  if (!*entries) {
    co_await writeRecordingsError(ctx, 500, entries->error(), *pathConf, name);
    co_return;
  }
  auto list = std::move(**entries);
  if (list.empty()) {  // its one segment is being written
    co_await writeError(ctx, 404, common::Error(recordstore::ErrNoSegmentsFound));
    co_return;
  }

  // Trims the first entry to the requested start: one beginning at 10:00:00 and lasting 60 s, with
  // start 10:00:20, becomes 40 s from 10:00:20. One that ended before start is dropped. Only the
  // front is examined, which relies on the list being in time order.
  if (start) {
    auto& first = list.front();
    const auto firstEnd = first.Start.Time + first.Duration;
    if (firstEnd < start->Time) {
      list.erase(list.begin());
      if (list.empty()) {
        co_await writeError(ctx, 404, common::Error(recordstore::ErrNoSegmentsFound));
        co_return;
      }
    } else if (first.Start.Time < start->Time) {
      first.Duration -= std::chrono::duration_cast<nanoseconds>(start->Time - first.Start.Time);
      first.Start.Time = start->Time;
    }
  }
  if (end && !list.empty()) {
    auto& last = list.back();
    if (last.Start.Time + last.Duration > end->Time) {
      last.Duration = std::chrono::duration_cast<nanoseconds>(end->Time - last.Start.Time);
    }
  }

  const std::string scheme = urlScheme(ctx);
  // Built after trimming, so that start and duration in the URL match the entry's own fields.
  for (auto& e : list) {
    e.URL = scheme + "://" + ctx.Req.Host + "/get?" +
            common::EncodeQuery({{"duration", seconds(e.Duration)}, {"path", name}, {"start", e.Start.RFC3339Nano()}});
  }
  (void)co_await ctx.Writer.Respond(200, "application/json; charset=utf-8", marshalList(list));
}

common::Task<void> Server::onGet(httpp::Context& ctx) {
  auto req = co_await startPathRequest(ctx);
  if (!req) co_return;
  const auto& query = req->query;
  const std::string& name = req->name;
  // A missing start is read as empty text, which is no RFC 3339 time, so it is required here,
  // unlike in onList.
  auto start = parseRFC3339(common::QueryValue(query, "start").value_or(""));
  if (!start) {
    co_await writeError(ctx, 400, common::Errorf("invalid start: %w", start.error()));
    co_return;
  }
  auto duration = parseDuration(common::QueryValue(query, "duration").value_or(""));
  if (!duration) {
    co_await writeError(ctx, 400, duration.error());
    co_return;
  }
  // The end must be an instant as well.
  int64_t endNs = 0;
  // Both are nanoseconds in 64 bits, which reach about 292 years past the epoch: a start 200 years
  // after it plus a duration of 100 years is refused. endNs is used below only if the sum fits.
  if (__builtin_add_overflow(
          static_cast<int64_t>(std::chrono::duration_cast<nanoseconds>(start->Time.time_since_epoch()).count()),
          static_cast<int64_t>(duration->count()), &endNs)) {
    co_await writeError(ctx, 400, common::Error("invalid duration: start + duration out of range"));
    co_return;
  }
  const std::string format = common::QueryValue(query, "format").value_or("");
  if (!format.empty() && format != "fmp4" && format != "mp4") {
    co_await writeError(ctx, 400, common::Error(common::Sprintf("invalid format: %s", format)));
    co_return;
  }
  auto pathConf = safeFindPathConf(name);
  if (!pathConf) {
    co_await writeError(ctx, 400, pathConf.error());
    co_return;
  }
  const auto end = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(nanoseconds(endNs)));

  // Held by shared_ptr, unlike in onList, because the muxer thread keeps its own reference to the
  // segments.
  auto segs = std::make_shared<std::optional<common::Result<std::vector<recordstore::Segment>>>>();
  {
    auto find = [&] { segs->emplace(recordstore::FindSegments(*pathConf, name, start->Time, end)); };
    co_await common::OffPool(std::move(find));
  }
  if (!**segs) {
    co_await writeRecordingsError(ctx, 400, (*segs)->error(), *pathConf, name);
    co_return;
  }

  // The muxer runs on a thread of its own and hands its output over here.
  auto bridge = std::make_shared<GetBridge>();
  // Needs no lock: the thread writes it before it ends, and it is read here only after join().
  auto result = std::make_shared<common::Status>(common::Ok());
  const conf::RecordFormat recordFormat = pathConf->RecordFormat;
  const TimePoint from = start->Time;
  const Duration dur = *duration;
  const bool mp4 = format == "mp4";
  // Everything is captured by value, so the thread depends on nothing in the coroutine's frame.
  // The search result was checked above, which makes the triple dereference down to the vector
  // valid.
  std::thread muxing([bridge, result, segs, recordFormat, from, dur, mp4] {
    if (mp4) {
      MuxerMP4 m(bridge.get());
      *result = seekAndMux(recordFormat, ***segs, from, dur, m);
    } else {
      MuxerFMP4 m(bridge.get());
      *result = seekAndMux(recordFormat, ***segs, from, dur, m);
    }
    // Has to be reached on failure too, and after *result is set: the loop below runs until Next()
    // gives no more chunks.
    bridge->Finish();
  });

  writerWrapper ww(ctx.Writer);
  bool clientGone = false;
  // After a failed write the loop goes on and discards chunks until the muxer finishes; leaving
  // early would have join() wait for a thread whose output nobody takes.
  while (auto chunk = co_await bridge->Next()) {
    if (clientGone) continue;
    if (auto st = co_await ww.Write(*chunk); !st) {
      clientGone = true;
      bridge->ClientGone();
    }
  }
  // Must come before every return below, since destroying a joinable std::thread terminates the
  // program.
  muxing.join();

  if (*result) co_return;
  if (clientGone) co_return;  // the client has gone: nothing more to say
  // The 200 went out with the first chunk, so the failure can no longer be sent as a status; only
  // failures before that reach the JSON answer at the end.
  if (ww.Written()) {
    // A short file must not look complete.
    Log(logger::Level::Error, "%s", result->error().Message());
    ctx.Writer.Abort();
    ctx.Abort();
    co_return;
  }
  co_await writeRecordingsError(ctx, 400, result->error(), *pathConf, name);
}

}  // namespace velm::playback
