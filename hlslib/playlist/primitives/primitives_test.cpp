/*
 * Exercises the playlist primitives with tables of literal inputs, one row per form or limit. In
 * the tables with an error column, an empty string stands for success, and the expected value is
 * compared only when the call succeeded. The tests share no state, so a row can be added or moved
 * without touching the others. Error texts are compared whole, so a change of wording in the
 * parsers shows up here.
 */
#include "hlslib/playlist/primitives/primitives.hpp"

#include <gtest/gtest.h>

#include <map>

#include "common/test_util.hpp"

namespace sundrel::playlist::primitives {
namespace {

using common::testing::ErrorOf;
using std::chrono::nanoseconds;

TEST(ReadLine, Table) {
  struct Case {
    std::string_view text, line, rest;
  };
  const Case cases[] = {
      {"a\nb", "a", "b"},
      {"a\r\nb\r\n", "a", "b\r\n"},
      {"a\r\r\nb", "a\r", "b"},  // one carriage return only
      {"a", "a", ""},
      {"a\r", "a\r", ""},  // no line feed: kept
      {"\n", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    // The views compare by content, so an empty rest passes wherever it points.
    auto [line, rest] = ReadLine(c.text);
    EXPECT_EQ(line, c.line) << c.text;
    EXPECT_EQ(rest, c.rest) << c.text;
  }
}

TEST(SkipHeader, Forms) {
  struct Case {
    std::string_view text;
    std::string error;
    // Defaults to empty so that rows which expect an error can leave it out.
    std::string_view rest = "";
  };
  // The header is matched as a whole line: "\r\n" passes because line reading drops the carriage
  // return, while a trailing blank or a UTF-8 byte order mark in front makes the line differ.
  const Case cases[] = {
      {"#EXTM3U\n#EXT-X-VERSION:3\n", "", "#EXT-X-VERSION:3\n"},
      {"#EXTM3U\r\nx", "", "x"},
      {"#EXTM3U", "", ""},
      {"#EXTM3U \n", "M3U8 header is missing"},
      {"\xEF\xBB\xBF#EXTM3U\n", "M3U8 header is missing"},
      {"#EXTM3\n", "M3U8 header is missing"},
      {"", "M3U8 header is missing"},
  };
  for (const auto& c : cases) {
    auto r = SkipHeader(c.text);
    EXPECT_EQ(ErrorOf(r), c.error) << c.text;
    // A failed result holds no text, so it must not be dereferenced.
    if (r) {
      EXPECT_EQ(*r, c.rest) << c.text;
    }
  }
}

TEST(Attributes, Table) {
  using Map = std::map<std::string_view, std::string_view>;
  struct Case {
    std::string_view text;
    std::string error;
    Map want = {};
  };
  // A quote opens a quoted value only as the first character after "=", hence x"y is taken
  // literally. After a closing quote the comma must follow at once, but a comma at the very end of
  // the list adds no empty pair.
  const Case cases[] = {
      {"A=1,B=\"x,y\",C=z", "", Map{{"A", "1"}, {"B", "x,y"}, {"C", "z"}}},
      {"A=1, B=2", "", Map{{"A", "1"}, {"B", "2"}}},  // the blank is not part of the name
      {"A =1", "", Map{{"A ", "1"}}},                  // trailing blanks are
      {"A= 1 ", "", Map{{"A", " 1 "}}},                // values are not trimmed
      {"A=", "", Map{{"A", ""}}},
      {"A=\"\"", "", Map{{"A", ""}}},
      {"A=1,A=2", "", Map{{"A", "2"}}},
      {"a=1,A=2", "", Map{{"a", "1"}, {"A", "2"}}},
      {"A=1,", "", Map{{"A", "1"}}},
      {"", "", Map{}},
      {"A=x\"y", "", Map{{"A", "x\"y"}}},
      {"A", "key not found"},
      {"A=1,B", "key not found"},
      {"A=\"x", "value end delimiter not found"},
      {"A=\"x\"B=1", "delimiter not found"},
      {"A=\"x\" ,B=1", "delimiter not found"},
  };
  for (const auto& c : cases) {
    Attributes a;
    auto ok = a.Unmarshal(c.text);
    EXPECT_EQ(ErrorOf(ok), c.error) << c.text;
    if (ok) {
      EXPECT_EQ(a.Values(), c.want) << c.text;
    }
  }
}

TEST(ByteRange, ReadAndWrite) {
  struct Case {
    std::string_view text;
    std::string error;
    ByteRange want = {};
  };
  // 18446744073709551615 is 2^64-1, the largest value a side can hold, and one more is out of
  // range. A missing side is reported as the empty text it was cut to. "1000" and "...@0" show
  // that no start and a start of 0 stay distinct.
  const Case cases[] = {
      {"1000@200", "", {1000, 200}},
      {"1000", "", {1000, std::nullopt}},
      {"18446744073709551615@0", "", {UINT64_MAX, 0}},
      {"18446744073709551616", "parsing \"18446744073709551616\": value out of range"},
      {"@5", "parsing \"\": invalid syntax"},
      {"5@", "parsing \"\": invalid syntax"},
      {"-1", "parsing \"-1\": invalid syntax"},
  };
  for (const auto& c : cases) {
    ByteRange r;
    auto ok = r.Unmarshal(c.text);
    EXPECT_EQ(ErrorOf(ok), c.error) << c.text;
    if (ok) {
      EXPECT_EQ(r, c.want) << c.text;
      // Accepted rows must be spelled exactly as Marshal writes them, since the output is compared
      // with the input itself.
      EXPECT_EQ(r.Marshal(), c.text);
    }
  }
}

TEST(Duration, Read) {
  struct Case {
    std::string_view text;
    std::string error;
    int64_t want = 0;
  };
  // Expected values are whole nanoseconds: "0.0000000019" is 1.9 ns and gives 1. The 64-bit limit
  // lies near 9223372036.85 s, so 9223372036 fits and 9223372037 does not. Spelled-out infinities
  // are syntax errors, whereas 1e400 is well formed and fails on range.
  const Case cases[] = {
      {"2", "", 2000000000},
      {"0.2", "", 200000000},
      {"4.00000", "", 4000000000},
      {"+1.5", "", 1500000000},
      {"-1.5", "", -1500000000},
      {"1.5e-1", "", 150000000},
      {"1E2", "", 100000000000},
      {".5", "", 500000000},
      {"5.", "", 5000000000},
      {"0.0000000019", "", 1},  // truncated toward zero
      {"-0.0000000019", "", -1},
      {"1e-400", "", 0},  // too small for a double
      {"9223372036", "", 9223372036000000000},
      {"-9223372036.854775808", "", INT64_MIN},
      // Nanoseconds that do not fit 64 bits, and what is not a decimal number.
      {"9223372037", "parsing \"9223372037\": value out of range"},
      {"1e10", "parsing \"1e10\": value out of range"},
      {"1e400", "parsing \"1e400\": value out of range"},
      {"inf", "parsing \"inf\": invalid syntax"},
      {"+Inf", "parsing \"+Inf\": invalid syntax"},
      {"NaN", "parsing \"NaN\": invalid syntax"},
      {"0x1p3", "parsing \"0x1p3\": invalid syntax"},
      {"", "parsing \"\": invalid syntax"},
      {".", "parsing \".\": invalid syntax"},
      {"1e", "parsing \"1e\": invalid syntax"},
      {"+-1", "parsing \"+-1\": invalid syntax"},
      {" 1", "parsing \" 1\": invalid syntax"},
      {"1,5", "parsing \"1,5\": invalid syntax"},
  };
  for (const auto& c : cases) {
    Duration d;
    auto ok = d.Unmarshal(c.text);
    EXPECT_EQ(ErrorOf(ok), c.error) << c.text;
    if (ok) {
      EXPECT_EQ(d.Value.count(), c.want) << c.text;
    }
  }
}

TEST(Duration, WriteFiveDecimals) {
  struct Case {
    int64_t ns;
    std::string_view want;
  };
  // One unit of the fifth decimal is 10000 ns, so halves fall on 5000. 1999995000 is exactly
  // halfway and carries up to 2.00000, one nanosecond less stays at 1.99999, and 4999 rounds to
  // zero. The magnitude of INT64_MIN does not fit a signed 64-bit integer, so that row guards
  // against plain negation.
  const Case cases[] = {
      {2000000000, "2.00000"},     {200000000, "0.20000"},  {33333333, "0.03333"},
      {1999995000, "2.00000"},     {1999994999, "1.99999"}, {-500000000, "-0.50000"},
      {4999, "0.00000"},           {0, "0.00000"},          {INT64_MAX, "9223372036.85478"},
      {INT64_MIN, "-9223372036.85478"},
  };
  for (const auto& c : cases) EXPECT_EQ(MarshalSeconds(nanoseconds(c.ns)), c.want) << c.ns;
}

// The limit is 2^31-1 although the result type is 64 bits wide. Unlike durations, integers refuse
// a leading plus sign.
TEST(Integer, Limits) {
  EXPECT_EQ(*ParseInteger("2147483647"), 2147483647);
  EXPECT_EQ(*ParseInteger("0"), 0);
  EXPECT_EQ(ErrorOf(ParseInteger("2147483648")), "parsing \"2147483648\": value out of range");
  EXPECT_EQ(ErrorOf(ParseInteger("+1")), "parsing \"+1\": invalid syntax");
  EXPECT_EQ(ErrorOf(ParseInteger("1.0")), "parsing \"1.0\": invalid syntax");
  EXPECT_EQ(ErrorOf(ParseInteger("")), "parsing \"\": invalid syntax");
}

}  // namespace
}  // namespace sundrel::playlist::primitives
