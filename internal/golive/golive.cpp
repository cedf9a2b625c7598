/*
 * Turns the Go Live settings into airings with exact start and end instants. Everything rests on a
 * day number plus minutes past midnight, which Zone converts to and from instants. For a query,
 * the enabled events are tried on each day of a window, the matches are sorted by start, and
 * Current or Upcoming picks from them. Nothing is cached: each query resolves the zone and parses
 * the clock texts again. Bad values do not fail a query: an unknown zone counts as UTC, and an
 * event with an unreadable clock text does not air.
 */
#include "internal/golive/golive.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/format.hpp"
#include "platform/file.hpp"

namespace velm::golive {

namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// The biggest settings file that is read.
constexpr size_t kMaxFile = 16 << 20;
// How far Upcoming looks ahead, in calendar days.
constexpr int kUpcomingDays = 56;

date::sys_days sysDay(int64_t day) { return date::sys_days{date::days{day}}; }

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Whether the event happens on `day`, and if so its occurrence.
std::optional<Occurrence> occurrenceOn(const Event& e, const Zone& z, int64_t day) {
  const std::string text = DayText(day);
  // Dates are compared as text with the zero-padded form, so "2026-3-4" does not match 2026-03-04.
  // Only the start day is looked up: skipping the day on which an overnight airing ends has no
  // effect.
  if (contains(e.Skip, text)) return std::nullopt;
  if (!e.Date.empty()) {
    if (e.Date != text) return std::nullopt;
  } else {
    // c_encoding counts from 0 for Sunday, the order of kWeekdays.
    const unsigned wd = date::weekday{sysDay(day)}.c_encoding();
    if (!contains(e.Days, kWeekdays[wd])) return std::nullopt;
  }
  const auto start = ParseClock(e.Start);
  const auto end = ParseClock(e.End);
  if (!start || !end) return std::nullopt;
  Occurrence o;
  o.Event = e;
  o.Start = z.At(day, *start);
  o.End = z.At(day, *end);
  // 22:00 to 02:00 ends on the following day; equal start and end texts run to the same reading of
  // the next day.
  if (o.End <= o.Start) o.End = z.At(day + 1, *end);
  // Built from the parsed minutes, not the text: "9:05" and "09:05" both give 545 and so the same
  // "09:05" in the key.
  o.Key = common::Sprintf("%s@%s@%02d:%02d", e.ID, text, *start / 60, *start % 60);
  if (!e.Rev.empty()) o.Key += "@" + e.Rev;
  return o;
}

// The occurrences of the enabled events that end after `from` and do not
// start after `to`, earliest first; days from the one before `from`'s day
// while the day's midnight is not after `to`.
std::vector<Occurrence> expand(const Config& c, const Zone& z, Time from, Time to) {
  std::vector<Occurrence> out;
  // Starts a day early, because an airing that began yesterday evening may still be on at `from`.
  const int64_t first = z.DayOf(from) - 1;
  for (const auto& e : c.Events) {
    if (!e.Enabled) continue;
    for (int64_t day = first; z.At(day, 0) <= to; ++day) {
      auto o = occurrenceOn(e, z, day);
      // The end is exclusive and the start inclusive: an airing that ends exactly at `from` is
      // left out, one that starts exactly at `to` is kept.
      if (o && o->End > from && o->Start <= to) out.push_back(std::move(*o));
    }
  }
  // Stable, so airings with the same start keep the order of the events in the settings.
  std::stable_sort(out.begin(), out.end(), [](const Occurrence& a, const Occurrence& b) { return a.Start < b.Start; });
  return out;
}

// A list of texts of the settings; null keeps `out` as it is.
void readTexts(const nlohmann::json& j, const char* key, std::vector<std::string>& out) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = it->get<std::vector<std::string>>();
}

template <typename T>
void readValue(const nlohmann::json& j, const char* key, T& out) {
  // A missing or null key leaves the default in `out`. A value of the wrong type throws, which
  // DecodeConfig turns into its error.
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = it->get<T>();
}

}  // namespace

