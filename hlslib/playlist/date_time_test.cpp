/*
 * Checks reading, writing and clock conversion of dates against literal texts and counts of
 * seconds. The first test sends a text through ParseTime and the result on through MarshalTime,
 * the second expects one error wording for malformed input, and the third starts from clock values
 * instead of text.
 */
#include "hlslib/playlist/date_time.hpp"

#include <gtest/gtest.h>

#include "common/test_util.hpp"

namespace sundrel::playlist {
namespace {

using common::testing::ErrorOf;

TEST(Time, ReadAndWrite) {
  struct Case {
    std::string_view text;
    int64_t seconds;  // of the instant
    uint32_t nanos;
    // Seconds east of UTC: -05:30 is -(5 * 3600 + 30 * 60) = -19800.
    int32_t offset;
    std::string_view written;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, 0, "1970-01-01T00:00:00Z"},
      {"2024-02-29T23:59:59.5Z", 1709251199, 500000000, 0, "2024-02-29T23:59:59.5Z"},
      {"2024-05-01T10:00:00.250+02:00", 1714550400, 250000000, 7200, "2024-05-01T10:00:00.25+02:00"},
      {"2024-05-01T10:00:00.25+0200", 1714550400, 250000000, 7200, "2024-05-01T10:00:00.25+02:00"},
      {"2024-05-01T10:00:00-05:30", 1714577400, 0, -19800, "2024-05-01T10:00:00-05:30"},
      {"2024-05-01T10:00:00+00:00", 1714557600, 0, 0, "2024-05-01T10:00:00Z"},
      // Fraction digits beyond nanoseconds are dropped; milliseconds are
      // written truncated.
      {"2024-05-01T10:00:00.1239999999999Z", 1714557600, 123999999, 0, "2024-05-01T10:00:00.123Z"},
      {"2024-05-01T10:00:00.0009Z", 1714557600, 900000, 0, "2024-05-01T10:00:00Z"},
      {"0000-01-01T00:00:00+01:00", -62167222800, 0, 3600, "0000-01-01T00:00:00+01:00"},
      {"9999-12-31T23:59:59-23:59", 253402387139, 0, -86340, "9999-12-31T23:59:59-23:59"},
  };
  for (const auto& c : cases) {
    auto t = ParseTime(c.text);
    ASSERT_TRUE(t) << c.text << ": " << ErrorOf(t);
    EXPECT_EQ(t->Seconds, c.seconds) << c.text;
    EXPECT_EQ(t->Nanoseconds, c.nanos) << c.text;
    EXPECT_EQ(t->Offset, c.offset) << c.text;
    // The written form may differ from the input: +0200 gains its colon, +00:00 becomes Z, and
    // trailing zeros of the fraction go.
    EXPECT_EQ(MarshalTime(*t), c.written) << c.text;
  }
}

// "+02:0" has the five characters of the form without a colon, yet fails because ":0" is not two
// digits.
TEST(Time, Refused) {
  const std::string_view bad[] = {
      "2024-02-30T00:00:00Z",      "2023-02-29T00:00:00Z",  "2024-13-01T00:00:00Z", "2024-05-01T24:00:00Z",
      "2024-05-01T10:60:00Z",      "2024-05-01T10:00:60Z",  "2024-05-01 10:00:00Z", "2024-05-01T10:00:00",
      "2024-05-01T10:00:00z",      "2024-05-01T10:00:00.Z", "2024-05-01T10:00:00+24:00",
      "2024-05-01T10:00:00+02:0",  "2024-05-01T10:00:00+0200 ", "24-05-01T10:00:00Z", "",
  };
  for (auto text : bad) {
    EXPECT_EQ(ErrorOf(ParseTime(text)), "parsing time \"" + std::string(text) + "\": invalid date and time") << text;
  }
}

TEST(Time, FromClock) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1714557600123456789));
  const Time t = Time::FromTimePoint(now);
  EXPECT_EQ(MarshalTime(t), "2024-05-01T10:00:00.123Z");
  // The instant keeps its nanoseconds, although the text above stops at milliseconds.
  EXPECT_EQ(t.TimePoint(), now);
  // Before 1970 the second must round down: -1 ms is second -1 plus 999 ms, not second 0 with a
  // negative fraction.
  const Time before = Time::FromTimePoint(std::chrono::system_clock::time_point(std::chrono::milliseconds(-1)));
  EXPECT_EQ(MarshalTime(before), "1969-12-31T23:59:59.999Z");
}

}  // namespace
}  // namespace sundrel::playlist
