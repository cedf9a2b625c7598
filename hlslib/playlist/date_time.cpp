/*
 * Converts between date text, a clock's time points and a count of seconds since 1970 with
 * nanoseconds beside it. Reading goes from ParseTime to Parse, which takes fields at fixed
 * positions with Digits and turns the date into days with DaysFromCivil; MarshalTime goes back
 * through FloorDiv and CivilFromDays. Seconds is the UTC instant, so the offset is subtracted on
 * reading and added again on writing.
 */
#include "hlslib/playlist/date_time.hpp"

#include <optional>

#include "common/format.hpp"

namespace sundrel::playlist {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (the
// algorithms of H. Hinnant's "chrono-Compatible Low-Level Date Algorithms").
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, which puts the leap day at the end of its year. 1970-01-01
  // becomes year 1969: era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month;
  int day;
};

Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// m indexes the table, so it must be 1 to 12; Parse tests the month before it calls this. February
// has 29 days in 2000 but 28 in 1900.
int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

// Reads exactly n digits at text[pos].
std::optional<int> Digits(std::string_view text, size_t pos, size_t n) {
  if (pos + n > text.size()) return std::nullopt;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

std::optional<Time> Parse(std::string_view s, bool colon_in_offset) {
  // YYYY-MM-DDThh:mm:ss
  const auto year = Digits(s, 0, 4);
  const auto month = Digits(s, 5, 2);
  const auto day = Digits(s, 8, 2);
  const auto hour = Digits(s, 11, 2);
  const auto minute = Digits(s, 14, 2);
  const auto second = Digits(s, 17, 2);
  // The digits are tested first: a value for the second proves that at least 19 characters exist,
  // which keeps the s[...] reads and the later substr in range.
  if (!year || !month || !day || !hour || !minute || !second || s[4] != '-' || s[7] != '-' || s[10] != 'T' ||
      s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  if (*month < 1 || *month > 12 || *day < 1 || *day > DaysInMonth(*year, *month) || *hour > 23 || *minute > 59 ||
      *second > 59) {
    return std::nullopt;
  }
  size_t pos = 19;
  uint32_t nanos = 0;
  // A point without a digit after it is not consumed, so ".Z" is left as the zone and refused.
  if (pos + 1 < s.size() && s[pos] == '.' && s[pos + 1] >= '0' && s[pos + 1] <= '9') {
    ++pos;
    // The scale falls to 0 after nine digits, so further ones add nothing. ".25" gives 200000000 +
    // 50000000.
    uint32_t scale = 100000000;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
      nanos += static_cast<uint32_t>(s[pos] - '0') * scale;
      scale /= 10;
    }
  }
  int32_t offset = 0;
  const std::string_view zone = s.substr(pos);
  if (zone != "Z") {
    const size_t want = colon_in_offset ? 6 : 5;
    if (zone.size() != want || (zone[0] != '+' && zone[0] != '-')) return std::nullopt;
    const auto oh = Digits(zone, 1, 2);
    if (colon_in_offset && zone[3] != ':') return std::nullopt;
    const auto om = Digits(zone, colon_in_offset ? 4 : 3, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    offset = (*oh * 3600 + *om * 60) * (zone[0] == '-' ? -1 : 1);
  }
  Time t;
  // The fields are local time: 10:00 at +02:00 is the instant 08:00Z.
  t.Seconds = DaysFromCivil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
  t.Nanoseconds = nanos;
  t.Offset = offset;
  return t;
}

}  // namespace

Time Time::FromTimePoint(std::chrono::system_clock::time_point t) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  Time d;
  // Flooring keeps the remainder from being negative: -1 ms becomes second -1 and 999000000 ns.
  d.Seconds = FloorDiv(ns, 1000000000);
  d.Nanoseconds = static_cast<uint32_t>(ns - d.Seconds * 1000000000);
  return d;
}

std::chrono::system_clock::time_point Time::TimePoint() const {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(Seconds) + std::chrono::nanoseconds(Nanoseconds)));
}

common::Result<Time> ParseTime(std::string_view text) {
  if (auto t = Parse(text, true)) return *t;
  if (auto t = Parse(text, false)) return *t;
  return common::Fail(common::Sprintf("parsing time %q: invalid date and time", text));
}

std::string MarshalTime(const Time& t) {
  const int64_t local = t.Seconds + t.Offset;
  const int64_t days = FloorDiv(local, 86400);
  // Thanks to the floor, this is 0 to 86399 before 1970 too.
  const int64_t secs = local - days * 86400;
  const Civil c = CivilFromDays(days);
  std::string out = common::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, secs / 3600,
                                    (secs / 60) % 60, secs % 60);
  uint32_t ms = t.Nanoseconds / 1000000;
  if (ms != 0) {
    // The padding keeps leading zeros: 50 ms is ".050", then ".05". As ms is not 0, the trimming
    // stops at a digit before it reaches the point.
    std::string frac = common::Sprintf(".%03d", ms);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (t.Offset == 0) {
    out += 'Z';
  } else {
    const int32_t m = (t.Offset < 0 ? -t.Offset : t.Offset) / 60;
    out += common::Sprintf("%c%02d:%02d", t.Offset < 0 ? '-' : '+', m / 60, m % 60);
  }
  return out;
}

}  // namespace sundrel::playlist
