// The recording sessions of the library: their listing with schedules and
// recent markers, and the operator's actions on them (start, end with or
// without stopping the paths, keep, rename, delete).
#include <nlohmann/json.hpp>

#include "common/blocking.hpp"
#include "internal/conf/conf.hpp"
#include "internal/dashboard/clips.hpp"
#include "internal/dashboard/dashboard.hpp"
#include "internal/dashboard/paths.hpp"
#include "internal/dashboard/rec_helpers.hpp"
#include "internal/dashboard/rec_services.hpp"
#include "internal/dashboard/request_body.hpp"

namespace velm::dashboard {

namespace httpp = protocols::httpp;

namespace {

// How far back the page's list of markers reaches.
constexpr std::chrono::hours kServicePageMarkers{12};
// How many planned occurrences the page shows.
constexpr int kServicePageUpcoming = 5;
// The bytes of a session's identifier.
constexpr size_t kServiceIDBytes = 6;

}  // namespace

// Members are read in a fixed order and the first one that does not decode ends it, so a body with
// two bad members reports only the earlier. An unknown action passes here and is refused by
// applyServiceAction.
common::Result<serviceRequest> decodeServiceRequest(std::string_view body) {
  auto obj = requestObject(body, "serviceRequest");
  if (!obj) return common::Fail(obj.error());
  serviceRequest r;
  if (auto st = requestMember(*obj, "action", r.action); !st) return common::Fail(st.error());
  if (auto st = requestMember(*obj, "id", r.id); !st) return common::Fail(st.error());
  if (auto st = requestMember(*obj, "name", r.name); !st) return common::Fail(st.error());
  if (auto st = requestMember(*obj, "kept", r.kept); !st) return common::Fail(st.error());
  if (auto st = requestMember(*obj, "stop", r.stop); !st) return common::Fail(st.error());
  return r;
}

// Edits `m` in place, and each refusal is returned before the first change to it. `name` is the
// cleaned form of the name, and `req.name` is not read here. `stop` is filled only by an "end"
// that closes an open session with `req.stop` set.
common::Status applyServiceAction(recMeta& m, const serviceRequest& req, const std::string& name, recTime now,
                                  const std::vector<std::string>& configured, std::vector<std::string>& stop) {
  if (req.action == "start") {
    // A zero End marks a session as open, and this check keeps a "start" from adding a second open
    // one.
    for (const auto& s : m.Services) {
      if (isZeroTime(s.End)) return common::Fail("a session is already going on: end it first");
    }
    recService s;
    s.ID = randomHex(kServiceIDBytes);
    s.Name = name.empty() ? newServiceName(now.Time) : name;
    s.Start = now;
    m.Services.push_back(std::move(s));
    return common::Ok();
  }
  // "start" is handled above because it needs no id. The other actions look the session up first,
  // so an unknown action with an unknown id reports "service not found", not "invalid action".
  const auto it =
      std::find_if(m.Services.begin(), m.Services.end(), [&](const recService& s) { return s.ID == req.id; });
  if (it == m.Services.end()) return common::Fail("service not found");
  recService& s = *it;
  if (req.action == "end") {
    // Ending an ended session succeeds without effect: the first End stays, and `stop` stays
    // empty, so a repeated request stops no path.
    if (isZeroTime(s.End)) {
      s.End = now;
      if (req.stop) stop = s.Started;
    }
    return common::Ok();
  }
  if (req.action == "keep") {
    s.Kept = req.kept;
    return common::Ok();
  }
  if (req.action == "delete") {
    // The range kept below needs a real end, which an open session does not have yet.
    if (isZeroTime(s.End)) return common::Fail("the session is going on: end it first");
    if (s.Kept) {
      // Its recordings stay kept once the session is gone.
      for (const auto& p : configured) m.Kept[p].push_back(recRange{s.Start, s.End});
    }
    // `s` refers to an element of the vector that erase_if shifts while it compares, so the id is
    // copied out first.
    const std::string id = s.ID;
    std::erase_if(m.Services, [&](const recService& x) { return x.ID == id; });
    return common::Ok();
  }
  if (req.action == "rename") {
    if (name.empty()) return common::Fail("the session needs a name");
    s.Name = name;
    return common::Ok();
  }
  return common::Fail("invalid action");
}

// One `now` serves both the spans of the paths and the listing, so they agree on how far an open
// session reaches. A configured path without an entry in `c.Paths` is skipped, and one without a
// label shows its name.
std::vector<serviceInfo> Dashboard::listServices(const conf::Conf& c, const recMeta& m) {
  const recTimePoint now = wall().WallNow();
  std::vector<servicePath> paths;
  for (const auto& p : configuredPaths(c)) {
    const auto it = c.Paths.find(p.Name);
    if (it == c.Paths.end()) continue;
    paths.push_back(servicePath{p.Name, p.Label.empty() ? p.Name : p.Label, it->second.RecordFormat.String(),
                                pathSpans(it->second, p.Name, p.Record, now)});
  }
  return listServicesOf(paths, listClips(), m, now);
}

void Dashboard::routesServices(httpp::RouterGroup& g) {
  route(g, "GET", "/services", &Dashboard::onServices);
  route(g, "POST", "/services", &Dashboard::onServiceAction, true);
  route(g, "GET", "/services/zip", &Dashboard::onServiceZip);
  route(g, "POST", "/recorder/schedules", &Dashboard::onRecSchedules, true);
}

common::Task<void> Dashboard::onServices(Context& ctx) {
  defs::JSON out = co_await common::OffPool([&] {
    const auto meta = recMetaViewOK().first;
    const auto snapshot = Parent->APIConfigSnapshot();
    const recTimePoint now = wall().WallNow();
    defs::JSON services = defs::JSON::array();
    // Without a configuration snapshot the sessions are an empty array, while the schedules and
    // markers are still sent.
    if (snapshot) {
      for (const auto& s : listServices(*snapshot, meta)) services.push_back(s.MarshalJSON());
    }
    // An empty set of schedules is sent as null, and so is `upcoming` below, whereas services and
    // markers are sent as empty arrays. Clients see the difference.
    defs::JSON schedules = nullptr;
    if (!meta.Schedules.empty()) {
      schedules = defs::JSON::array();
      for (const auto& s : meta.Schedules) schedules.push_back(s.MarshalJSON());
    }
    defs::JSON markers = defs::JSON::array();
    for (const auto& m : meta.markersIn(now - kServicePageMarkers, std::nullopt)) markers.push_back(m.MarshalJSON());
    // Keys appear in the answer in the order they are assigned here, and the ThePage test checks
    // that order.
    defs::JSON j = defs::JSON::object();
    j["services"] = std::move(services);
    j["schedules"] = std::move(schedules);
    j["schedulesRev"] = meta.SchedulesRev;
    j["withGoLive"] = meta.WithGoLive;
    defs::JSON upcoming = nullptr;
    for (const auto& o : recUpcoming(meta, now, kServicePageUpcoming)) {
      if (upcoming.is_null()) upcoming = defs::JSON::array();
      upcoming.push_back(o.MarshalJSON());
    }
    j["upcoming"] = std::move(upcoming);
    j["markers"] = std::move(markers);
    j["timeZone"] = recScheduleLocation().Name();
    return j;
  });
  co_await writeJSON(ctx, 200, out);
}

// The body is read, decoded and its name cleaned before any state is touched, each failure giving
// a 400. The name is checked for every action, so one that is too long also refuses a "keep" or an
// "end".
common::Task<void> Dashboard::onServiceAction(Context& ctx) {
  auto body = co_await httpp::ReadAll(*ctx.Req.Body, kMaxJSONBody);
  if (!body) {
    co_await writeError(ctx, 400, body.error());
    co_return;
  }
  auto req = decodeServiceRequest(*body);
  if (!req) {
    co_await writeError(ctx, 400, req.error());
    co_return;
  }
  auto name = cleanServiceName(req->name);
  if (!name) {
    co_await writeError(ctx, 400, name.error());
    co_return;
  }
  // The idle check and the recorder's state take blocking locks: off the
  // pool, like the update.
  const auto snapshot = Parent->APIConfigSnapshot();
  std::vector<std::string> stop;
  auto st = co_await common::OffPool([&] {
    // Runs before the update, so the action works on the state that the idle check leaves behind.
    closeIdleService();
    const recTime now = utc(wall().WallNow());
    std::vector<std::string> configured;
    if (snapshot) {
      for (const auto& p : configuredPaths(*snapshot)) configured.push_back(p.Name);
    }
    return updateRecMeta([&](recMeta& m) {
      // Starting from an empty list makes the outcome depend on this run of the callback alone.
      stop.clear();
      return applyServiceAction(m, *req, *name, now, configured, stop);
    });
  });
  if (!st) {
    co_await writeError(ctx, 400, st.error());
    co_return;
  }
  // The paths are stopped one after another, after the update and outside its callback. The
  // session has ended by then, so the answer is ok whatever a single stop returns.
  for (const auto& path : stop) {
    if (!snapshot) break;
    // Started can name paths that were stopped earlier. With cam and side started and side already
    // stopped, only cam gets a stop here.
    const bool busy = co_await common::OffPool([&] { return recBusy(*snapshot, path); });
    if (!busy) continue;
    // Marked as not the operator's own stop: the path does not enter the
    // session's stopped list.
    std::string action = "stop";
    (void)co_await recordAction(path, std::move(action), ctx.Req.RemoteAddr, true);
  }
  co_await writeOK(ctx);
}

}  // namespace velm::dashboard
