// The recordings library's own facts about the recordings: "recording.json"
// beside the configuration file. The recorded files are plain files named
// by their start; everything else the library knows (STOP cuts, stretches
// kept from automatic deletion, take titles, markers, sessions, schedules,
// the second-copy setting) lives in this one file.
//
//   recMetaStore store;                        // a cached view of the file
//   std::lock_guard lock(store.mutex);
//   auto [m, ok] = store.loadLocked(file, onDamaged);   // re-read only when the file changed
//   auto st = updateRecMetaFile(store, file, now, [&](recMeta& m) { ...; return common::Ok(); });
//
// Every writer goes through one read-modify-write (`updateRecMetaFile`, and
// the dashboard's `updateRecMeta` over it): a private copy is changed, the
// whole file is written under a temporary name, flushed to disk and renamed
// over the old one, so a reader (or a crash) sees either the old or the new
// contents, never a mix. The store's mutex is a plain mutex: it is held
// across file I/O and rename retries, so it is taken only off the runtime's
// pool (`common::OffPool`).
//
// Times keep the zone offset they were written with; the zero `LocalTime`
// (the Unix epoch in UTC) is the unset time, written "0001-01-01T00:00:00Z".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/local_time.hpp"
#include "internal/defs/json.hpp"
#include "platform/file.hpp"

namespace velm::dashboard {

using recTime = common::LocalTime;
using recTimePoint = std::chrono::system_clock::time_point;

// How long an open kept range or an open session counts as lasting where
// its real end cannot be known (replacing and releasing stretches, pruning).
inline constexpr std::chrono::hours kOpenRangeReach{12};
// The longest take title and marker name, in code points.
inline constexpr size_t kMaxRecTitle = 120;
inline constexpr size_t kMaxMarkerLabel = 60;
// The biggest "recording.json" that is read; a bigger one counts as damaged.
inline constexpr size_t kMaxRecMetaFile = 64 << 20;

inline constexpr std::string_view kRecMetaUnreadable = "recording.json can't be read right now: try again in a moment";

[[nodiscard]] inline bool isZeroTime(const recTime& t) { return t == recTime{}; }
// The same instant in UTC.
[[nodiscard]] inline recTime utc(const recTime& t) { return recTime{t.Time, 0}; }
[[nodiscard]] inline recTime utc(recTimePoint t) { return recTime{t, 0}; }

// A stretch of a path's recordings kept from automatic deletion; an unset
// End is an open range, closed by the path's next STOP cut.
struct recRange {
  recTime Start;
  recTime End;

  // Whether (start, end) overlaps the range; an open range reaches 12 h past
  // its start. Ranges that only touch do not overlap.
  [[nodiscard]] bool overlaps(recTimePoint start, recTimePoint end) const;
};

struct recTitle {
  recTime At;  // the start of the take it names
  std::string Title;
};

struct recMarker {
  std::string ID;
  recTime At;
  std::string Label;

  // {"id", "at", "label"}
  [[nodiscard]] defs::JSON MarshalJSON() const;
};

// A recording session.
struct recService {
  std::string ID;
  std::string Name;
  recTime Start;
  recTime End;    // unset while open
  recTime Until;  // planned end of a session a schedule opened
  std::string Key;
  std::vector<std::string> Started;
  std::vector<std::string> Scheduled;
  std::vector<std::string> Stopped;
  bool Kept = false;

  // The keys of the file's form.
  [[nodiscard]] defs::JSON MarshalJSON() const;
};

struct recSchedule {
  std::string ID;
  std::string Name;
  std::vector<std::string> Days;
  std::string Date;
  std::string Start;
  std::string End;
  std::vector<std::string> Sources;
  std::vector<std::string> Skip;
  bool Enabled = false;

  // The keys of the file's form.
  [[nodiscard]] defs::JSON MarshalJSON() const;
};

struct recCopy {
  bool Enabled = false;
  std::string Folder;
};

struct recMeta {
  recTime Edited;
  std::map<std::string, std::vector<recTime>> Cuts;
  std::map<std::string, std::vector<recRange>> Kept;
  std::map<std::string, std::vector<recTitle>> Titles;
  std::vector<recMarker> Markers;
  std::vector<recService> Services;
  std::vector<recSchedule> Schedules;
  int64_t SchedulesRev = 0;
  bool WithGoLive = false;
  recCopy Copy;

