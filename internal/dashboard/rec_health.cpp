/*
 * Turns successive looks at the recorded files into alerts and into a view for the recorder panel.
 * On each tick `recHealthOnce` gathers the configuration, the connected sources and three reading
 * functions, then runs `Check` off the pool under the state's lock. `Check` compares sizes with
 * those of the previous check and keeps the timers, counters and rate that `View` later formats
 * without touching a disk. The alerts are delivered only once that lock is released, first to
 * `localAlert` and then to the log.
 */
#include "internal/dashboard/rec_health.hpp"

#include <boost/asio/ip/host_name.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "common/blocking.hpp"
#include "common/format.hpp"
#include "internal/conf/conf.hpp"
#include "internal/dashboard/dashboard.hpp"
#include "internal/dashboard/paths.hpp"
#include "internal/dashboard/rec_helpers.hpp"

namespace velm::dashboard {

namespace {

using std::chrono::seconds;

constexpr seconds kStallAfter{20};         // no growth for this long ...
constexpr seconds kConnectedFor{30};       // ... while connected for at least this long
// The messages in `Check` and `View` print this window as a literal 10, so a change here has to be
// made there too.
constexpr seconds kRestartWindow{600};     // early new files counted over 10 minutes
constexpr size_t kRestartsToWarn = 4;      // this many in the window warn
constexpr seconds kRestartQuiet{1800};     // and once per 30 minutes at most
constexpr seconds kRateWindow{60};         // the rate is measured over about a minute
constexpr seconds kRateMin{30};            // and not before 30 s of it exist
constexpr seconds kDiskWarnBelow{7200};    // the disk warning below 2 hours left
// The gap between the two limits keeps a time left that hovers around 2 hours from warning again
// and again.
constexpr seconds kDiskRearmAbove{10800};  // re-armed above 3 hours
constexpr seconds kLocalAlertKeep{60};     // a local alert is recognised for about a minute

int64_t wholeSeconds(std::chrono::nanoseconds d) { return std::chrono::duration_cast<seconds>(d).count(); }

}  // namespace

// 6000 s gives 100 whole minutes and so "1 h 40 min"; 59 s gives "0 min".
std::string fmtLeft(std::chrono::nanoseconds left) {
  const int64_t minutes = std::chrono::duration_cast<std::chrono::minutes>(left).count();
  if (minutes < 60) return common::Sprintf("%d min", minutes);
  return common::Sprintf("%d h %02d min", minutes / 60, minutes % 60);
}

defs::JSON recHealthInfo::MarshalJSON() const {
  defs::JSON j = defs::JSON::object();
  // Created as an object so that a map without warnings is written as {} and not as null.
  defs::JSON w = defs::JSON::object();
  for (const auto& [name, text] : Warnings) w[name] = text;
  j["warnings"] = std::move(w);
  j["rate"] = Rate;
  j["free"] = Free;
  j["secondsLeft"] = SecondsLeft;
  return j;
}

// Timers and totals carry over from call to call, so `now` must come from the same steady clock
// each time. The steps for a path build on each other: file growth first, then the connection,
// then the stall test, which relies on the timers both have just set.
std::vector<recAlert> recHealthState::Check(common::SteadyTime now, const recHealthInput& in) {
  std::vector<recAlert> alerts;
  std::set<std::string> seen;
  for (const auto& p : in.paths) {
    seen.insert(p.name);
    auto [it, fresh] = paths.try_emplace(p.name);
    recPathHealth& h = it->second;
    if (fresh) {
      // Both timers start at first sight, so a path that never gets a file still counts as stalled
      // after 30 s.
      h.since = now;
      h.changed = now;
    }

    // Growth of the newest file, or a new file.
    if (auto files = in.list(p.name); files && !files->empty()) {
      const auto& last = files->back();
      // An unreadable size counts as 0, which is never growth for a known file.
      const int64_t sz = in.size(last.Fpath).value_or(0);
      if (last.Fpath == h.file) {
        // Only an increase counts, so `total` never falls and the rate cannot become negative.
        if (sz > h.size) {
          total += sz - h.size;
          h.size = sz;
          h.changed = now;
        }
      } else {
        // The first file seen only sets the baseline: the bytes it already holds were not written
        // between two checks.
        if (!h.file.empty()) {
          // The previous file may have grown after the last check. If it went from 100 to 150
          // bytes and the new file has 30, `total` rises by 50 + 30 = 80.
          if (const auto was = in.size(h.file); was && *was > h.size) total += *was - h.size;
          total += sz;
          // A new file well before the segment's end: the recording was
          // interrupted and began again.
          if (p.segment > std::chrono::nanoseconds::zero() && last.Start.Time - h.fileStart < p.segment * 8 / 10) {
            // With 1-hour segments the limit is 48 minutes: a file begun 47 minutes after the
            // previous one counts, one at 48 does not.
            h.restarts.push_back(now);
          }
        }
        h.file = last.Fpath;
        h.fileStart = last.Start.Time;
        h.size = sz;
        h.changed = now;
      }
    }

    // Must come before the stall test: moving both timers to `now` means a disconnected source
    // cannot stall, and a standing stall ends without a "writing again" notice.
    if (!p.online) {
      h.since = now;
      h.changed = now;
      h.stalled = false;
    }

    // Both limits must be met. A path seen for the first time without growth alerts at 30 s, while
    // one connected for long alerts 20 s after its last growth. The flag keeps the alert from
    // repeating at each check.
    if (!h.stalled && now - h.changed >= kStallAfter && now - h.since >= kConnectedFor) {
      h.stalled = true;
      alerts.push_back({logger::Level::Error,
                        common::Sprintf("recording of \"%s\"%s stopped writing: nothing new for %d s while the source "
                                        "is connected (the source may send nothing, or the disk is full or too "
                                        "slow: check the picture and the Events)",
                                        p.label, in.where, wholeSeconds(now - h.changed))});
    } else if (h.stalled && now - h.changed < kStallAfter) {
      h.stalled = false;
      alerts.push_back(
          {logger::Level::Info, common::Sprintf("recording of \"%s\"%s is writing again", p.label, in.where)});
    }

    // Pruned even when no warning follows, since `View` counts the same list.
    std::erase_if(h.restarts, [&](common::SteadyTime t) { return now - t >= kRestartWindow; });
    if (h.restarts.size() >= kRestartsToWarn && (!h.restartWarned || now - *h.restartWarned >= kRestartQuiet)) {
      h.restartWarned = now;
      alerts.push_back({logger::Level::Warn,
                        common::Sprintf("recording of \"%s\"%s started a new file %d times in %d minutes: the feed "
                                        "keeps dropping (check the source and its network)",
                                        p.label, in.where, h.restarts.size(), 10)});
    }
  }
  // A path that records again starts afresh.
  std::erase_if(paths, [&](const auto& e) { return !seen.contains(e.first); });

  // The write rate over about the last minute.
  samples.push_back({now, total});
  while (samples.size() > 1 && now - samples.front().t > kRateWindow) samples.erase(samples.begin());
  // Stays 0 until the samples span 30 s, which also keeps the divisor below well away from zero.
  // Growth of 1.5 GB over 30 s gives 50 MB/s.
  rate = 0;
  if (now - samples.front().t >= kRateMin) {
    rate = static_cast<double>(total - samples.front().total) /
           std::chrono::duration<double>(now - samples.front().t).count();
  }

  // A failed read keeps the last known free space and skips the disk warning for this check.
  if (auto f = in.free(); f) {
    free = *f;
    if (rate > 0) {
      const double left = static_cast<double>(free) / rate;
      // 300 GB free at 50 MB/s leaves 6000 s and warns; 500 GB leaves 10,000 s and changes
      // nothing; 600 GB leaves 12,000 s and re-arms.
      if (left < static_cast<double>(kDiskWarnBelow.count()) && !diskWarned) {
        diskWarned = true;
        std::string msg = common::Sprintf(
            "the disk of the recordings%s has about %s of recording left at the current rate (%s free)", in.where,
            fmtLeft(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(left))),
            humanBytes(static_cast<int64_t>(free)));
        if (in.cleanup) {
          msg += common::Sprintf(": the oldest recordings are deleted below %g GB free", in.cleanupMinFreeGB);
        }
        alerts.push_back({logger::Level::Warn, std::move(msg)});
      } else if (left > static_cast<double>(kDiskRearmAbove.count())) {
        diskWarned = false;
      }
    }
  }
  // Nothing is being written: the next filling is a new one.
  if (rate <= 0 && samples.size() > 1) diskWarned = false;
  return alerts;
}

