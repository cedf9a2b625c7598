// Points in time of playlists ("#EXT-X-PROGRAM-DATE-TIME", RFC 8216 section
// 4.3.2.6): ISO 8601 / RFC 3339 dates with a time zone offset.
//
//   auto t = ParseTime("2024-05-01T10:00:00.250+02:00");
//   MarshalTime(*t)                                     // "2024-05-01T10:00:00.25+02:00"
//   MarshalTime(Time::FromTimePoint(now))           // "...Z"
//
// A `Time` keeps the instant and the offset it was written with, so that
// a playlist read and written again shows the same local time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace sundrel::playlist {

struct Time {
  int64_t Seconds = 0;       // of the instant, since 1970-01-01T00:00:00Z
  uint32_t Nanoseconds = 0;  // within that second, below 10^9
  int32_t Offset = 0;        // seconds east of UTC the time is shown in

  // The instant of a clock's time point, shown in UTC.
  static Time FromTimePoint(std::chrono::system_clock::time_point t);
  // The instant as a clock's time point (meaningful for years 1678 to 2261).
  [[nodiscard]] std::chrono::system_clock::time_point TimePoint() const;

  friend bool operator==(const Time&, const Time&) = default;
};

// Reads "YYYY-MM-DDThh:mm:ss", an optional point with any number of fraction
// digits (beyond nanoseconds they are dropped), then "Z" or an offset written
// +hh:mm or -hh:mm; failing that, the same with the offset written +hhmm or
// -hhmm. Fails with "parsing time %q: invalid date and time" when neither
// form reads.
[[nodiscard]] common::Result<Time> ParseTime(std::string_view text);

// "YYYY-MM-DDThh:mm:ss", then a point and the milliseconds without trailing
// zeros when they are not 0 (the fraction is truncated), then "Z" for a zero
// offset or +hh:mm / -hh:mm.
[[nodiscard]] std::string MarshalTime(const Time& t);

}  // namespace sundrel::playlist
