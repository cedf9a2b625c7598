// Wall-clock instants together with the offset from UTC of the place where
// they are shown: what log lines, log entries and webhook bodies print.
//
//   auto t = common::LocalTime::Now();     // the machine's zone
//   t.RFC3339Nano();                       // "2024-03-05T14:07:09.5+01:00"
//   t.Fields().Hour;                       // 14
//
// The offset is the one in force at that instant (daylight saving included);
// a test makes a LocalTime with any instant and offset it likes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace common {

struct LocalTime {
  // The instant (nanoseconds since the Unix epoch, UTC: the years 1678 to
  // 2261 can be represented).
  std::chrono::system_clock::time_point Time{};
  // Seconds east of UTC.
  int32_t Offset = 0;

  // The system clock, in the machine's time zone.
  [[nodiscard]] static LocalTime Now();
  // An instant in the machine's time zone.
  [[nodiscard]] static LocalTime In(std::chrono::system_clock::time_point t);

  // The calendar fields as a clock on the wall of that place reads them.
  struct Civil {
    int Year = 0;
    unsigned Month = 0;   // 1-12
    unsigned Day = 0;     // 1-31
    unsigned Hour = 0;    // 0-23
    unsigned Minute = 0;  // 0-59
    unsigned Second = 0;  // 0-59
    uint32_t Nanosecond = 0;
  };
  [[nodiscard]] Civil Fields() const;

  // Appends the wall-clock date and time to the second,
  // "YYYY<date_separator>MM<date_separator>DD<between>hh:mm:ss" (a year
  // before 1 as "-" and at least four digits).
  void AppendDateTime(std::string& out, char date_separator, char between) const;

  // RFC 3339 with nanoseconds: "2006-01-02T15:04:05.999999999-07:00", the
  // fraction without trailing zeros and left out when zero, the zone "Z" for
  // UTC and otherwise a sign, hours, ":" and minutes.
  [[nodiscard]] std::string RFC3339Nano() const;
  // Appends the same text.
  void AppendRFC3339Nano(std::string& out) const;

  friend bool operator==(const LocalTime&, const LocalTime&) = default;
};

// An RFC 3339 date-time ("2024-03-05T14:07:09.5+01:00", "...Z"), the
// fraction of the second optional, in the zone it names. Fails with
// "parsing time \"<text>\": <reason>"; years outside 1678 to 2261 (what an
// instant in nanoseconds holds) are refused.
[[nodiscard]] Result<LocalTime> ParseRFC3339(std::string_view text);

}  // namespace common