common::Result<Zone> Zone::Load(std::string_view name) {
  if (name == "UTC") return Zone{};
  if (name == "Local") return Local();
  Zone z;
  if (name.empty()) return common::Fail(common::Sprintf("unknown time zone '%s'", name));
  try {
    // locate_zone throws for a name that the database does not have.
    z.tz_ = date::locate_zone(name);
  } catch (const std::exception&) {
    return common::Fail(common::Sprintf("unknown time zone '%s'", name));
  }
  z.name_ = std::string(name);
  return z;
}

Zone Zone::Local() {
  Zone z;
  try {
    z.tz_ = date::current_zone();
  } catch (const std::exception&) {
    // No zone pointer means offset 0, so the result behaves as UTC but is still named "Local".
    z.tz_ = nullptr;
  }
  z.name_ = "Local";
  return z;
}

int32_t Zone::Offset(Time t) const {
  if (tz_ == nullptr) return 0;
  const auto info = tz_->get_info(std::chrono::time_point_cast<seconds>(t));
  return static_cast<int32_t>(info.offset.count());
}

Zone::Civil Zone::Fields(Time t) const {
  // Shifts the instant by the offset and then splits it as if it were UTC: 01:00 UTC at offset
  // 7200 gives hour 3. The day, and with it the weekday, comes from the shifted value as well.
  const auto local = std::chrono::time_point_cast<seconds>(t) + seconds(Offset(t));
  const auto day = date::floor<date::days>(local);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss hms{local - day};
  Civil c;
  c.Year = static_cast<int>(ymd.year());
  c.Month = static_cast<unsigned>(ymd.month());
  c.Day = static_cast<unsigned>(ymd.day());
  c.Weekday = date::weekday{day}.c_encoding();
  c.Hour = static_cast<unsigned>(hms.hours().count());
  c.Minute = static_cast<unsigned>(hms.minutes().count());
  c.Second = static_cast<unsigned>(hms.seconds().count());
  return c;
}

int64_t Zone::DayOf(Time t) const {
  const auto local = std::chrono::time_point_cast<seconds>(t) + seconds(Offset(t));
  // Floors instead of truncating, so in UTC an hour before 1970-01-01 is day -1, not day 0.
  return date::floor<date::days>(local).time_since_epoch().count();
}

Time Zone::At(int64_t day, int minute) const {
  const auto wall = sysDay(day) + minutes(minute);  // the reading, as if in UTC
  if (tz_ == nullptr) return wall;
  const date::local_seconds local{std::chrono::time_point_cast<seconds>(wall).time_since_epoch()};
  // For Berlin on 2026-03-29, 02:30 does not exist; the first offset is 3600, which gives 01:30
  // UTC, shown there as 03:30. On 2026-10-25, 02:30 happens twice; the first offset is 7200, which
  // gives 00:30 UTC.
  const auto info = tz_->get_info(local);
  // Unique and twice-happening readings take the first offset; a skipped
  // one takes the offset in force before the change.
  return wall - info.first.offset;
}

std::string DayText(int64_t day) {
  const date::year_month_day ymd{sysDay(day)};
  return common::Sprintf("%04d-%02d-%02d", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                         static_cast<unsigned>(ymd.day()));
}

std::optional<int64_t> ParseDate(std::string_view text) {
  // With the length and both dashes fixed, the loop below reads only positions that exist.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int parts[3] = {0, 0, 0};
  // Start and length of the year, the month and the day.
  const std::pair<size_t, size_t> at[3] = {{0, 4}, {5, 2}, {8, 2}};
  for (int i = 0; i < 3; ++i) {
    for (size_t k = 0; k < at[i].second; ++k) {
      const char ch = text[at[i].first + k];
      if (ch < '0' || ch > '9') return std::nullopt;
      parts[i] = parts[i] * 10 + (ch - '0');
    }
  }
  const date::year_month_day ymd{date::year{parts[0]}, date::month{static_cast<unsigned>(parts[1])},
                                 date::day{static_cast<unsigned>(parts[2])}};
  // The digits alone would let 2026-02-29 or month 13 through; ok() checks them against the
  // calendar.
  if (!ymd.ok()) return std::nullopt;
  return date::sys_days{ymd}.time_since_epoch().count();
}

