/*
 * Turns instants into calendar fields and text, and RFC 3339 text back into instants. Fields does
 * the calendar arithmetic for both Append methods, which share AppendCivil for the date and time.
 * ParseRFC3339 goes the other way, checking syntax first, then ranges, before it computes
 * nanoseconds.
 */
#include "common/local_time.hpp"

#include <ctime>

#include "common/clock.hpp"
#include "common/format.hpp"

namespace common {

namespace {

// Collects digits lowest first, then writes them backwards. The width counts digits without the
// sign: -5 with width 4 gives "-0005", and a longer number is not cut.
void AppendDigits(std::string& out, int64_t v, int width) {
  char digits[24];
  int n = 0;
  // Negated as unsigned, because the lowest int64_t has no positive counterpart.
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) out += '-';
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += digits[--n];
}

void AppendCivil(std::string& out, const LocalTime::Civil& c, char date_separator, char between) {
  AppendDigits(out, c.Year, 4);
  out += date_separator;
  AppendDigits(out, c.Month, 2);
  out += date_separator;
  AppendDigits(out, c.Day, 2);
  out += between;
  AppendDigits(out, c.Hour, 2);
  out += ':';
  AppendDigits(out, c.Minute, 2);
  out += ':';
  AppendDigits(out, c.Second, 2);
}

// Takes exactly n decimal digits, with no sign or space, and leaves out untouched on failure.
// Callers ask for at most 4 digits, so the int can't overflow.
bool ParseDigits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; i++) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

LocalTime LocalTime::Now() { return In(common::SystemClock().WallNow()); }

LocalTime LocalTime::In(std::chrono::system_clock::time_point t) {
  // Whole seconds counted directly: the floor of the earliest instants is
  // not representable back in the clock's own unit.
  const std::time_t secs = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
  std::tm tm{};
  // Offset starts at 0, so the time is shown in UTC if localtime_r fails.
  LocalTime lt;
  lt.Time = t;
  // localtime_r is thread-safe; the zone is read from TZ or /etc/localtime.
  if (localtime_r(&secs, &tm) != nullptr) lt.Offset = static_cast<int32_t>(tm.tm_gmtoff);
  return lt;
}

LocalTime::Civil LocalTime::Fields() const {
  using namespace std::chrono;
  // Whole seconds and the nanoseconds past them, counted apart: at the ends
  // of the clock's range the day or the offset is not representable in
  // nanoseconds.
  const int64_t count = duration_cast<nanoseconds>(Time.time_since_epoch()).count();
  int64_t secs = count / 1'000'000'000;
  int64_t nanos = count % 1'000'000'000;
  // Division truncates toward zero, so instants before 1970 need a borrow: -1 ns gives secs 0 and
  // nanos -1, corrected to -1 and 999,999,999.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  const int64_t local = secs + Offset;
  int64_t day = local / 86400;
  // The same floor for days: local -1 gives day 0, corrected to -1, and the time of day below
  // becomes -1 + 86400 = 86399, that is 23:59:59.
  if (local % 86400 < 0) --day;
  const year_month_day ymd{sys_days(days(day))};
  const hh_mm_ss<nanoseconds> tod(seconds(local - day * 86400) + nanoseconds(nanos));
  Civil c;
  c.Year = static_cast<int>(ymd.year());
  c.Month = static_cast<unsigned>(ymd.month());
  c.Day = static_cast<unsigned>(ymd.day());
  c.Hour = static_cast<unsigned>(tod.hours().count());
  c.Minute = static_cast<unsigned>(tod.minutes().count());
  c.Second = static_cast<unsigned>(tod.seconds().count());
  c.Nanosecond = static_cast<uint32_t>(tod.subseconds().count());
  return c;
}

void LocalTime::AppendDateTime(std::string& out, char date_separator, char between) const {
  AppendCivil(out, Fields(), date_separator, between);
}

void LocalTime::AppendRFC3339Nano(std::string& out) const {
  const Civil c = Fields();
  AppendCivil(out, c, '-', 'T');
  if (c.Nanosecond != 0) {
    std::string frac;
    // Padded to nine digits so that leading zeros keep their place: 1,000 ns becomes "000001000",
    // then "000001". As the value isn't zero, stripping stops at a digit.
    AppendDigits(frac, c.Nanosecond, 9);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (Offset == 0) {
    out += 'Z';
    return;
  }
  // The sign is written separately, so the division works on the magnitude: -19800 gives 330
  // minutes, then "-05:30".
  const int32_t minutes = (Offset < 0 ? -Offset : Offset) / 60;
  out += Offset < 0 ? '-' : '+';
  AppendDigits(out, minutes / 60, 2);
  out += ':';
  AppendDigits(out, minutes % 60, 2);
}

std::string LocalTime::RFC3339Nano() const {
  std::string out;
  AppendRFC3339Nano(out);
  return out;
}

Result<LocalTime> ParseRFC3339(std::string_view s) {
  const auto bad = [&](std::string_view why) { return Fail(Sprintf("parsing time \"%s\": %s", s, why)); };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The order matters: the size test comes before the first direct index, and 19 characters cover
  // each position read here.
  if (!ParseDigits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !ParseDigits(s, 5, 2, month) || s[7] != '-' ||
      !ParseDigits(s, 8, 2, day) || s[10] != 'T' || !ParseDigits(s, 11, 2, hour) || s[13] != ':' ||
      !ParseDigits(s, 14, 2, minute) || s[16] != ':' || !ParseDigits(s, 17, 2, second)) {
    return bad("not an RFC 3339 date-time");
  }
  size_t pos = 19;
  int64_t frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but dropped, which truncates the fraction. Shorter ones
      // are scaled up below: ".5" gives 5, then eight multiplications make 500,000,000.
      if (digits < 9) frac_ns = frac_ns * 10 + (s[pos] - '0');
      digits++;
      pos++;
    }
    if (digits == 0) return bad("missing fraction of second");
    for (size_t i = digits; i < 9; i++) frac_ns *= 10;
  }
  int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = 0, om = 0;
    // ParseDigits checks its own bounds, but the colon's position must be tested before it is
    // read.
    if (!ParseDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !ParseDigits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad("invalid time zone offset");
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad("missing time zone");
  }
  if (pos != s.size()) return bad("extra text after the time");
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // Catches what the digit checks let through, such as month 13 or February 30.
  if (!ymd.ok()) return bad("day out of range");
  if (hour > 23 || minute > 59 || second > 59) return bad("time out of range");
  // Instants are held in nanoseconds since 1970: years 1678 to 2261.
  if (year < 1678 || year > 2261) return bad("year out of range");
  const int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  // Local time minus the offset is UTC: 15:07 at +01:00 is 14:07.
  const int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  int64_t ns = 0;
  if (__builtin_mul_overflow(secs, int64_t(1000000000), &ns) || __builtin_add_overflow(ns, frac_ns, &ns)) {
    return bad("year out of range");
  }
  LocalTime t;
  t.Time = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
  t.Offset = offset;
  return t;
}

}  // namespace common
