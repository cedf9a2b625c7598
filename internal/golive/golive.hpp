// The Go Live settings and their schedule engine.
//
// "golive.json" beside the configuration file holds the Go Live settings;
// what this package reads of it is the time zone of the schedule and its
// events. An event happens weekly on chosen weekdays or once on a date, from
// a start to an end time of day in that zone; each airing is an
// `Occurrence`, named by a key that stays the same as long as the event's
// day, start and revision do.
//
//   auto c = golive::LoadConfig(dir + "/golive.json");   // defaults when missing
//   if (auto o = c->Current(now)) ...                     // what airs now
//   for (const auto& o : c->Upcoming(now, 5)) ...         // the next five
//
// The engine reads no clock: every operation takes the time from its caller.
// Zones come from the system's time-zone database; "Local" names the
// computer's own zone.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/local_time.hpp"

namespace date {
class time_zone;
}  // namespace date

namespace velm::golive {

using Time = std::chrono::system_clock::time_point;

// The zone of a new Go Live configuration.
inline constexpr std::string_view kDefaultTimeZone = "Asia/Manila";

// A time zone: one of the database, the computer's own ("Local"), or UTC.
class Zone {
 public:
  // UTC.
  Zone() = default;
  // A zone by its database name, "UTC", or "Local" for the computer's own;
  // "unknown time zone '%s'" for a name that does not resolve (the empty
  // one included).
  [[nodiscard]] static common::Result<Zone> Load(std::string_view name);
  // The computer's zone, named "Local" (UTC when the computer has none).
  [[nodiscard]] static Zone Local();

  [[nodiscard]] const std::string& Name() const { return name_; }
  // Seconds east of UTC at `t`.
  [[nodiscard]] int32_t Offset(Time t) const;
  // `t` with the zone's offset at that instant.
  [[nodiscard]] common::LocalTime In(Time t) const { return common::LocalTime{t, Offset(t)}; }

  // The wall-clock reading of an instant in the zone.
  struct Civil {
    int Year = 0;
    unsigned Month = 0;    // 1-12
    unsigned Day = 0;      // 1-31
    unsigned Weekday = 0;  // 0 Sunday .. 6 Saturday
    unsigned Hour = 0;
    unsigned Minute = 0;
    unsigned Second = 0;
  };
  [[nodiscard]] Civil Fields(Time t) const;

  // Day numbers count calendar days from 1970-01-01 (day 0), as the zone's
  // calendar has them.
  [[nodiscard]] int64_t DayOf(Time t) const;
  // The instant at which day `day` reads `minute` minutes past midnight. A
  // time that a clock change skips counts with the offset before the change
  // (02:30 on the day clocks go from 02:00 to 03:00 is 03:30); a time that
  // happens twice is its first.
  [[nodiscard]] Time At(int64_t day, int minute) const;

 private:
  const date::time_zone* tz_ = nullptr;  // none: UTC
  std::string name_ = "UTC";
};

// "YYYY-MM-DD" of a day number.
[[nodiscard]] std::string DayText(int64_t day);
// The day of a "YYYY-MM-DD" text that names a real calendar day (four, two
// and two digits); none otherwise.
[[nodiscard]] std::optional<int64_t> ParseDate(std::string_view text);
// Minutes past midnight of a clock text: the hour 0 to 23 with one or two
// digits, ":", the minute 00 to 59 with two digits, nothing else; none
// otherwise.
[[nodiscard]] std::optional<int> ParseClock(std::string_view text);
// The weekday words, Sunday first.
inline constexpr std::string_view kWeekdays[7] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// One scheduled event (the fields this package reads).
struct Event {
  std::string ID;
  std::string Name;
  std::vector<std::string> Days;  // weekday words; used when Date is empty
  std::string Date;               // "YYYY-MM-DD" of a one-time event, or empty
  std::string Start;              // "H:MM" or "HH:MM"
  std::string End;                // not after Start: the next day
  std::vector<std::string> Skip;  // dates on which it does not happen
  bool Enabled = false;
  std::string Mode;  // "", "live" or "video"
  std::string Rev;   // revision of its airing; part of its keys when set
};

// One airing of an event.
struct Occurrence {
  golive::Event Event;
  // The event's ID, "@", the start day "YYYY-MM-DD", "@", the start time
  // "HH:MM" (both in the schedule's zone), and "@" with Rev when it is set.
  std::string Key;
  Time Start;
  Time End;
};

struct Config {
  std::string TimeZone = std::string(kDefaultTimeZone);
  std::vector<Event> Events;

  // The zone of TimeZone; UTC when it does not resolve.
  [[nodiscard]] Zone Location() const;
  // The occurrence of an enabled event that airs at `now` (started at or
  // before it, ends after it); of several, the one that started first.
  [[nodiscard]] std::optional<Occurrence> Current(Time now) const;
  // The occurrences of enabled events that start after `now` and no later
  // than 56 calendar days after it (in the zone), earliest first; the first
  // `n` of them, all when n is 0 or less.
  [[nodiscard]] std::vector<Occurrence> Upcoming(Time now, int n) const;
};

// Reads a Go Live settings text over the defaults: a key that is missing or
// null keeps its default, keys other than "timeZone" and "events" (and
// fields of events other than the ones of `Event`) are ignored. The
// decoder's error for a text that is not such an object.
[[nodiscard]] common::Result<Config> DecodeConfig(std::string_view text);
// Reads the settings file: the defaults when it does not exist; the read
// error as it is; "golive.json: %w" with the decoder's error.
[[nodiscard]] common::Result<Config> LoadConfig(const std::string& file);

}  // namespace velm::golive