std::optional<int> ParseClock(std::string_view text) {
  const size_t colon = text.find(':');
  // This also rejects a text without a colon, since npos is neither 1 nor 2.
  if (colon != 1 && colon != 2) return std::nullopt;
  // Exactly two characters after the colon, which the minute below relies on.
  if (text.size() != colon + 3) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i != colon && (text[i] < '0' || text[i] > '9')) return std::nullopt;
  }
  int hour = text[0] - '0';
  if (colon == 2) hour = hour * 10 + (text[1] - '0');
  const int minute = (text[colon + 1] - '0') * 10 + (text[colon + 2] - '0');
  if (hour > 23 || minute > 59) return std::nullopt;
  return hour * 60 + minute;
}

Zone Config::Location() const {
  auto z = Zone::Load(TimeZone);
  return z ? *z : Zone{};
}

std::optional<Occurrence> Config::Current(Time now) const {
  const Zone z = Location();
  // With both bounds at `now`, expand yields what has started and not yet ended, sorted by start,
  // so the first match is the one that started earliest.
  for (auto& o : expand(*this, z, now, now)) {
    if (o.Start <= now && o.End > now) return std::move(o);
  }
  return std::nullopt;
}

std::vector<Occurrence> Config::Upcoming(Time now, int n) const {
  const Zone z = Location();
  const auto c = z.Fields(now);
  // At takes whole minutes, so the seconds and the fraction of a second of `now` are added back to
  // the end of the window.
  const int minute = static_cast<int>(c.Hour * 60 + c.Minute);
  // 56 calendar days on in the zone, at the same reading of the clock.
  const Time to = z.At(z.DayOf(now) + kUpcomingDays, minute) + seconds(c.Second) +
                  (now - std::chrono::time_point_cast<seconds>(now));
  std::vector<Occurrence> out;
  for (auto& o : expand(*this, z, now, to)) {
    // expand also returns airings that are already on at `now`; these are not upcoming.
    if (o.Start <= now) continue;
    out.push_back(std::move(o));
    if (n > 0 && static_cast<int>(out.size()) >= n) break;
  }
  return out;
}

common::Result<Config> DecodeConfig(std::string_view text) {
  Config c;
  try {
    const auto j = nlohmann::json::parse(text);
    if (!j.is_object()) return common::Fail("the settings are not a JSON object");
    readValue(j, "timeZone", c.TimeZone);
    const auto events = j.find("events");
    if (events != j.end() && !events->is_null()) {
      if (!events->is_array()) return common::Fail("\"events\" is not a list");
      for (const auto& ej : *events) {
        if (!ej.is_object()) return common::Fail("an event is not a JSON object");
        Event e;
        readValue(ej, "id", e.ID);
        readValue(ej, "name", e.Name);
        readTexts(ej, "days", e.Days);
        readValue(ej, "date", e.Date);
        readValue(ej, "start", e.Start);
        readValue(ej, "end", e.End);
        readTexts(ej, "skip", e.Skip);
        // Off by default: an event without this key does not air.
        readValue(ej, "enabled", e.Enabled);
        readValue(ej, "mode", e.Mode);
        readValue(ej, "rev", e.Rev);
        c.Events.push_back(std::move(e));
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return common::Fail(e.what());
  }
  return c;
}

common::Result<Config> LoadConfig(const std::string& file) {
  // Only a file that does not exist gives the defaults. After another error the read below is
  // still tried, and its own error is returned.
  if (auto st = platform::Stamp(file); !st && st.error().Is(platform::ErrNotExist)) return Config{};
  auto text = platform::ReadFile(file, kMaxFile);
  if (!text) return common::Fail(text.error());
  auto c = DecodeConfig(*text);
  if (!c) return common::Fail(common::Errorf("golive.json: %w", c.error()));
  return c;
}

}  // namespace velm::golive
