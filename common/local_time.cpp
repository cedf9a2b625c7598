#include "common/local_time.hpp"

#include <ctime>

#include "common/clock.hpp"

namespace common {

namespace {

void AppendDigits(std::string& out, int64_t v, int width) {
  char digits[24];
  int n = 0;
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

}  // namespace

LocalTime LocalTime::Now() { return In(common::SystemClock().WallNow()); }

LocalTime LocalTime::In(std::chrono::system_clock::time_point t) {
  // Whole seconds counted directly: the floor of the earliest instants is
  // not representable back in the clock's own unit.
  const std::time_t secs = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
  std::tm tm{};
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
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  const int64_t local = secs + Offset;
  int64_t day = local / 86400;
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
    AppendDigits(frac, c.Nanosecond, 9);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (Offset == 0) {
    out += 'Z';
    return;
  }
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

}  // namespace common