  // Why a span of a path's recordings is kept: "recording" (a kept range of
  // the path overlaps it), "service" (a kept session overlaps it, whatever
  // its paths) or "". An open range or open session reaches `now`: it is
  // closed only by the next STOP, however long the take runs.
  [[nodiscard]] std::string recKeptBy(std::string_view path, recTimePoint start, recTimePoint end,
                                      recTimePoint now) const;
  // The title of the first of the path's titles (stored order) within 2 s
  // of the take; "" without one.
  [[nodiscard]] std::string titleOf(std::string_view path, recTimePoint start, recTimePoint end) const;
  // The markers from `start` on (up to `end` when given), earliest first.
  [[nodiscard]] std::vector<recMarker> markersIn(recTimePoint start, std::optional<recTimePoint> end) const;
};

// The file's text: two-space indentation, fields in order, map keys sorted,
// no line feed at the end.
[[nodiscard]] std::string encodeRecMeta(const recMeta& m);
// Reads the file's text; unknown keys are ignored, null counts as unset.
// Fails with "json: ..." on a text that is not JSON or a value of the wrong
// kind ("json: \"markers[0].at\": ..." names where).
[[nodiscard]] common::Result<recMeta> decodeRecMeta(std::string_view text);
// A deep copy, through the JSON form.
[[nodiscard]] recMeta cloneRecMeta(const recMeta& m);

// A cached view of the file. The Dashboard has one; each KeptChecker
// function has its own.
struct recMetaStore {
  std::mutex mutex;
  std::optional<recMeta> cache;
  // The file's modification time and size when `cache` was taken from it;
  // none when the cache is not backed by the file (fresh after a missing or
  // damaged file, or a store without a file).
  std::optional<platform::FileStamp> stamp;

  // Called with the decoding error of a damaged file.
  using DamageHandler = std::function<void(const common::Error&)>;

  // The caller holds `mutex`. The state is the cached object itself (copy
  // it before changing it or releasing the lock); ok is false when the file
  // exists but cannot be read (or is damaged and there is no handler), and
  // the state is then the last cache or an empty one. The file is read only
  // when its modification time or size changed. After a damaged file with a
  // handler: the handler runs, the cache starts empty, ok.
  std::pair<recMeta&, bool> loadLocked(const std::string& file, const DamageHandler& damaged);
};

// A file renamed over another, tried up to 40 times 50 ms apart (a target
// held open elsewhere); the last error ("rename %s %s: %s").
[[nodiscard]] common::Status renameRetrying(const std::string& from, const std::string& to);

// The read-modify-write of the store (taking its mutex): load (not ok:
// kRecMetaUnreadable), change a deep copy with `change` (its error is
// returned, nothing changes), set Edited to `now` in UTC, then with a file
// write "<file>.tmp" (mode 0600), flush it to disk and rename it over the
// file. The write's or rename's error is returned and the cache stays.
// `change` must not call the store.
[[nodiscard]] common::Status updateRecMetaFile(recMetaStore& store, const std::string& file, recTimePoint now,
                                               const recMetaStore::DamageHandler& damaged,
                                               const std::function<common::Status(recMeta&)>& change);

// The STOP cut of a path at `at`: appended to its cuts (UTC), and every open
// kept range of the path that started before it is closed there.
void applyRecCut(recMeta& m, const std::string& path, recTime at);

// Whether an expired recording is kept: (path name, start, end) → keep.
using recKeepFunc = std::function<bool(std::string_view path, recTimePoint start, recTimePoint end)>;
// The record cleaner's check over "recording.json" beside the configuration
// file `conf_path` (none when it is empty), with a store of its own. It
// never renames a damaged file: while the file cannot be read or decoded,
// everything is kept. `now` gives the time open ranges reach (the system
// clock when empty).
[[nodiscard]] recKeepFunc KeptChecker(const std::string& conf_path, std::function<recTimePoint()> now = nullptr);

// Drops old entries in place. `oldest` maps a path to the start of its
// earliest recording still on disk (none on a cluster); see the .cpp for
// the rules. Schedules, their revision, the Go Live switch and the copy
// setting are never pruned.
void pruneRecMeta(recMeta& m, const std::optional<std::map<std::string, recTimePoint>>& oldest, recTimePoint now);

// Take titles: control characters become spaces, white space runs become
// one space, the ends are trimmed; "" is accepted; beyond 120 code points
// "the name can have 120 characters at most".
[[nodiscard]] common::Result<std::string> cleanRecTitle(std::string_view text);
// Marker names: white space runs become one space, the ends are trimmed;
// "the marker needs a name" when nothing is left, beyond 60 code points
// "the name of a marker can have 60 characters at most".
[[nodiscard]] common::Result<std::string> cleanMarkerLabel(std::string_view text);

// A time of a request body or of the file: RFC 3339, or
// "0001-01-01T00:00:00Z" for the unset time.
[[nodiscard]] common::Result<recTime> parseRecTime(std::string_view text);
[[nodiscard]] std::string recTimeText(const recTime& t);

}  // namespace velm::dashboard
