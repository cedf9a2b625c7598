// The recording metadata store: the record, its file form, the cached
// reader, the read-modify-write, the kept checks, pruning and the name
// cleaners; and the dashboard's own store over them.
#include "internal/dashboard/rec_meta.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/format.hpp"
#include "internal/conf/conf.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"
#include "internal/conf/unicode.hpp"
#include "internal/dashboard/dashboard.hpp"
#include "internal/dashboard/json_read.hpp"
#include "internal/recordstore/segment.hpp"
#include "platform/file.hpp"

namespace velm::dashboard {

namespace {

using JSON = defs::JSON;
using std::chrono::hours;

// A default recTime is the Unix epoch in UTC, so a real time at exactly that instant is also
// written as this text and reads back as unset.
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";
// Forty tries with a 50 ms pause after each failure make a hopeless rename take at least 2 s.
constexpr int kRenameAttempts = 40;
constexpr auto kRenamePause = std::chrono::milliseconds(50);
constexpr auto kTitleSlack = std::chrono::seconds(2);
// The age limit applies only where no earliest file on disk is known for a path, or as one of two
// ways for markers and sessions to count as recent.
constexpr auto kPruneAge = hours(24 * 90);
// Used twice in pruning: as slack before a path's earliest file, and as the distance within which
// a kept range protects an old entry.
constexpr auto kNearKept = hours(1);

// ---- encoding ----

JSON timeJSON(const recTime& t) { return recTimeText(t); }

// Starting from an array makes an empty list come out as [] and not as null.
JSON stringsJSON(const std::vector<std::string>& v) {
  JSON out = JSON::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

JSON rangeJSON(const recRange& r) {
  JSON j = JSON::object();
  j["start"] = timeJSON(r.Start);
  j["end"] = timeJSON(r.End);
  return j;
}

JSON titleJSON(const recTitle& t) {
  JSON j = JSON::object();
  j["at"] = timeJSON(t.At);
  j["title"] = t.Title;
  return j;
}

JSON serviceJSON(const recService& s) {
  JSON j = JSON::object();
  j["id"] = s.ID;
  j["name"] = s.Name;
  j["start"] = timeJSON(s.Start);
  j["end"] = timeJSON(s.End);
  // From here on a field is written only when it differs from its default. The decoder leaves a
  // missing key at that default, so leaving it out loses nothing.
  if (!isZeroTime(s.Until)) j["until"] = timeJSON(s.Until);
  if (!s.Key.empty()) j["key"] = s.Key;
  if (!s.Started.empty()) j["started"] = stringsJSON(s.Started);
  if (!s.Scheduled.empty()) j["scheduled"] = stringsJSON(s.Scheduled);
  if (!s.Stopped.empty()) j["stopped"] = stringsJSON(s.Stopped);
  if (s.Kept) j["kept"] = true;
  return j;
}

// Days are written as null as soon as Date is set. A schedule holding both therefore comes back
// without its days from a reload, and from cloneRecMeta too.
JSON scheduleJSON(const recSchedule& s) {
  JSON j = JSON::object();
  j["id"] = s.ID;
  j["name"] = s.Name;
  // A one-time schedule has no days.
  j["days"] = s.Date.empty() ? stringsJSON(s.Days) : JSON(nullptr);
  j["date"] = s.Date;
  j["start"] = s.Start;
  j["end"] = s.End;
  j["sources"] = stringsJSON(s.Sources);
  j["skip"] = stringsJSON(s.Skip);
  j["enabled"] = s.Enabled;
  return j;
}

// A path whose list is empty still gets an entry with an empty array; only a wholly empty map is
// left out, and metaJSON decides that.
template <typename T, typename F>
JSON mapJSON(const std::map<std::string, std::vector<T>>& m, F each) {
  JSON out = JSON::object();
  for (const auto& [path, list] : m) {  // std::map: sorted keys
    JSON items = JSON::array();
    for (const auto& v : list) items.push_back(each(v));
    out[path] = std::move(items);
  }
  return out;
}

// Only "edited" and "copy" are written unconditionally. The text depends on nothing but the
// record, which lets pruneRecMetaNow compare two encodings to see whether anything changed.
JSON metaJSON(const recMeta& m) {
  JSON j = JSON::object();
  j["edited"] = timeJSON(m.Edited);
  if (!m.Cuts.empty()) j["cuts"] = mapJSON(m.Cuts, timeJSON);
  if (!m.Kept.empty()) j["kept"] = mapJSON(m.Kept, rangeJSON);
  if (!m.Titles.empty()) j["titles"] = mapJSON(m.Titles, titleJSON);
  if (!m.Markers.empty()) {
    JSON items = JSON::array();
    for (const auto& mk : m.Markers) items.push_back(mk.MarshalJSON());
    j["markers"] = std::move(items);
  }
  if (!m.Services.empty()) {
    JSON items = JSON::array();
    for (const auto& s : m.Services) items.push_back(serviceJSON(s));
    j["services"] = std::move(items);
  }
  if (!m.Schedules.empty()) {
    JSON items = JSON::array();
    for (const auto& s : m.Schedules) items.push_back(scheduleJSON(s));
    j["schedules"] = std::move(items);
  }
  if (m.SchedulesRev != 0) j["schedulesRev"] = m.SchedulesRev;
  if (m.WithGoLive) j["withGoLive"] = true;
  JSON copy = JSON::object();
  copy["enabled"] = m.Copy.Enabled;
  copy["folder"] = m.Copy.Folder;
  j["copy"] = std::move(copy);
  return j;
}

// ---- decoding ----

using namespace jsonread;

// The shape (value, target, place) is what readList expects of an element reader, so this function
// can be handed over as it is. Returning Ok for an unlisted key is what makes unknown keys
// harmless.
common::Status readRange(const JSON& v, recRange& r, const std::string& where) {
  return readObject(v, where, [&](const std::string& k, const JSON& x, const std::string& w) {
    if (k == "start") return readTime(x, r.Start, w);
    if (k == "end") return readTime(x, r.End, w);
    return common::Ok();
  });
}

common::Status readTitle(const JSON& v, recTitle& t, const std::string& where) {
  return readObject(v, where, [&](const std::string& k, const JSON& x, const std::string& w) {
    if (k == "at") return readTime(x, t.At, w);
    if (k == "title") return readString(x, t.Title, w);
    return common::Ok();
  });
}

common::Status readMarker(const JSON& v, recMarker& m, const std::string& where) {
  return readObject(v, where, [&](const std::string& k, const JSON& x, const std::string& w) {
    if (k == "id") return readString(x, m.ID, w);
    if (k == "at") return readTime(x, m.At, w);
    if (k == "label") return readString(x, m.Label, w);
    return common::Ok();
  });
}

common::Status readService(const JSON& v, recService& s, const std::string& where) {
  return readObject(v, where, [&](const std::string& k, const JSON& x, const std::string& w) {
    if (k == "id") return readString(x, s.ID, w);
    if (k == "name") return readString(x, s.Name, w);
    if (k == "start") return readTime(x, s.Start, w);
    if (k == "end") return readTime(x, s.End, w);
    if (k == "until") return readTime(x, s.Until, w);
    if (k == "key") return readString(x, s.Key, w);
    if (k == "started") return readStrings(x, s.Started, w);
    if (k == "scheduled") return readStrings(x, s.Scheduled, w);
    if (k == "stopped") return readStrings(x, s.Stopped, w);
    if (k == "kept") return readBool(x, s.Kept, w);
    return common::Ok();
  });
}

common::Status readSchedule(const JSON& v, recSchedule& s, const std::string& where) {
  return readObject(v, where, [&](const std::string& k, const JSON& x, const std::string& w) {
    if (k == "id") return readString(x, s.ID, w);
    if (k == "name") return readString(x, s.Name, w);
    if (k == "days") return readStrings(x, s.Days, w);
    if (k == "date") return readString(x, s.Date, w);
    if (k == "start") return readString(x, s.Start, w);
    if (k == "end") return readString(x, s.End, w);
    if (k == "sources") return readStrings(x, s.Sources, w);
    if (k == "skip") return readStrings(x, s.Skip, w);
    if (k == "enabled") return readBool(x, s.Enabled, w);
    return common::Ok();
  });
}

// The target is cleared first, so it ends up with the entries of this object only. dst[k] creates
// the path's entry before its list is read, so an empty list survives a round trip.
template <typename T, typename F>
common::Status readPathMap(const JSON& v, std::map<std::string, std::vector<T>>& dst, const std::string& where,
                           F each) {
  dst.clear();
  return readObject(v, where, [&](const std::string& k, const JSON& x, const std::string& w) {
    return readList(x, dst[k], w, each);
  });
}

// ---- files ----

// ---- pruning ----

template <typename T, typename At>
void pruneByTime(std::map<std::string, std::vector<T>>& byPath,
                 const std::map<std::string, std::vector<recRange>>& kept,
                 const std::optional<std::map<std::string, recTimePoint>>& oldest, recTimePoint cutoff, At at) {
  // Erasing invalidates the current iterator, so the step forward is taken at the end of the body,
  // either from erase's return value or by std::next.
  for (auto it = byPath.begin(); it != byPath.end();) {
    const std::string& path = it->first;
    std::optional<recTimePoint> first;
    // `first` stays unset both without a map and for a path the map doesn't name; either way the
    // entries below are judged by age.
    if (oldest) {
      if (const auto o = oldest->find(path); o != oldest->end()) first = o->second;
    }
    const auto k = kept.find(path);
    // The hour on each side must really overlap the range. With a kept range from 10:00 to 11:00,
    // a cut at 09:01 is near (08:01 to 10:01), while one at 09:00 only touches it and is not.
    auto nearKept = [&](recTimePoint t) {
      if (k == kept.end()) return false;
      return std::any_of(k->second.begin(), k->second.end(),
                         [&](const recRange& r) { return r.overlaps(t - kNearKept, t + kNearKept); });
    };
    auto& list = it->second;
    std::erase_if(list, [&](const T& v) {
      const recTimePoint t = at(v).Time;
      // With a known earliest file neither age nor kept ranges count. If that file starts at
      // 12:00, a cut at 11:00 stays and one at 10:59 goes.
      if (first) return t < *first - kNearKept;
      // Without a known file an entry survives if it is younger than 90 days or lies near a kept
      // range of its path.
      return !(t > cutoff || nearKept(t));
    });
    it = list.empty() ? byPath.erase(it) : std::next(it);
  }
}

// An open range that started at 10:00 ends at 22:00 here. recKeptBy doesn't use this end, because
// there an open range must reach the present.
recTimePoint rangeEnd(const recRange& r) { return isZeroTime(r.End) ? r.Start.Time + kOpenRangeReach : r.End.Time; }

}  // namespace

defs::JSON recService::MarshalJSON() const { return serviceJSON(*this); }

defs::JSON recSchedule::MarshalJSON() const { return scheduleJSON(*this); }

// ---- times ----

common::Result<recTime> parseRecTime(std::string_view text) {
  // This test has to come before the parser: the text names the year 1, while the unset value is
  // the epoch, so parsing it could not give a time that isZeroTime recognises.
  if (text == kZeroTimeText) return recTime{};
  return common::ParseRFC3339(text);
}

std::string recTimeText(const recTime& t) { return isZeroTime(t) ? std::string(kZeroTimeText) : t.RFC3339Nano(); }

// ---- the record ----

bool recRange::overlaps(recTimePoint start, recTimePoint end) const {
  // Both comparisons are strict: a range from 10:00 to 11:00 does not overlap a span from 11:00 to
  // 11:30.
  return start < rangeEnd(*this) && end > Start.Time;
}

JSON recMarker::MarshalJSON() const {
  JSON j = JSON::object();
  j["id"] = ID;
  j["at"] = timeJSON(At);
  j["label"] = Label;
  return j;
}

std::string recMeta::recKeptBy(std::string_view path, recTimePoint start, recTimePoint end, recTimePoint now) const {
  // An open range or session is still running: it reaches the present,
  // whatever its age (12 h would let the cleaner take a long take's files).
  auto reaches = [&](recTimePoint from, const recTime& to) {
    // With an open range from 08:00 and `now` at 23:00, a span from 21:00 to 22:00 is kept; a 12 h
    // reach would have ended at 20:00 and given the file up.
    const recTimePoint last = isZeroTime(to) ? now : to.Time;
    return start < last && end > from;
  };
  // The path's own ranges are tried first, so "recording" wins when a kept session covers the same
  // span.
  if (const auto k = Kept.find(std::string(path)); k != Kept.end()) {
    for (const auto& r : k->second) {
      if (reaches(r.Start.Time, r.End)) return "recording";
    }
  }
  for (const auto& s : Services) {
    // A session protects files only when it is marked Kept; being open is not enough.
    if (s.Kept && reaches(s.Start.Time, s.End)) return "service";
  }
  return {};
}

std::string recMeta::titleOf(std::string_view path, recTimePoint start, recTimePoint end) const {
  const auto t = Titles.find(std::string(path));
  if (t == Titles.end()) return {};
  for (const auto& title : t->second) {
    // Both ends are inclusive: a take from 10:00:00 to 10:30:00 matches titles from 09:59:58 to
    // 10:30:02. The first match in stored order is returned even if a later one lies closer.
    if (title.At.Time >= start - kTitleSlack && title.At.Time <= end + kTitleSlack) return title.Title;
  }
  return {};
}

std::vector<recMarker> recMeta::markersIn(recTimePoint start, std::optional<recTimePoint> end) const {
  std::vector<recMarker> out;
  for (const auto& m : Markers) {
    // Both bounds are inclusive, so a marker exactly at `start` or at `end` is returned.
    if (m.At.Time < start || (end && m.At.Time > *end)) continue;
    out.push_back(m);
  }
  // The stable sort keeps markers with the same time in their stored order.
  std::stable_sort(out.begin(), out.end(),
                   [](const recMarker& a, const recMarker& b) { return a.At.Time < b.At.Time; });
  return out;
}

// By default nlohmann's dump throws on a string that is not valid UTF-8. The replace handler
// writes the replacement character instead, so one bad name can't stop the whole record from being
// saved or cloned.
std::string encodeRecMeta(const recMeta& m) { return metaJSON(m).dump(2, ' ', false, JSON::error_handler_t::replace); }

common::Result<recMeta> decodeRecMeta(std::string_view text) {
  auto parsed = conf::jsonwrapper::Parse(text);
  if (!parsed) return common::Fail(parsed.error());
  recMeta m;
  // An error in a nested value stops the reading, and the half-filled record is dropped below, so
  // callers get either a whole record or an error.
  auto st = readObject(*parsed, "", [&](const std::string& k, const JSON& x, const std::string& w) -> common::Status {
    if (k == "edited") return readTime(x, m.Edited, w);
    if (k == "cuts") {
      return readPathMap(x, m.Cuts, w,
                         [](const JSON& v, recTime& t, const std::string& at) { return readTime(v, t, at); });
    }
    if (k == "kept") return readPathMap(x, m.Kept, w, readRange);
    if (k == "titles") return readPathMap(x, m.Titles, w, readTitle);
    if (k == "markers") return readList(x, m.Markers, w, readMarker);
    if (k == "services") return readList(x, m.Services, w, readService);
    if (k == "schedules") return readList(x, m.Schedules, w, readSchedule);
    if (k == "schedulesRev") return readInt(x, m.SchedulesRev, w);
    if (k == "withGoLive") return readBool(x, m.WithGoLive, w);
    if (k == "copy") {
      return readObject(x, w, [&](const std::string& ck, const JSON& cx, const std::string& cw) {
        if (ck == "enabled") return readBool(cx, m.Copy.Enabled, cw);
        if (ck == "folder") return readString(cx, m.Copy.Folder, cw);
        return common::Ok();
      });
    }
    return common::Ok();
  });
  // Checked before `st` so that a top-level value of the wrong kind is reported under the file's
  // name; the reader above was given an empty place. A top-level null passes and gives an empty
  // record.
  if (!parsed->is_object() && !parsed->is_null())
    return common::Fail(kindError(*parsed, "recording.json", "an object"));
  if (!st) return common::Fail(st.error());
  return m;
}

// The copy is what a reload of the file would give, so it also takes over the encoder's
// adjustments, such as replaced bytes in invalid UTF-8. If decoding fails, the record is copied
// directly.
recMeta cloneRecMeta(const recMeta& m) {
  auto copy = decodeRecMeta(encodeRecMeta(m));
  // The encoder writes only what the decoder reads.
  return copy ? std::move(*copy) : m;
}

// ---- the store ----

std::pair<recMeta&, bool> recMetaStore::loadLocked(const std::string& file, const DamageHandler& damaged) {
  // Starts an empty cache and drops the stamp, which marks the cache as not taken from a file.
  auto fresh = [this]() -> recMeta& {
    cache.emplace();
    stamp.reset();
    return *cache;
  };
  // Hands out the last known state and leaves the stamp alone, so a failed load doesn't make the
  // next call believe that the file was read.
  auto current = [this]() -> recMeta& {
    if (!cache) cache.emplace();
    return *cache;
  };
  if (file.empty()) return {current(), true};
  // The stamp is taken before the file is read. If the file changes in between, the older stamp is
  // stored with the newer text, and the next call sees a difference and reads again.
  auto now = platform::Stamp(file);
  if (!now) {
    if (now.error().Is(platform::ErrNotExist)) {
      // A cache without a stamp already stands for "no file" and is reused. A cache with one came
      // from a file that has since disappeared, so its contents are dropped.
      if (cache && !stamp) return {*cache, true};
      return {fresh(), true};
    }
    // The file may well exist here, so the caller gets the old state with ok false and must not
    // write over the file on the strength of it.
    return {current(), false};
  }
  if (cache && stamp == *now) return {*cache, true};
  auto text = platform::ReadFile(file, kMaxRecMetaFile);
  if (!text) return {current(), false};
  auto decoded = decodeRecMeta(*text);
  if (decoded) {
    cache = std::move(*decoded);
    stamp = *now;
    return {*cache, true};
  }
  // Without a handler the stamp stays as it was, so later calls try the damaged file again until
  // it changes or decodes.
  if (!damaged) return {current(), false};
  // The handler runs while the caller holds the mutex, so it must not enter the store. If it moves
  // the file away, the next load finds no file and reuses the empty cache made below.
  damaged(decoded.error());
  return {fresh(), true};
}

common::Status renameRetrying(const std::string& from, const std::string& to) {
  common::Status st = common::Ok();
  for (int i = 0; i < kRenameAttempts; ++i) {
    st = platform::Rename(from, to);
    if (st) return st;
    // The pause follows the last failure too. updateRecMetaFile calls this with the store's mutex
    // held, so other users of the store wait as well.
    std::this_thread::sleep_for(kRenamePause);
  }
  return st;
}

common::Status updateRecMetaFile(recMetaStore& store, const std::string& file, recTimePoint now,
                                 const recMetaStore::DamageHandler& damaged,
                                 const std::function<common::Status(recMeta&)>& change) {
  std::lock_guard lock(store.mutex);
  auto [state, ok] = store.loadLocked(file, damaged);
  if (!ok) return common::Fail(std::string(kRecMetaUnreadable));
  // `state` is the cache itself. Working on a clone means that a failing `change`, write or rename
  // leaves what readers see untouched.
  recMeta copy = cloneRecMeta(state);
  if (auto st = change(copy); !st) return st;
  // Set after `change`, so a value that `change` puts there is overwritten.
  copy.Edited = utc(now);
  // Without a file the cache is the only copy of the record, and the change is complete once it is
  // stored there.
  if (file.empty()) {
    store.cache = std::move(copy);
    return common::Ok();
  }
  // The temporary file lies in the same directory as the target, so the rename stays within one
  // file system and can replace the old file in one step.
  const std::string tmp = file + ".tmp";
  if (auto st = platform::WriteFileModeSynced(tmp, encodeRecMeta(copy), 0600); !st) return st;
  if (auto st = renameRetrying(tmp, file); !st) return st;
  // Without the new stamp the cache stays old and the file is read again.
  if (auto written = platform::Stamp(file)) {
    // Cache and stamp must change together: loadLocked takes a matching stamp as proof that the
    // cache holds the file's contents.
    store.cache = std::move(copy);
    store.stamp = *written;
  }
  return common::Ok();
}

void applyRecCut(recMeta& m, const std::string& path, recTime at) {
  m.Cuts[path].push_back(utc(at));
  if (const auto k = m.Kept.find(path); k != m.Kept.end()) {
    for (auto& r : k->second) {
      // A cut at 10:45 closes an open range from 10:00 at 10:45. One that starts at 10:45 or later
      // stays open, since it belongs to what follows the cut.
      if (isZeroTime(r.End) && r.Start.Time < at.Time) r.End = utc(at);
    }
  }
}

recKeepFunc KeptChecker(const std::string& conf_path, std::function<recTimePoint()> now) {
  // The result is then an empty std::function, which throws when called, so the caller has to test
  // it first.
  if (conf_path.empty()) return nullptr;
  // Shared because std::function copies its target, and a store with a mutex can't be copied; all
  // copies of the checker use this one cache.
  auto store = std::make_shared<recMetaStore>();
  const std::string file = (std::filesystem::path(conf_path).parent_path() / "recording.json").string();
  if (!now) now = [] { return common::SystemClock().WallNow(); };
  return [store, file, now](std::string_view path, recTimePoint start, recTimePoint end) {
    std::lock_guard lock(store->mutex);
    // With no handler a damaged file gives ok false and so keeps everything. A missing file is ok
    // and empty, and so keeps nothing.
    auto [m, ok] = store->loadLocked(file, nullptr);
    if (!ok) return true;  // unreadable or damaged: nothing may go
    return !m.recKeptBy(path, start, end, now()).empty();
  };
}

void pruneRecMeta(recMeta& m, const std::optional<std::map<std::string, recTimePoint>>& oldest, recTimePoint now) {
  const recTimePoint cutoff = now - kPruneAge;
  // The earliest file over all paths, for markers and sessions, which are not tied to a single
  // path. It stays unset when `oldest` is missing or empty.
  std::optional<recTimePoint> omin;
  if (oldest) {
    for (const auto& [path, t] : *oldest) {
      if (!omin || t < *omin) omin = t;
    }
  }
  // Nearness to kept ranges is judged on the ranges as they stood.
  const auto kept = m.Kept;
  // Cuts and titles are pruned against the copied ranges, so dropping ranges further down can't
  // change which of them count as near.
  pruneByTime(m.Cuts, kept, oldest, cutoff, [](const recTime& t) -> const recTime& { return t; });
  pruneByTime(m.Titles, kept, oldest, cutoff, [](const recTitle& t) -> const recTime& { return t.At; });
  if (oldest) {
    for (auto it = m.Kept.begin(); it != m.Kept.end();) {
      const auto o = oldest->find(it->first);
      // Nothing is known about this path's files, so its kept ranges stay, however old they are.
      if (o == oldest->end()) {
        ++it;
        continue;
      }
      // A range goes once it ends at or before the path's earliest file, as it then has nothing
      // left to protect. With that file at 12:00, a range ending at 12:00 goes and one ending at
      // 12:01 stays.
      std::erase_if(it->second, [&](const recRange& r) { return !(rangeEnd(r) > o->second); });
      it = it->second.empty() ? m.Kept.erase(it) : std::next(it);
    }
  }
  // Either condition is enough: a marker 150 days old is past the 90 days, but stays while some
  // path still has a file from 200 days ago.
  auto recent = [&](recTimePoint t) { return t > cutoff || (omin && t > *omin); };
  std::erase_if(m.Markers, [&](const recMarker& mk) { return !recent(mk.At.Time); });
  // Open and kept sessions are never dropped; the others are judged by their end, not their start.
  std::erase_if(m.Services, [&](const recService& s) { return !(isZeroTime(s.End) || s.Kept || recent(s.End.Time)); });
}

common::Result<std::string> cleanRecTitle(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    // Without the cast, a signed char would make the bytes of non-ASCII UTF-8 characters negative,
    // and they would be blanked as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  // Collapsing comes after the replacement, so a run of control characters shrinks to one space,
  // and the length below is counted on the text that will be stored.
  std::string out = conf::unicode::CollapseSpaces(s);
  if (conf::unicode::RuneCount(out) > kMaxRecTitle) {
    return common::Fail(common::Sprintf("the name can have %d characters at most", kMaxRecTitle));
  }
  return out;
}

common::Result<std::string> cleanMarkerLabel(std::string_view text) {
  std::string out = conf::unicode::CollapseSpaces(text);
  // Tested after collapsing, so a label of nothing but spaces is refused too.
  if (out.empty()) return common::Fail("the marker needs a name");
  if (conf::unicode::RuneCount(out) > kMaxMarkerLabel) {
    return common::Fail(common::Sprintf("the name of a marker can have %d characters at most", kMaxMarkerLabel));
  }
  return out;
}

// ---- the dashboard's store ----

std::string Dashboard::recMetaFile() const {
  // An empty name makes the store live in memory only: loadLocked and updateRecMetaFile both skip
  // the disk for it.
  if (ConfPath.empty()) return {};
  return (std::filesystem::path(ConfPath).parent_path() / "recording.json").string();
}

common::Status Dashboard::notMainError() { return MainCheck ? MainCheck() : common::Ok(); }

// Reached from loadLocked with the store's mutex held, so it works on the file and the logs only
// and must not call the view or update functions, which would lock again.
void Dashboard::recMetaDamaged(const common::Error& err) {
  const std::string file = recMetaFile();
  std::string kept = file + ".bad-";
  const auto now = common::LocalTime::In(wall().WallNow()).Fields();
  kept += common::Sprintf("%04d%02d%02d-%02d%02d%02d", now.Year, now.Month, now.Day, now.Hour, now.Minute, now.Second);
  // The rename happens inside this expression. If it fails, the message names the original file,
  // which is still in its place.
  const std::string shown = std::filesystem::path(platform::Rename(file, kept) ? kept : file).filename().string();
  const std::string text = common::Sprintf(
      "recording.json was damaged (%v): it was kept as %s; the schedules, markers, sessions and kept recordings start "
      "again empty",
      err.Message(), shown);
  Log(logger::Level::Error, "%s", text);
  events_.Add(logger::Level::Error, text);
}

recMetaStore::DamageHandler Dashboard::recMetaDamageHandler() {
  if (recMetaFile().empty()) return nullptr;
  return [this](const common::Error& err) { recMetaDamaged(err); };
}

// The caller gets a clone because `state` refers to the cache, which another thread may change
// once the lock is released.
std::pair<recMeta, bool> Dashboard::recMetaViewOK() {
  std::lock_guard lock(recMeta_.mutex);
  auto [state, ok] = recMeta_.loadLocked(recMetaFile(), recMetaDamageHandler());
  return {cloneRecMeta(state), ok};
}

// Unlike recMetaViewOK, this passes no handler, so looking at a damaged file neither renames it
// nor resets the cache; the caller sees ok false.
std::pair<recMeta, bool> Dashboard::recMetaPeek() {
  std::lock_guard lock(recMeta_.mutex);
  auto [state, ok] = recMeta_.loadLocked(recMetaFile(), nullptr);
  return {cloneRecMeta(state), ok};
}

common::Status Dashboard::updateRecMeta(const std::function<common::Status(recMeta&)>& change) {
  return updateRecMetaFile(recMeta_, recMetaFile(), wall().WallNow(), recMetaDamageHandler(), change);
}

void Dashboard::addRecCut(const std::string& path, recTime at) {
  // The change itself can't fail, so an error comes from loading or saving. The cut is then not in
  // the cache either, which is why the user is told.
  auto st = updateRecMeta([&](recMeta& m) {
    applyRecCut(m, path, at);
    return common::Ok();
  });
  if (st) return;
  Log(logger::Level::Warn, "recording.json: %v", st.error().Message());
  events_.Add(logger::Level::Warn,
              common::Sprintf("the STOP of \"%s\" could not be saved (%v): its next recording may be shown with the "
                              "previous one",
                              path, st.error().Message()));
}

void Dashboard::pruneRecMetaNow(const conf::Conf& c) {
  // A Status is true on success, so this leaves when the check reports an error.
  if (!notMainError()) return;
  // Without a cluster (or with it off) each path's earliest file on disk
  // bounds what is still worth knowing; with one, other computers may hold
  // older files.
  std::optional<std::map<std::string, recTimePoint>> oldest;
  // With a cluster node `oldest` stays unset, and pruning falls back to age and nearness to kept
  // ranges.
  if (Parent->ClusterNode() == nullptr) {
    oldest.emplace();
    for (const auto& p : configuredPaths(c)) {
      const auto it = c.Paths.find(p.Name);
      if (it == c.Paths.end()) continue;
      auto segs = recordstore::FindSegments(it->second, p.Name, std::nullopt, std::nullopt);
      // Taking the front relies on the segments being ordered by start. A path with no files, or
      // whose search failed, gets no entry and is judged by age.
      if (segs && !segs->empty()) (*oldest)[p.Name] = segs->front().Start.Time;
    }
  }
  auto [view, ok] = recMetaViewOK();
  if (!ok) return;
  // Pruning is first tried on the private copy. If the text comes out the same, nothing is
  // written, and neither the file nor its Edited time changes.
  const std::string before = encodeRecMeta(view);
  const recTimePoint now = wall().WallNow();
  pruneRecMeta(view, oldest, now);
  if (encodeRecMeta(view) == before) return;
  (void)updateRecMeta([&](recMeta& m) {
    // The rules run again on the current record, because the lock was released after the view and
    // another writer may have changed it since.
    pruneRecMeta(m, oldest, now);
    return common::Ok();
  });
}

}  // namespace velm::dashboard
