// Markers, kept stretches and take titles: the routes that change these
// entries of "recording.json".
#include "internal/dashboard/rec_marks.hpp"

#include <algorithm>

#include "common/blocking.hpp"
#include "common/format.hpp"
#include "internal/conf/conf.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"
#include "internal/dashboard/dashboard.hpp"
#include "internal/dashboard/rec_helpers.hpp"
#include "internal/dashboard/request_body.hpp"

namespace velm::dashboard {

namespace httpp = protocols::httpp;

namespace {

using conf::jsonwrapper::JSON;

// Gives ids of 12 hexadecimal characters, two for each byte.
constexpr size_t kMarkerIDBytes = 6;

// A time member: none for null or missing.
common::Result<std::optional<recTime>> timeField(const JSON& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<recTime>();
  if (!it->is_string()) return common::Fail(conf::jsonwrapper::detail::TypeError(*it, key, "Time"));
  auto t = parseRecTime(it->get_ref<const std::string&>());
  if (!t) return common::Fail(t.error());
  return std::optional<recTime>(*t);
}

// A missing configuration snapshot gives the same empty result as an unknown name, so the request
// handler answers 404 in both cases.
std::optional<streamPath> configuredPath(dashboardParent& parent, const std::string& name) {
  auto c = parent.APIConfigSnapshot();
  if (!c) return std::nullopt;
  for (auto& p : configuredPaths(*c)) {
    if (p.Name == name) return std::move(p);
  }
  return std::nullopt;
}

}  // namespace

// Members are checked in the order id, label, remove, at, and the first bad one decides the error.
// No rule between members is checked here: onRecMarker decides what a missing id or label means.
common::Result<markerRequest> decodeMarkerRequest(std::string_view body) {
  auto obj = requestObject(body, "recMarkerRequest");
  if (!obj) return common::Fail(obj.error());
  markerRequest r;
  if (auto st = requestMember(*obj, "id", r.id); !st) return common::Fail(st.error());
  if (auto st = requestMember(*obj, "label", r.label); !st) return common::Fail(st.error());
  if (auto st = requestMember(*obj, "remove", r.remove); !st) return common::Fail(st.error());
  auto at = timeField(*obj, "at");
  if (!at) return common::Fail(at.error());
  r.at = *at;
  return r;
}

// Path existence and title length are left to the handlers; this checks just the kinds of the
// values.
common::Result<stretchRequest> decodeStretchRequest(std::string_view body) {
  auto obj = requestObject(body, "recStretchRequest");
  if (!obj) return common::Fail(obj.error());
  stretchRequest r;
  if (auto st = requestMember(*obj, "path", r.path); !st) return common::Fail(st.error());
  if (auto st = requestMember(*obj, "kept", r.kept); !st) return common::Fail(st.error());
  if (auto st = requestMember(*obj, "title", r.title); !st) return common::Fail(st.error());
  // The structured pair holds pointers into `r`, so both times share one decoding step. Null and
  // missing both end as the zero time, which the handlers read as "until now" for the end.
  for (auto [key, dst] : {std::pair{"start", &r.start}, std::pair{"end", &r.end}}) {
    auto t = timeField(*obj, key);
    if (!t) return common::Fail(t.error());
    *dst = t->value_or(recTime{});
  }
  return r;
}

void Dashboard::routesRecMarks(httpp::RouterGroup& g) {
  route(g, "POST", "/recorder/marker", &Dashboard::onRecMarker, true);
  route(g, "POST", "/recorder/keep", &Dashboard::onRecKeep, true);
  // Behind the main-computer check as its neighbours: on a standby computer
  // the title would go into a file that the main computer's copy replaces.
  route(g, "POST", "/recordings/rename", &Dashboard::onRecRename, true);
}

// One route serves three actions: an empty id places a marker, an id with "remove" deletes it, and
// an id alone changes it. The work happens inside updateRecMeta, which hands `change` the current
// entries; an error status from `change` becomes a 400 answer.
common::Task<void> Dashboard::onRecMarker(Context& ctx) {
  auto body = co_await httpp::ReadAll(*ctx.Req.Body, kMaxJSONBody);
  if (!body) {
    co_await writeError(ctx, 400, body.error());
    co_return;
  }
  auto req = decodeMarkerRequest(*body);
  if (!req) {
    co_await writeError(ctx, 400, req.error());
    co_return;
  }
  std::string label;
  // A removal may leave out the label. A change may not, even one that just moves the marker,
  // because an empty label is refused.
  if (!req->remove) {
    auto cleaned = cleanMarkerLabel(req->label);
    if (!cleaned) {
      co_await writeError(ctx, 400, cleaned.error());
      co_return;
    }
    label = std::move(*cleaned);
  }
  const recTimePoint now = wall().WallNow();
  recMarker answer;
  // Captures this coroutine's locals by reference. They remain alive because the handler awaits
  // the update below before it goes on.
  auto change = [&](recMeta& m) -> common::Status {
    // Removing needs the marker's id: without one there is nothing to find.
    if (req->id.empty() && req->remove) return common::Fail("marker not found");
    if (req->id.empty()) {
      // Times are stored in UTC: 11:00+01:00 becomes 10:00Z. Without "at", the time the request
      // was handled is used.
      answer = recMarker{randomHex(kMarkerIDBytes), utc(req->at ? *req->at : utc(now)), label};
      m.Markers.push_back(answer);
      return common::Ok();
    }
    const auto it =
        std::find_if(m.Markers.begin(), m.Markers.end(), [&](const recMarker& x) { return x.ID == req->id; });
    if (it == m.Markers.end()) return common::Fail("marker not found");
    if (req->remove) {
      m.Markers.erase(it);
      // The answer to a removal is an empty marker with the zero time, not the marker that was
      // deleted.
      answer = recMarker{};
      return common::Ok();
    }
    it->Label = label;
    // A change without "at" leaves the marker where it was.
    if (req->at) it->At = utc(*req->at);
    answer = *it;
    return common::Ok();
  };
  auto st = co_await common::OffPool([&] { return updateRecMeta(change); });
  if (!st) {
    co_await writeError(ctx, 400, st.error());
    co_return;
  }
  // The new id is put into `answer`, not into `req`, so an empty request id still means that a
  // marker was placed.
  if (req->id.empty()) {
    Log(logger::Level::Info, "marker %q placed by %s", answer.Label, ctx.Req.RemoteAddr);
    events_.Add(logger::Level::Info, common::Sprintf("marker \"%s\" placed", answer.Label));
  } else {
    Log(logger::Level::Info, "marker %s %s by %s", req->id, req->remove ? "removed" : "changed", ctx.Req.RemoteAddr);
  }
  co_await writeJSON(ctx, 200, answer.MarshalJSON());
}

// On an empty result the error answer has already been written, so the caller must return without
// writing another.
common::Task<std::optional<stretchRequest>> Dashboard::readStretchRequest(Context& ctx) {
  auto body = co_await httpp::ReadAll(*ctx.Req.Body, kMaxJSONBody);
  if (!body) {
    co_await writeError(ctx, 400, body.error());
    co_return std::nullopt;
  }
  auto req = decodeStretchRequest(*body);
  if (!req) {
    co_await writeError(ctx, 400, req.error());
    co_return std::nullopt;
  }
  if (!configuredPath(*Parent, req->path)) {
    co_await writeError(ctx, 404, common::Error(common::Sprintf("path '%s' not found", req->path)));
    co_return std::nullopt;
  }
  co_return std::move(*req);
}

// Replaces or releases kept stretches of one path. Overlapping ranges go whole, without being
// trimmed: keeping 08:30 to 09:10 over an existing 08:00 to 09:00 leaves 08:30 to 09:10, and the
// first half hour is no longer covered by it.
common::Task<void> Dashboard::onRecKeep(Context& ctx) {
  auto req = co_await readStretchRequest(ctx);
  if (!req) co_return;
  const recTimePoint now = wall().WallNow();
  auto change = [&](recMeta& m) -> common::Status {
    const recTimePoint start = req->start.Time;
    // An unset end is compared as now but stored unset further down, so the range stays open while
    // the recording runs.
    const recTimePoint end = isZeroTime(req->end) ? now : req->end.Time;
    auto& ranges = m.Kept[req->path];
    std::erase_if(ranges, [&](const recRange& r) { return r.overlaps(start, end); });
    if (req->kept) {
      ranges.push_back(recRange{utc(req->start), isZeroTime(req->end) ? recTime{} : utc(req->end)});
    } else if (m.recKeptBy(req->path, start, end, now) == "service") {
      return common::Fail("this recording is kept because its session is kept: change it in Library > Sessions");
    }
    // A path without ranges has no key in Kept; the lookup above may have just created an empty
    // one. `ranges` must not be used after this.
    if (ranges.empty()) m.Kept.erase(req->path);
    return common::Ok();
  };
  auto st = co_await common::OffPool([&] { return updateRecMeta(change); });
  if (!st) {
    co_await writeError(ctx, 400, st.error());
    co_return;
  }
  Log(logger::Level::Info, "recordings of '%s' from %s %s by %s", req->path, recTimeText(req->start),
      req->kept ? "kept" : "released", ctx.Req.RemoteAddr);
  co_await writeOK(ctx);
}

// A title belongs to a point in time, not to a file. Every title within the take, widened by 2
// seconds on both sides, is removed and at most one is put back at the start, so an empty title
// clears the name.
common::Task<void> Dashboard::onRecRename(Context& ctx) {
  auto req = co_await readStretchRequest(ctx);
  if (!req) co_return;
  auto title = cleanRecTitle(req->title);
  if (!title) {
    co_await writeError(ctx, 400, title.error());
    co_return;
  }
  const recTimePoint now = wall().WallNow();
  auto change = [&](recMeta& m) -> common::Status {
    const recTimePoint start = req->start.Time;
    const recTimePoint end = isZeroTime(req->end) ? now : req->end.Time;
    constexpr auto slack = std::chrono::seconds(2);
    auto& titles = m.Titles[req->path];
    // Both edges count. For a take from 09:00:00 to 10:00:00 the window is 08:59:58 to 10:00:02,
    // so a title at 10:00:03 belongs to the next take and stays.
    std::erase_if(titles, [&](const recTitle& t) { return t.At.Time >= start - slack && t.At.Time <= end + slack; });
    if (!title->empty()) titles.push_back(recTitle{utc(req->start), *title});
    if (titles.empty()) m.Titles.erase(req->path);
    return common::Ok();
  };
  auto st = co_await common::OffPool([&] { return updateRecMeta(change); });
  if (!st) {
    co_await writeError(ctx, 400, st.error());
    co_return;
  }
  Log(logger::Level::Info, "take of '%s' at %s titled %q by %s", req->path, recTimeText(req->start), *title,
      ctx.Req.RemoteAddr);
  defs::JSON out = defs::JSON::object();
  out["status"] = "ok";
  // Sends back the cleaned title, which can differ from the text in the request.
  out["title"] = *title;
  co_await writeJSON(ctx, 200, out);
}

}  // namespace velm::dashboard
