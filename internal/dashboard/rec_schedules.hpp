// Recording schedules: the recordings library records by the clock. A
// schedule names weekdays (or one date), a start and an end time of day in
// the schedule time zone, and the paths to record (none: every live path).
// Each airing is an occurrence; while one is on, its recordings go into one
// recording session that it owns (the session's `Key` is the occurrence's
// key, its `Until` the occurrence's end). Only one session is open at a
// time, so occurrences that overlap share it and hand it on.
//
//   validateRecSchedule(s);                 // normalises s, or the refusal
//   recScheduleConfig(meta, zone).Current(now);   // through the Go Live engine
//   newRecOcc(key, name, start, zone, end, sources);
//
// The loop, the route, the current and upcoming occurrences and the
// warnings ahead of a start are members of `Dashboard` (rec_schedules.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dashboard/rec_meta.hpp"
#include "internal/defs/json.hpp"
#include "internal/golive/golive.hpp"

namespace velm::conf {
struct Conf;
}  // namespace velm::conf

namespace velm::dashboard {

// The most schedules a list holds.
inline constexpr size_t kMaxRecSchedules = 50;
// The answer to a save over a list that changed since the page read it.
inline constexpr std::string_view kSchedulesChanged =
    "the schedules were changed meanwhile (on another screen): they are shown again, make your change again";
// The rate counted for a path without a recording long enough to measure.
inline constexpr double kDefaultRecRate = 1'000'000;

// One occurrence, built for each use and never stored.
struct recOcc {
  std::string Key;
  std::string Name;
  recTime Start;  // with the offset of the zone it was computed in
  recTime End;
  std::string When;                  // "Sun 7 Jan 09:45–12:15" in the schedule time zone
  std::vector<std::string> Sources;  // the schedule's; none for a Go Live broadcast
  bool GoLive = false;

  // {"key", "name", "start", "end", "when", "sources" (null for Go Live),
  // "goLive"}
  [[nodiscard]] defs::JSON MarshalJSON() const;
};

// The once-only warnings: warning key to when it was first given. Memory
// only; entries expire after 48 hours.
struct recSchedState {
  std::mutex mutex;
  std::optional<std::map<std::string, recTimePoint>> warned;
};

// Normalises a schedule in place (name white space, Days null with a Date,
// a bad ID replaced by 12 hexadecimal digits, null lists empty) or returns
// the first refusal: "a schedule needs a name", "the name of a schedule is
// too long", "schedule \"%s\": invalid time (expected HH:MM)", "... the end
// must be different from the start", "... invalid date", "... choose the
// days, or a date", "... invalid day '%s'".
[[nodiscard]] common::Status validateRecSchedule(recSchedule& s);

// A Go Live configuration in zone `z` with one event per schedule, in list
// order (no mode, no revision, no sources).
[[nodiscard]] golive::Config recScheduleConfig(const recMeta& m, const golive::Zone& z);

// An occurrence that is not a Go Live broadcast; `When` from the start and
// end as read in `z`.
[[nodiscard]] recOcc newRecOcc(std::string key, std::string name, recTimePoint start, const golive::Zone& z,
                               recTimePoint end, std::vector<std::string> sources);

// A day as the names of sessions show it, read in `z`: "Sun 7 Jan".
[[nodiscard]] std::string recDayName(recTimePoint t, const golive::Zone& z);

// The owner of an occurrence key: its text before the first "@" (the whole
// key without one).
[[nodiscard]] std::string occOwner(std::string_view key);

// Bytes per second a path records at: its newest take longer than 60 s
// with a size gives its size over its recorded seconds; else
// kDefaultRecRate; 0 for a path that is not configured. Lists the path's
// files.
[[nodiscard]] double recRate(const conf::Conf& c, const recMeta& m, const std::string& name, recTimePoint now);

// The bytes an occurrence is expected to record: its length times the rate
// of each of its paths (its sources, or the configured paths that are live
// or record). Lists the files of those paths.
[[nodiscard]] uint64_t recDiskNeed(const conf::Conf& c, const recMeta& m, const std::set<std::string>& online,
                                   const recOcc& o, recTimePoint now);

// The body of POST /api/recorder/schedules.
struct recSchedulesRequest {
  std::vector<recSchedule> schedules;
  bool withGoLive = false;
  int64_t rev = 0;
};
// The decoder's errors for a body that is not such an object.
[[nodiscard]] common::Result<recSchedulesRequest> decodeRecSchedulesRequest(std::string_view body);

}  // namespace velm::dashboard
