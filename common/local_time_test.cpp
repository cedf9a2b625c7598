#include "common/local_time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace common {
namespace {

using namespace std::chrono;

LocalTime At(sys_days day, nanoseconds since_midnight, int32_t offset) {
  return LocalTime{time_point_cast<system_clock::duration>(day + since_midnight), offset};
}

TEST(LocalTime, RFC3339Nano) {
  const sys_days day = 2024y / March / 5;
  const auto t = 14h + 7min + 9s;
  struct Case {
    LocalTime time;
    std::string want;
  };
  const Case cases[] = {
      {At(day, t, 0), "2024-03-05T14:07:09Z"},
      {At(day, t + 500ms, 3600), "2024-03-05T15:07:09.5+01:00"},
      {At(day, t + 123456789ns, -(5 * 3600 + 30 * 60)), "2024-03-05T08:37:09.123456789-05:30"},
      {At(day, t + 120300us, 0), "2024-03-05T14:07:09.1203Z"},
      // The offset moves the wall clock across midnight and a month end.
      {At(sys_days{2024y / February / 29}, 23h + 30min, 3600), "2024-03-01T00:30:00+01:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.time.RFC3339Nano(), c.want);
}

TEST(LocalTime, DateTime) {
  // The fraction and the zone are left out; the separators are the caller's.
  std::string out;
  At(2024y / March / 5, 14h + 7min + 9s + 500ms, 3600).AppendDateTime(out, '/', ' ');
  EXPECT_EQ(out, "2024/03/05 15:07:09");
  out.clear();
  At(2024y / January / 2, 3h, -3600).AppendDateTime(out, '-', 'T');
  EXPECT_EQ(out, "2024-01-02T02:00:00");
}

TEST(LocalTime, FieldsAndMachineZone) {
  const auto f = At(2024y / March / 5, 14h + 7min + 9s + 42ns, 7200).Fields();
  EXPECT_EQ(f.Year, 2024);
  EXPECT_EQ(f.Month, 3u);
  EXPECT_EQ(f.Day, 5u);
  EXPECT_EQ(f.Hour, 16u);
  EXPECT_EQ(f.Minute, 7u);
  EXPECT_EQ(f.Second, 9u);
  EXPECT_EQ(f.Nanosecond, 42u);

  // The zone of the machine, with its daylight saving time.
  const char* old = std::getenv("TZ");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  EXPECT_EQ(LocalTime::In(sys_days{2024y / January / 10}).Offset, 3600);
  EXPECT_EQ(LocalTime::In(sys_days{2024y / July / 10}).Offset, 7200);
  EXPECT_EQ(LocalTime::In(sys_days{2024y / July / 10}).RFC3339Nano(), "2024-07-10T02:00:00+02:00");
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(LocalTime, FieldsAtTheEndsOfTheClock) {
  // The earliest and latest instants a time holds, moved by an offset that
  // takes them beyond what nanoseconds hold.
  const LocalTime::Civil first = LocalTime{system_clock::time_point::min(), 3600}.Fields();
  EXPECT_EQ(first.Year, 1677);
  EXPECT_EQ(first.Month, 9u);
  EXPECT_EQ(first.Day, 21u);
  EXPECT_EQ(first.Hour, 1u);
  EXPECT_EQ(first.Minute, 12u);
  EXPECT_EQ(first.Nanosecond, 145224192u);
  const LocalTime::Civil last = LocalTime{system_clock::time_point::max(), -3600}.Fields();
  EXPECT_EQ(last.Year, 2262);
  EXPECT_EQ(last.Month, 4u);
  EXPECT_EQ(last.Day, 11u);
  EXPECT_EQ(last.Hour, 22u);
  EXPECT_EQ(last.Minute, 47u);
  EXPECT_EQ(last.Nanosecond, 854775807u);
}

}  // namespace
}  // namespace common
