// Recording schedules, the dashboard's side: the schedule time zone, the
// current and upcoming occurrences, the loop that starts and stops the
// recordings and opens, extends, hands on and ends the sessions that
// occurrences own, the warnings ahead of a start, and the route that
// replaces the list.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <filesystem>

#include "common/blocking.hpp"
#include "common/format.hpp"
#include "internal/conf/conf.hpp"
#include "internal/dashboard/dashboard.hpp"
#include "internal/dashboard/paths.hpp"
#include "internal/dashboard/rec_helpers.hpp"
#include "internal/dashboard/rec_schedules.hpp"

namespace velm::dashboard {

namespace httpp = protocols::httpp;

namespace {

using namespace std::chrono_literals;

// The period of the loop, and the first step's wait.
constexpr std::chrono::seconds kRecSchedulePeriod{5};
// The time every recording action of one step shares.
constexpr std::chrono::seconds kRecScheduleActions{30};
// How long a once-only warning stays given.
constexpr std::chrono::hours kRecWarnKeep{48};
// How many occurrences the warnings look at, and how far ahead.
constexpr int kRecWarnAhead = 3;
constexpr std::chrono::minutes kRecDiskWarnBefore{30};
constexpr std::chrono::minutes kRecOfflineWarnBefore{5};

bool schedHas(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

void schedAddOnce(std::vector<std::string>& list, const std::string& s) {
  if (!schedHas(list, s)) list.push_back(s);
}

const recService* schedOpen(const recMeta& m) {
  for (const auto& s : m.Services) {
    if (isZeroTime(s.End)) return &s;
  }
  return nullptr;
}

const recService* schedKeyed(const recMeta& m, const std::string& key) {
  for (const auto& s : m.Services) {
    if (s.Key == key) return &s;
  }
  return nullptr;
}

// A change to the session `id` as stored at that moment; nothing when it is
// gone.
std::function<common::Status(recMeta&)> onSchedSession(const std::string& id, std::function<void(recService&)> change,
                                                       bool* applied = nullptr) {
  return [id, change = std::move(change), applied](recMeta& m) {
    for (auto& s : m.Services) {
      if (s.ID == id) {
        change(s);
        if (applied != nullptr) *applied = true;
        break;
      }
    }
    return common::Ok();
  };
}

std::string schedLabel(const conf::Conf& c, const std::string& name) {
  const auto it = c.Paths.find(name);
  if (it == c.Paths.end() || it->second.Label.empty()) return name;
  return it->second.Label;
}

}  // namespace

common::Result<golive::Config> Dashboard::loadGoLive() const {
  const std::string dir = ConfPath.empty() ? "" : std::filesystem::path(ConfPath).parent_path().string();
  return golive::LoadConfig(dir.empty() ? "golive.json" : dir + "/golive.json");
}

golive::Zone Dashboard::recScheduleLocation() {
  if (const auto g = loadGoLive(); g && !g->TimeZone.empty()) {
    if (auto z = golive::Zone::Load(g->TimeZone)) return *z;
  }
  return golive::Zone::Local();
}

namespace {

// The occurrences that `pick` takes from the configuration of each schedule
// alone, in list order.
std::vector<recOcc> scheduleOccs(const recMeta& m, const golive::Zone& z,
                                 const std::function<std::vector<golive::Occurrence>(const golive::Config&)>& pick) {
  const golive::Config all = recScheduleConfig(m, z);
  std::vector<recOcc> out;
  for (size_t i = 0; i < all.Events.size(); ++i) {
    golive::Config one;
    one.TimeZone = all.TimeZone;
    one.Events = {all.Events[i]};
    for (const auto& o : pick(one)) {
      out.push_back(newRecOcc("rec:" + o.Key, m.Schedules[i].Name, o.Start, z, o.End, m.Schedules[i].Sources));
    }
  }
  return out;
}

recOcc goLiveOcc(const golive::Occurrence& o, const golive::Zone& z) {
  auto occ = newRecOcc("golive:" + o.Key, o.Event.Name, o.Start, z, o.End, {});
  occ.GoLive = true;
  return occ;
}

std::vector<golive::Occurrence> currentOf(const golive::Config& c, recTimePoint now) {
  auto o = c.Current(now);
  if (!o) return {};
  return {std::move(*o)};
}

}  // namespace

std::vector<recOcc> Dashboard::recCurrent(const recMeta& m, recTimePoint now) {
  const golive::Zone z = recScheduleLocation();
  auto out = scheduleOccs(m, z, [&](const golive::Config& c) { return currentOf(c, now); });
  if (m.WithGoLive) {
    if (const auto g = loadGoLive()) {
      if (const auto o = g->Current(now); o && o->Event.Mode != "video") out.push_back(goLiveOcc(*o, z));
    }
  }
  return out;
}

std::vector<recOcc> Dashboard::recUpcoming(const recMeta& m, recTimePoint now, int n) {
  const golive::Zone z = recScheduleLocation();
  auto out = scheduleOccs(m, z, [&](const golive::Config& c) { return c.Upcoming(now, n); });
  if (m.WithGoLive) {
    if (const auto g = loadGoLive()) {
      for (const auto& o : g->Upcoming(now, n)) {
        if (o.Event.Mode != "video") out.push_back(goLiveOcc(o, z));
      }
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const recOcc& a, const recOcc& b) { return a.Start.Time < b.Start.Time; });
  if (n > 0 && out.size() > static_cast<size_t>(n)) out.resize(static_cast<size_t>(n));
  return out;
}

bool Dashboard::ownerActive(const recMeta& m, std::string_view key) {
  const std::string w = occOwner(key);
  if (w.starts_with("rec:")) {
    const std::string id = w.substr(4);
    for (const auto& s : m.Schedules) {
      if (s.ID == id) return s.Enabled;
    }
    return false;
  }
  if (w.starts_with("golive:")) {
    if (!m.WithGoLive) return false;
    const auto g = loadGoLive();
    if (!g) return false;
    const std::string id = w.substr(7);
    for (const auto& e : g->Events) {
      if (e.ID == id) return e.Enabled && e.Mode != "video";
    }
    return false;
  }
  return false;
}

bool Dashboard::recWarnOnce(const std::string& key, recTimePoint now) {
  std::lock_guard lock(recSched_.mutex);
  if (!recSched_.warned) recSched_.warned.emplace();
  std::erase_if(*recSched_.warned, [&](const auto& e) { return e.second < now - kRecWarnKeep; });
  return recSched_.warned->emplace(key, now).second;
}

void Dashboard::recWarnUpcoming(const recMeta& m, const conf::Conf& c, const std::set<std::string>& online,
                                recTimePoint now) {
  const golive::Zone z = recScheduleLocation();
  for (const auto& o : recUpcoming(m, now, kRecWarnAhead)) {
    const auto left = o.Start.Time - now;
    const auto f = z.Fields(o.Start.Time);
    const std::string at = common::Sprintf("%02d:%02d", f.Hour, f.Minute);
    if (left <= kRecDiskWarnBefore && recWarnOnce(o.Key + "#disk", now)) {
      if (const auto d = diskSpace(recordingsDir(c))) {
        const uint64_t need = recDiskNeed(c, m, online, o, now);
        if (d->free < need) {
          const std::string text = common::Sprintf(
              "scheduled recording \"%s\" at %s needs about %s, but the disk has %s free: free some space or the "
              "recording will stop",
              o.Name, at, humanBytes(static_cast<int64_t>(need)), humanBytes(static_cast<int64_t>(d->free)));
          Log(logger::Level::Error, "%s", text);
          events_.Add(logger::Level::Error, text);
        }
      }
    }
    if (left <= kRecOfflineWarnBefore && !o.Sources.empty() && recWarnOnce(o.Key + "#offline", now)) {
      std::vector<std::string> offline;
      for (const auto& s : o.Sources) {
        if (!online.contains(s)) offline.push_back(schedLabel(c, s));
      }
      if (!offline.empty()) {
        std::string names;
        for (const auto& n : offline) names += (names.empty() ? "" : ", ") + n;
        const std::string text = common::Sprintf("scheduled recording \"%s\" starts at %s and %s %s offline", o.Name,
                                                 at, names, offline.size() == 1 ? "is" : "are");
        Log(logger::Level::Warn, "%s", text);
        events_.Add(logger::Level::Warn, text);
      }
    }
  }
}

common::Task<common::Status> Dashboard::scheduleAction(common::SteadyTime deadline, std::string name,
                                                       std::string action) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (recClock().Now() >= deadline) co_return common::Fail("context deadline exceeded");
  common::Timer limit(co_await common::asio::this_coro::executor, recClock());
  limit.ResetAt(deadline);
  auto act = recordAction(std::move(name), std::move(action), "the schedule", true);
  auto expired = limit.Wait();
  auto closed = closing_->Wait();
  auto r = co_await (std::move(act) || std::move(expired) || std::move(closed));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  if (r.index() == 1) co_return common::Fail("context deadline exceeded");
  co_return common::Fail("context canceled");
}

common::Task<void> Dashboard::runRecSchedule() {
  using namespace boost::asio::experimental::awaitable_operators;
  common::Timer ticker(co_await common::asio::this_coro::executor, recClock());
  common::SteadyTime next = recClock().Now();
  while (!closing_->IsSet()) {
    next = common::NextTick(next, kRecSchedulePeriod, recClock().Now());
    ticker.ResetAt(next);
    auto tick = ticker.Wait();
    auto closed = closing_->Wait();
    const auto which = co_await (std::move(tick) || std::move(closed));
    if (which.index() != 0) break;
    co_await recScheduleOnce(wall().WallNow());
  }
}

common::Task<void> Dashboard::recScheduleOnce(recTimePoint now) {
  // 1. Only the main computer acts.
  if (!notMainError()) co_return;
  // A damaged file stays where it is: setting it aside would let the record
  // cleaner forget the kept recordings before anyone has seen the damage.
  auto view = co_await common::OffPool([&] { return recMetaPeek(); });
  if (!view.second) co_return;
  recMeta m = std::move(view.first);

  // 2. The step's snapshot, live set, time for its actions and occurrences.
  auto c = Parent->APIConfigSnapshot();
  if (!c) co_return;
  std::set<std::string> online;
  if (PathManager != nullptr) online = co_await onlinePaths();
  const common::SteadyTime deadline = recClock().Now() + kRecScheduleActions;
  const recTime stamp = utc(now);
  const auto current = co_await common::OffPool([&] { return recCurrent(m, now); });
  const golive::Zone zone = co_await common::OffPool([&] { return recScheduleLocation(); });

  // 3. Sessions and starts.
  for (const auto& o : current) {
    const std::string owner = occOwner(o.Key);
    const recService* k = schedKeyed(m, o.Key);
    const recService* p = schedOpen(m);
    if (k == nullptr) {
      if (p != nullptr && !p->Key.empty() && occOwner(p->Key) == owner) {
        // The same schedule on another day or at another time: it goes on.
        (void)co_await common::OffPool([&] {
          return updateRecMeta(onSchedSession(p->ID, [&](recService& s) {
            if (!isZeroTime(s.End)) return;
            s.Key = o.Key;
            s.Until = utc(o.End);
          }));
        });
      } else if (p == nullptr || p->Key.empty()) {
        const std::string name = o.Name + " · " + recDayName(o.Start.Time, zone);
        bool applied = false;
        const auto st = co_await common::OffPool([&] {
          if (p != nullptr) {
            return updateRecMeta(onSchedSession(
                p->ID,
                [&](recService& s) {
                  if (!isZeroTime(s.End)) return;
                  s.Name = name;
                  s.Key = o.Key;
                  s.Until = utc(o.End);
                },
                &applied));
          }
          return updateRecMeta([&](recMeta& meta) -> common::Status {
            if (schedOpen(meta) != nullptr) return common::Ok();  // one opened meanwhile: the next step decides
            recService s;
            s.ID = randomHex(6);
            s.Name = name;
            s.Start = stamp;
            s.Key = o.Key;
            s.Until = utc(o.End);
            meta.Services.push_back(std::move(s));
            applied = true;
            return common::Ok();
          });
        });
        if (st && applied)
          events_.Add(logger::Level::Info, common::Sprintf("scheduled recording \"%s\" started", o.Name));
      }
      // Else the open session belongs to another owner: o records into it.
    } else if (isZeroTime(k->End) && k->Until.Time != o.End.Time) {
      // The schedule's end was changed.
      (void)co_await common::OffPool([&] {
        return updateRecMeta(onSchedSession(k->ID, [&](recService& s) {
          if (isZeroTime(s.End)) s.Until = utc(o.End);
        }));
      });
    }

    // 3.4. The starts, into the occurrence's session or the open one.
    m = (co_await common::OffPool([&] { return recMetaPeek(); })).first;
    const recService* sp = schedKeyed(m, o.Key);
    if (sp == nullptr) sp = schedOpen(m);
    if (sp == nullptr || !isZeroTime(sp->End)) continue;
    const recService session = *sp;
    std::vector<std::string> targets = o.Sources;
    const auto configured = configuredPaths(*c);
    if (targets.empty()) {
      for (const auto& path : configured) {
        if (online.contains(path.Name)) targets.push_back(path.Name);
      }
    }
    std::vector<std::string> started;
    for (const auto& n : targets) {
      const bool known =
          std::any_of(configured.begin(), configured.end(), [&](const streamPath& x) { return x.Name == n; });
      if (!known || schedHas(session.Stopped, n)) continue;
      const bool busy = co_await common::OffPool([&] { return recBusy(*c, n); });
      if (busy) continue;
      // Named locals: g++ 12 mishandles temporaries with destructors in a
      // co_await expression.
      std::string start = "start";
      auto st = co_await scheduleAction(deadline, n, std::move(start));
      if (!st) {
        if (recWarnOnce(o.Key + "#fail#" + n, now)) {
          const std::string text = common::Sprintf("scheduled recording \"%s\": %s can't be recorded: %v", o.Name,
                                                   schedLabel(*c, n), st.error().Message());
          Log(logger::Level::Error, "%s", text);
          events_.Add(logger::Level::Error, text);
        }
        continue;
      }
      started.push_back(n);
    }
    if (!started.empty()) {
      (void)co_await common::OffPool([&] {
        return updateRecMeta(onSchedSession(session.ID, [&](recService& s) {
          for (const auto& n : started) {
            schedAddOnce(s.Started, n);
            schedAddOnce(s.Scheduled, n);
          }
        }));
      });
    }
  }

  // 4. Ends and hand-overs.
  const recMeta m2 = (co_await common::OffPool([&] { return recMetaPeek(); })).first;
  for (const auto& x : m2.Services) {
    if (!isZeroTime(x.End) || x.Key.empty()) continue;
    const std::string owner = occOwner(x.Key);
    const bool used = std::any_of(current.begin(), current.end(),
                                  [&](const recOcc& o) { return o.Key == x.Key || occOwner(o.Key) == owner; });
    const bool due = !isZeroTime(x.Until) && now >= x.Until.Time;
    if (!due) {
      if (used) continue;
      const bool active = co_await common::OffPool([&] { return ownerActive(m2, x.Key); });
      if (!active) continue;  // runs on to its planned end
    }
    const recOcc* next = nullptr;
    for (const auto& o : current) {
      if (occOwner(o.Key) != owner && schedKeyed(m2, o.Key) == nullptr && o.End.Time > now) {
        next = &o;
        break;
      }
    }
    c = Parent->APIConfigSnapshot();
    std::vector<std::string> stayed;
    for (const auto& n : x.Scheduled) {
      if (next != nullptr && (next->Sources.empty() || schedHas(next->Sources, n))) {
        stayed.push_back(n);
        continue;
      }
      if (!c) continue;
      const bool busy = co_await common::OffPool([&] { return recBusy(*c, n); });
      if (!busy) continue;
      std::string stop = "stop";
      (void)co_await scheduleAction(deadline, n, std::move(stop));
    }
    bool applied = false;
    const auto st = co_await common::OffPool([&] {
      return updateRecMeta(onSchedSession(
          x.ID,
          [&](recService& s) {
            if (!isZeroTime(s.End)) return;
            if (next != nullptr) {
              s.Key = next->Key;
              s.Until = utc(next->End);
              s.Scheduled = stayed;
            } else {
              s.End = stamp;
            }
          },
          &applied));
    });
    if (!st || !applied) continue;
    if (next != nullptr) {
      events_.Add(logger::Level::Info,
                  common::Sprintf("scheduled recording \"%s\" ended; \"%s\" goes on", x.Name, next->Name));
    } else {
      events_.Add(logger::Level::Info, common::Sprintf("scheduled recording \"%s\" ended", x.Name));
    }
  }

  // 5. The idle check and the warnings ahead.
  co_await common::OffPool([&] {
    closeIdleService();
    if (c) recWarnUpcoming(m2, *c, online, now);
  });
}

common::Task<void> Dashboard::onRecSchedules(Context& ctx) {
  auto body = co_await httpp::ReadAll(*ctx.Req.Body, kMaxJSONBody);
  if (!body) {
    co_await writeError(ctx, 400, body.error());
    co_return;
  }
  auto req = decodeRecSchedulesRequest(*body);
  if (!req) {
    co_await writeError(ctx, 400, req.error());
    co_return;
  }
  if (req->schedules.size() > kMaxRecSchedules) {
    const common::Error tooMany(common::Sprintf("%d schedules at most", kMaxRecSchedules));
    co_await writeError(ctx, 400, tooMany);
    co_return;
  }
  const auto c = Parent->APIConfigSnapshot();
  std::set<std::string> configured;
  if (c) {
    for (const auto& p : configuredPaths(*c)) configured.insert(p.Name);
  }
  std::set<std::string> ids;
  for (auto& s : req->schedules) {
    if (auto st = validateRecSchedule(s); !st) {
      co_await writeError(ctx, 400, st.error());
      co_return;
    }
    while (ids.contains(s.ID)) s.ID = randomHex(6);
    ids.insert(s.ID);
    for (const auto& src : s.Sources) {
      if (!configured.contains(src)) {
        const common::Error missing(common::Sprintf("path '%s' not found", src));
        co_await writeError(ctx, 400, missing);
        co_return;
      }
    }
  }
  bool stale = false;
  const auto st = co_await common::OffPool([&] {
    return updateRecMeta([&](recMeta& m) -> common::Status {
      if (m.SchedulesRev != req->rev) {
        stale = true;
        return common::Fail(std::string(kSchedulesChanged));
      }
      m.Schedules = req->schedules;
      m.WithGoLive = req->withGoLive;
      m.SchedulesRev++;
      return common::Ok();
    });
  });
  if (!st) {
    co_await writeError(ctx, stale ? 409 : 500, st.error());
    co_return;
  }
  Log(logger::Level::Info, "recording schedules saved (%d) by %s", req->schedules.size(), ctx.Req.RemoteAddr);

  std::set<std::string> online;
  if (PathManager != nullptr) online = co_await onlinePaths();
  const recTimePoint now = wall().WallNow();
  auto [warnings, rev] = co_await common::OffPool([&] {
    const recMeta m = recMetaViewOK().first;
    defs::JSON list = nullptr;
    if (c) {
      if (const auto d = diskSpace(recordingsDir(*c))) {
        for (const auto& o : recUpcoming(m, now, kRecWarnAhead)) {
          const uint64_t need = recDiskNeed(*c, m, online, o, now);
          if (d->free < need) {
            if (list.is_null()) list = defs::JSON::array();
            list.push_back(common::Sprintf("\"%s\" (%s) needs about %s, the disk has %s free", o.Name, o.When,
                                           humanBytes(static_cast<int64_t>(need)),
                                           humanBytes(static_cast<int64_t>(d->free))));
          }
        }
      }
    }
    return std::make_pair(std::move(list), m.SchedulesRev);
  });
  defs::JSON out = defs::JSON::object();
  out["status"] = "ok";
  out["warnings"] = std::move(warnings);
  out["rev"] = rev;
  co_await writeJSON(ctx, 200, out);
}

}  // namespace velm::dashboard