recHealthInfo recHealthState::View(common::SteadyTime now) const {
  recHealthInfo v;
  for (const auto& [name, h] : paths) {
    if (h.stalled) {
      // Measured to the caller's `now`, so the seconds go on counting between checks.
      v.Warnings[name] = common::Sprintf("Not writing: nothing new for %d s", wholeSeconds(now - h.changed));
    } else if (h.restarts.size() >= kRestartsToWarn) {
      v.Warnings[name] = common::Sprintf("Unstable: %d new files in %d min", h.restarts.size(), 10);
    }
  }
  v.Rate = rate;
  v.Free = free;
  // Guards the division: without a rate there is no estimate, shown as 0.
  v.SecondsLeft = rate > 0 ? static_cast<double>(free) / rate : 0;
  return v;
}

// ---- the dashboard's side ----

common::Task<void> Dashboard::runRecHealth() {
  co_await everyPeriod(recClock(), kRecHealthPeriod, [this] { return recHealthOnce(recClock().Now()); });
}

common::Task<void> Dashboard::recHealthOnce(common::SteadyTime now) {
  const auto c = Parent->APIConfigSnapshot();
  if (!c) co_return;
  std::set<std::string> online;
  // Without a path manager the set stays empty, so each path is treated as disconnected and none
  // can stall.
  if (PathManager != nullptr) online = co_await onlinePaths();

  recHealthInput in;
  in.where = alertWhere();
  in.cleanup = c->RecordCleanup;
  in.cleanupMinFreeGB = c->RecordCleanupMinFreeGB;
  for (const auto& sp : configuredPaths(*c)) {
    const auto it = c->Paths.find(sp.Name);
    if (it == c->Paths.end() || !it->second.Record) continue;
    const auto& pc = it->second;
    in.paths.push_back({sp.Name, pc.Label.empty() ? sp.Name : pc.Label, online.contains(sp.Name),
                        std::chrono::nanoseconds(pc.RecordSegmentDuration)});
  }
  // Captures locals of this coroutine by reference, which holds because `Check` finishes before
  // the frame ends. `at` finds its entry, as the names in `in.paths` were looked up in the same
  // snapshot.
  in.list = [&](const std::string& name) {
    return recordstore::FindSegments(c->Paths.at(name), name, std::nullopt, std::nullopt);
  };
  in.size = [](const std::string& fpath) -> std::optional<int64_t> {
    std::error_code ec;
    const auto n = std::filesystem::file_size(fpath, ec);
    if (ec) return std::nullopt;
    return static_cast<int64_t>(n);
  };
  const std::string dir = recordingsDir(*c);
  in.free = [&]() -> common::Result<uint64_t> {
    auto d = diskSpace(dir);
    if (!d) return tl::unexpected(d.error());
    return d->free;
  };

  // Files and the disk are read under the state's lock, off the pool; the
  // alerts go out after it is released, since localAlert takes it too.
  const auto alerts = co_await common::OffPool([&] {
    // Locked inside the job, so the mutex is not held across the `co_await`.
    std::lock_guard lock(recHealth_.mutex);
    return recHealth_.Check(now, in);
  });
  // The alert is known as local before its log line exists, so that the
  // events never take the line as another alert.
  for (const auto& a : alerts) {
    localAlert(a.level, a.msg);
    Log(a.level, "%s", a.msg);
  }
}

