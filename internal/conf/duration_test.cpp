/*
 * Checks durations in three ways: a table of texts to read, a table of values to write and read
 * back, and single values passed through the JSON and environment entry points.
 */
#include "internal/conf/duration.hpp"

#include <gtest/gtest.h>

#include "internal/conf/jsonwrapper/jsonwrapper.hpp"
#include "internal/conf/test_util.hpp"

namespace velm::conf {
namespace {

using namespace std::chrono_literals;
using testing::ErrorOf;

constexpr int64_t kDayNs = 86'400'000'000'000;

TEST(Duration, Read) {
  struct Case {
    const char* text;
    int64_t ns;
    const char* error;
  };
  // 106751 whole days is the most that fits in 64 bits, so adding 24h to it must fail. The quoted
  // text shows where a read failed: "1dx" names only "x", the remainder given to the standard
  // reader, while "106751d24h" is quoted whole because the failure comes when days and remainder
  // are joined.
  const Case cases[] = {
      {"", 0, ""},
      {"0", 0, ""},
      {"0s", 0, ""},
      {"10s", 10'000'000'000, ""},
      {"1m30s", 90'000'000'000, ""},
      {"1.5s", 1'500'000'000, ""},
      {".5s", 500'000'000, ""},
      {"1h0m0s", 3'600'000'000'000, ""},
      {"2us", 2'000, ""},
      {"2\u00b5s", 2'000, ""},  // micro sign
      {"2\u03bcs", 2'000, ""},  // Greek mu
      {"1d", kDayNs, ""},
      {"24h", kDayNs, ""},
      {"1d12h", kDayNs + 43'200'000'000'000, ""},
      {"-1d2h", -(kDayNs + 7'200'000'000'000), ""},  // the whole sum is negated
      {"-90s", -90'000'000'000, ""},
      {"106751d", 106751 * kDayNs, ""},
      {"1.5d", 0, "time: unknown unit \"d\" in duration \"1.5d\""},
      {"5", 0, "time: missing unit in duration \"5\""},
      {"1dx", 0, "time: invalid duration \"x\""},
      {"d", 0, "time: invalid duration \"d\""},
      {"-", 0, "time: invalid duration \"-\""},
      {"1ss", 0, "time: unknown unit \"ss\" in duration \"1ss\""},
      {"9223372037s", 0, "time: invalid duration \"9223372037s\""},
      // Days beyond the range fail instead of wrapping around.
      {"106752d", 0, "time: invalid duration \"106752d\""},
      {"106751d24h", 0, "time: invalid duration \"106751d24h\""},
      {"99999999999999999999d", 0, "time: invalid duration \"99999999999999999999d\""},
  };
  for (const auto& c : cases) {
    auto d = Duration::Parse(c.text);
    EXPECT_EQ(ErrorOf(d), c.error) << c.text;
    // The value is compared only after a successful read, so ns is a filler in the rows that
    // expect an error.
    if (d) {
      EXPECT_EQ(d->Nanoseconds().count(), c.ns) << c.text;
    }
  }
}

TEST(Duration, Write) {
  // The last row has a magnitude with no positive int64_t counterpart, so it covers the sign
  // handling at the edge in both directions.
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0ns, ""},
      {10s, "10s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {24h, "1d"},
      {36h, "1d12h0m0s"},
      {400ms, "400ms"},
      {1500us, "1.5ms"},
      {-90s, "-1m30s"},
      {-24h, "-1d"},
      {-26h, "-1d2h0m0s"},
      {std::chrono::nanoseconds(INT64_MIN), "-106751d23h47m16.854775808s"},
  };
  for (const auto& [d, text] : cases) {
    EXPECT_EQ(Duration(d).String(), text);
    auto back = Duration::Parse(text);
    // A fatal check, since the next line dereferences the result.
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->Nanoseconds(), d) << text;
  }
}

TEST(Duration, JSONAndEnvironment) {
  // Starting from a nonzero value makes the reset to zero by null visible.
  Duration d = 5s;
  // null reads as the empty text: zero.
  ASSERT_TRUE(jsonwrapper::Decode("null", d));
  EXPECT_EQ(d, Duration());
  ASSERT_TRUE(jsonwrapper::Decode("\"1d\"", d));
  EXPECT_EQ(d, Duration(24h));
  EXPECT_EQ(jsonwrapper::Marshal(d), "\"1d\"");
  EXPECT_EQ(jsonwrapper::Marshal(Duration()), "\"\"");
  EXPECT_EQ(ErrorOf(jsonwrapper::Decode("10", d)), "json: cannot unmarshal number 10 into value of type string");

  ASSERT_TRUE(d.UnmarshalEnv("RTSP_READTIMEOUT", "2m"));
  EXPECT_EQ(d, Duration(2min));
  // A quote inside the value has to be an error.
  EXPECT_FALSE(d.UnmarshalEnv("RTSP_READTIMEOUT", "2\"m"));
}

}  // namespace
}  // namespace velm::conf
