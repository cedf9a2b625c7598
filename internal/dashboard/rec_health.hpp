// Recording health: every 5 s the dashboard looks at the recordings that run
// and raises an alert when one stops growing while its source is connected
// ("stalled"), when a feed keeps dropping so that the recorder begins new
// files early ("unstable"), and when the disk of the recordings will be full
// within two hours at the current write rate.
//
// The check itself is `recHealthState::Check`: it is fed the recording
// paths, a way to list their files and to read sizes and the free space,
// and the time; it returns the alerts to raise. The loop, the recorder
// panel's view and the record of alerts raised on this computer are members
// of `Dashboard` (rec_health.cpp).
//
//   auto alerts = state.Check(now, in);        // under the state's lock
//   for (auto& a : alerts) { Log(a.level, "%s", a.msg); localAlert(a.level, a.msg); }
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "internal/defs/json.hpp"
#include "internal/logger/writer.hpp"
#include "internal/recordstore/segment.hpp"

namespace velm::dashboard {

// The free and total bytes of the disk that holds a folder.
struct diskUsage {
  uint64_t free = 0;
  uint64_t total = 0;
};
// Reads the disk of a folder; fails when it cannot.
using diskSpaceFunc = std::function<common::Result<diskUsage>(const std::string& folder)>;

// The period of the checks.
inline constexpr std::chrono::seconds kRecHealthPeriod{5};

// "%d min" below an hour, "%d h %02d min" from an hour on; whole minutes and
// hours, the fraction dropped.
[[nodiscard]] std::string fmtLeft(std::chrono::nanoseconds left);

// One recording path between checks.
struct recPathHealth {
  // The start of the current connected stretch (the last check at which the
  // source was not connected, or the first that saw the path recording).
  common::SteadyTime since{};
  std::string file;  // the newest recorded file at the last check
  std::chrono::system_clock::time_point fileStart{};
  int64_t size = 0;  // its size then
  // The last check at which the newest file grew or was replaced (or the
  // source was not connected).
  common::SteadyTime changed{};
  bool stalled = false;                             // the stalled alert was raised and nothing was written since
  std::vector<common::SteadyTime> restarts;         // early new files of the last 10 minutes
  std::optional<common::SteadyTime> restartWarned;  // the last "keeps dropping" warning
};

struct recRateSample {
  common::SteadyTime t{};
  int64_t total = 0;
};

// An alert collected during a check.
struct recAlert {
  logger::Level level = logger::Level::Info;
  std::string msg;
};

// What the recorder panel shows under "health".
struct recHealthInfo {
  std::map<std::string, std::string> Warnings;  // only paths with a problem
  double Rate = 0;                              // bytes per second
  uint64_t Free = 0;
  double SecondsLeft = 0;  // 0 while nothing is being written

  // {"warnings","rate","free","secondsLeft"}
  [[nodiscard]] defs::JSON MarshalJSON() const;
};

// What one check looks at. The functions are called under the state's
// lock; they must not take a dashboard lock.
struct recHealthInput {
  struct path {
    std::string name;
    std::string label;  // the label, else the name
    bool online = false;
    std::chrono::nanoseconds segment{0};  // "recordSegmentDuration"
  };
  std::vector<path> paths;  // the paths that record, by name
  std::string where;        // " on <host>" in an enabled cluster, else ""
  bool cleanup = false;     // "recordCleanup"
  double cleanupMinFreeGB = 0;
  // A path's recorded files, earliest first.
  std::function<common::Result<std::vector<recordstore::Segment>>(const std::string& name)> list;
  // A file's size; none when it cannot be read.
  std::function<std::optional<int64_t>(const std::string& fpath)> size;
  // The free bytes of the recordings' disk.
  std::function<common::Result<uint64_t>()> free;
};

// The dashboard's recording-health state; one lock guards all of it.
struct recHealthState {
  std::mutex mutex;
  std::map<std::string, common::SteadyTime> local;  // alert texts raised here, and when
  std::map<std::string, recPathHealth> paths;       // the paths that recorded at the last check
  int64_t total = 0;                   // bytes the recordings grew by since the start, as seen by the checks
  std::vector<recRateSample> samples;  // about the last minute, oldest first
  double rate = 0;                     // bytes per second; 0 until measured
  uint64_t free = 0;                   // free bytes at the last check that could read them
  bool diskWarned = false;             // the disk warning was given and is not re-armed

  // One check at `now`; the caller holds `mutex`. Returns the alerts in the
  // order raised: paths by name (writing before restarts), the disk last.
  [[nodiscard]] std::vector<recAlert> Check(common::SteadyTime now, const recHealthInput& in);
  // The panel's view at `now`; the caller holds `mutex`.
  [[nodiscard]] recHealthInfo View(common::SteadyTime now) const;
};

}  // namespace velm::dashboard