recHealthInfo Dashboard::recHealthView() {
  std::lock_guard lock(recHealth_.mutex);
  return recHealth_.View(recClock().Now());
}

std::string Dashboard::alertWhere() {
  if (!ClusterEnabled || !ClusterEnabled()) return {};
  boost::system::error_code ec;
  std::string host = boost::asio::ip::host_name(ec);
  if (ec) host.clear();
  // The leading space lets the text follow a quoted label directly; outside a cluster the empty
  // string adds nothing.
  return " on " + host;
}

void Dashboard::localAlert(logger::Level level, const std::string& text) {
  {
    std::lock_guard lock(recHealth_.mutex);
    const common::SteadyTime now = recClock().Now();
    // Old entries are dropped only here, when another alert arrives; one exactly 60 s old is still
    // kept.
    std::erase_if(recHealth_.local, [&](const auto& e) { return now - e.second > kLocalAlertKeep; });
    // Keyed by the full text, so the same alert raised again just renews its time.
    recHealth_.local[text] = now;
  }
  events_.Add(level, text);
}

bool Dashboard::isLocalAlert(std::string_view message) {
  std::lock_guard lock(recHealth_.mutex);
  // Matches the exact text and ignores its age, so the log line must carry the message unchanged.
  return recHealth_.local.contains(std::string(message));
}

}  // namespace velm::dashboard
