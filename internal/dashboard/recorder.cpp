// The recorder panel: start, pause, resume and stop of each configured path,
// and the panel's view of the timers and the recent markers.
#include "internal/dashboard/recorder.hpp"

#include <nlohmann/json.hpp>

#include "common/blocking.hpp"
#include "common/format.hpp"
#include "internal/conf/conf.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"
#include "internal/dashboard/dashboard.hpp"
#include "internal/dashboard/request_body.hpp"

namespace velm::dashboard {

namespace httpp = protocols::httpp;

namespace {

using conf::jsonwrapper::JSON;

// How far back the panel's markers reach.
constexpr std::chrono::hours kPanelMarkers{12};

// A floating-point duration keeps the fraction: 1,500,000,000 ns gives 1.5, where a cast to whole
// seconds would give 1.
double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// During a pause the time since `PausedAt` is taken off too, so the result stands still until the
// pause ends. With `Start` at 100 s, `Paused` 10 s and `PausedAt` at 150 s, a look at 170 s gives
// 70 - 10 - 20 = 40 s, and one at 180 s gives 80 - 10 - 30 = 40 s.
std::chrono::nanoseconds recSession::elapsed(recTimePoint now) const {
  auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(now - Start) - Paused;
  if (PausedAt) d -= std::chrono::duration_cast<std::chrono::nanoseconds>(now - *PausedAt);
  return d;
}

// The match is exact and case-sensitive: "Start" or an empty text gives no action, which
// `recordAction` answers with "invalid action".
std::optional<recAction> parseRecAction(std::string_view text) {
  if (text == "start") return recAction::Start;
  if (text == "pause") return recAction::Pause;
  if (text == "resume") return recAction::Resume;
  if (text == "stop") return recAction::Stop;
  return std::nullopt;
}

// Pause and stop both give false and so lead to the same setting; only the timer step and the STOP
// cut tell them apart.
bool recordsAfter(recAction a) { return a == recAction::Start || a == recAction::Resume; }

std::string_view recActionWords(recAction a) {
  switch (a) {
    case recAction::Start: return "recording started";
    case recAction::Pause: return "recording paused";
    case recAction::Resume: return "recording resumed";
    // Stop leaves the switch for the return below, so the function has a return value on every way
    // out without a `default` label.
    case recAction::Stop: break;
  }
  return "recording stopped";
}

void applyRecAction(std::map<std::string, recSession>& sessions, const std::string& name, recAction a,
                    bool was_recording, recTimePoint now) {
  const auto it = sessions.find(name);
  // Moves the current pause into the sum: paused at 150 s and ended at 170 s adds 20 s to
  // `Paused`. `PausedAt` must be set, since it is dereferenced; both callers test it first.
  const auto endPause = [now](recSession& s) {
    s.Paused += std::chrono::duration_cast<std::chrono::nanoseconds>(now - *s.PausedAt);
    s.PausedAt.reset();
  };
  switch (a) {
    case recAction::Pause:
      // `try_emplace` keeps the timer of a running take. Without one, a new timer begins and
      // pauses at the same moment, so it shows 0 s until it is resumed.
      sessions.try_emplace(name, recSession{now, std::nullopt, {}}).first->second.PausedAt = now;
      return;
    case recAction::Start:
      // A start on a paused path goes on with the take, just as a resume does, instead of timing
      // from zero.
      if (it != sessions.end() && it->second.PausedAt) {
        endPause(it->second);
      } else if (it == sessions.end() || !was_recording) {
        // Reached without a timer, or with an unpaused one left over while the setting was off.
        // `insert_or_assign` is needed for the second case, as `emplace` would keep the old
        // `Start`. A start on a path that already records with a running timer changes nothing.
        sessions.insert_or_assign(name, recSession{now, std::nullopt, {}});
      }
      return;
    case recAction::Resume:
      // A resume never resets a timer: it creates a missing one, ends a pause, or leaves a running
      // one alone.
      if (it == sessions.end()) {
        sessions.emplace(name, recSession{now, std::nullopt, {}});
      } else if (it->second.PausedAt) {
        endPause(it->second);
      }
      return;
    case recAction::Stop:
      if (it != sessions.end()) sessions.erase(it);
      return;
  }
}

defs::JSON recorderItem::MarshalJSON() const {
  defs::JSON j = defs::JSON::object();
  j["name"] = Name;
  j["recording"] = Recording;
  j["paused"] = Paused;
  j["start"] = Start ? common::LocalTime::In(*Start).RFC3339Nano() : recTimeText(recTime{});
  j["elapsed"] = Elapsed;
  return j;
}

// Works on `sessions` in place, so merely viewing the panel can create or drop timers. Timers of
// names that are not in `paths` are left untouched.
std::vector<recorderItem> recorderItems(std::map<std::string, recSession>& sessions,
                                        const std::vector<streamPath>& paths, recTimePoint now) {
  std::vector<recorderItem> items;
  items.reserve(paths.size());
  for (const auto& p : paths) {
    auto it = sessions.find(p.Name);
    // A paused timer passes both tests although `Record` is off, because the pause itself turned
    // the setting off; dropping it here would lose the take's time.
    if (p.Record && it == sessions.end()) {
      // Started elsewhere, or before this run: timed from the first look.
      it = sessions.emplace(p.Name, recSession{now, std::nullopt, {}}).first;
    } else if (!p.Record && it != sessions.end() && !it->second.PausedAt) {
      // Ended elsewhere.
      sessions.erase(it);
      // Erasing invalidates the iterator; the end value makes the test below skip the removed
      // timer.
      it = sessions.end();
    }
    recorderItem item{p.Name, p.Record, false, std::nullopt, 0};
    if (it != sessions.end()) {
      item.Start = it->second.Start;
      item.Paused = it->second.PausedAt.has_value();
      item.Elapsed = seconds(it->second.elapsed(now));
    }
    items.push_back(std::move(item));
  }
  return items;
}

// The first error ends the decoding, so a body with two wrong members reports `name`.
common::Result<recorderRequest> decodeRecorderRequest(std::string_view body) {
  auto obj = requestObject(body, "recorderRequest");
  if (!obj) return common::Fail(obj.error());
  recorderRequest r;
  if (auto st = requestMember(*obj, "name", r.name); !st) return common::Fail(st.error());
  if (auto st = requestMember(*obj, "action", r.action); !st) return common::Fail(st.error());
  return r;
}

common::Result<recordSwitchRequest> decodeRecordSwitchRequest(std::string_view body) {
  auto obj = requestObject(body, "recordSwitchRequest");
  if (!obj) return common::Fail(obj.error());
  recordSwitchRequest r;
  if (auto st = requestMember(*obj, "name", r.name); !st) return common::Fail(st.error());
  if (auto st = requestMember(*obj, "enabled", r.enabled); !st) return common::Fail(st.error());
  return r;
}

// ---- the dashboard's operations ----

common::Task<common::Status> Dashboard::recordAction(std::string name, std::string action, std::string actor,
                                                     bool by_schedule) {
  // 1-2. A configured path and a known action.
  const auto c = Parent->APIConfigSnapshot();
  // Holds the setting from before the change, which `applyRecAction` needs for a start. Left empty
  // it means that there is no such path, or no configuration at all.
  std::optional<bool> was_recording;
  if (c) {
    for (const auto& p : configuredPaths(*c)) {
      if (p.Name == name) was_recording = p.Record;
    }
  }
  if (!was_recording) co_return common::Fail(common::Sprintf("path '%s' not found", name));
  // Checked before anything is written, so an unknown action leaves the setting and the timer as
  // they were.
  const auto a = parseRecAction(action);
  if (!a) co_return common::Fail("invalid action");

  // 3. The setting, live and in the file (where off removes the key).
  const bool on = recordsAfter(*a);
  nlohmann::json live = nlohmann::json::object();
  live["record"] = on;
  nlohmann::json file = nlohmann::json::object();
  file["record"] = on ? nlohmann::json(true) : nlohmann::json(nullptr);
  // A failed write returns before the timer step, so a refused action neither moves the timer nor
  // adds a cut or an event.
  if (auto st = co_await setPathFieldsCtx(name, std::move(live), std::move(file)); !st) co_return st;

  // 4-5. The timer under the recorder mutex, then the STOP cut without it
  // (the metadata store's mutex is never taken inside the recorder's). Both
  // locks are held only off the pool.
  co_await common::OffPool([&] {
    // Read once, after the setting was changed, so that the timer and the STOP cut carry the same
    // time.
    const recTimePoint now = wall().WallNow();
    {
      std::lock_guard lock(recorder_.mutex);
      applyRecAction(recorder_.sessions, name, *a, *was_recording, now);
    }
    if (*a == recAction::Stop) addRecCut(name, utc(now));
  });

  // 6-7. The sessions' bookkeeping reads and writes the metadata file and
  // takes the recorder's lock: off the pool too.
  co_await common::OffPool([&] { serviceOnRecord(name, action, by_schedule); });
  const std::string_view words = recActionWords(*a);
  Log(logger::Level::Info, "path '%s': %s by %s", name, words, actor);
  // The event leaves out the actor, which only the log line names.
  events_.Add(logger::Level::Info, common::Sprintf("path \"%s\": %s", name, words));
  co_return common::Ok();
}

// A paused path counts as busy although its setting is off, since its take can still go on. The
// caller must not hold the recorder mutex, which is taken here and is not recursive.
bool Dashboard::recBusy(const conf::Conf& c, const std::string& name) {
  if (const auto it = c.Paths.find(name); it != c.Paths.end() && it->second.Record) return true;
  std::lock_guard lock(recorder_.mutex);
  const auto s = recorder_.sessions.find(name);
  return s != recorder_.sessions.end() && s->second.PausedAt.has_value();
}

// ---- the routes ----

void Dashboard::routesRecorder(httpp::RouterGroup& g) {
  route(g, "GET", "/recorder", &Dashboard::onRecorder);
  route(g, "POST", "/recorder", &Dashboard::onRecorderAction, true);
  route(g, "POST", "/streampaths/record", &Dashboard::onStreamPathsRecord, true);
  route(g, "POST", "/recorder/settings", &Dashboard::onRecordSettings, true);
  route(g, "POST", "/recorder/copy", &Dashboard::onRecCopy, true);
  route(g, "GET", "/recordings/folder", &Dashboard::onRecFolderGet);
  route(g, "POST", "/recordings/folder", &Dashboard::onRecFolderSet);
}

common::Task<void> Dashboard::onRecorder(Context& ctx) {
  const auto c = Parent->APIConfigSnapshot();
  // Without a configuration the list of items is empty, but the rest of the view is still built.
  const auto paths = c ? configuredPaths(*c) : std::vector<streamPath>{};
  // The whole view under the recorder mutex, which comes before the
  // store's: off the pool.
  defs::JSON out = co_await common::OffPool([&] {
    std::lock_guard lock(recorder_.mutex);
    const recTimePoint now = wall().WallNow();
    defs::JSON items = defs::JSON::array();
    for (const auto& item : recorderItems(recorder_.sessions, paths, now)) items.push_back(item.MarshalJSON());
    // Used even when the file cannot be read now: the last state seen.
    const auto meta = recMetaViewOK().first;
    defs::JSON markers = defs::JSON::array();
    // The range moves with the clock: a look at 15:00 asks for markers from 03:00 on.
    for (const auto& m : meta.markersIn(now - kPanelMarkers, std::nullopt)) markers.push_back(m.MarshalJSON());
    defs::JSON j = defs::JSON::object();
    j["items"] = std::move(items);
    // This and the copy's view are built with the recorder mutex held, so neither may lock it
    // itself.
    j["health"] = recHealthView().MarshalJSON();
    j["copy"] = recCopyView().MarshalJSON();
    // Set first, so that the key is there as null when no session is open.
    j["service"] = nullptr;
    for (const auto& s : meta.Services) {
      if (isZeroTime(s.End)) {
        j["service"] = s.MarshalJSON();  // the open session
        break;
      }
    }
    j["markers"] = std::move(markers);
    return j;
  });
  co_await writeJSON(ctx, 200, out);
}

common::Task<void> Dashboard::onRecorderAction(Context& ctx) {
  auto body = co_await httpp::ReadAll(*ctx.Req.Body, kMaxJSONBody);
  if (!body) {
    co_await writeError(ctx, 400, body.error());
    co_return;
  }
  auto req = decodeRecorderRequest(*body);
  if (!req) {
    co_await writeError(ctx, 400, req.error());
    co_return;
  }
  // The client's address serves as the actor, and false marks the action as not made by the
  // schedule.
  if (auto st = co_await recordAction(req->name, req->action, ctx.Req.RemoteAddr, false); !st) {
    co_await writeError(ctx, 400, st.error());
    co_return;
  }
  co_await writeOK(ctx);
}

common::Task<void> Dashboard::onStreamPathsRecord(Context& ctx) {
  auto body = co_await httpp::ReadAll(*ctx.Req.Body, kMaxJSONBody);
  if (!body) {
    co_await writeError(ctx, 400, body.error());
    co_return;
  }
  auto req = decodeRecordSwitchRequest(*body);
  if (!req) {
    co_await writeError(ctx, 400, req.error());
    co_return;
  }
  // The switch takes the same way as the panel's buttons: {"name": "cam", "enabled": false} is a
  // full stop with its cut, not a pause, and true on a paused path continues the take.
  std::string action = req->enabled ? "start" : "stop";
  if (auto st = co_await recordAction(req->name, std::move(action), ctx.Req.RemoteAddr, false); !st) {
    co_await writeError(ctx, 400, st.error());
    co_return;
  }
  co_await writeOK(ctx);
}

}  // namespace velm::dashboard
