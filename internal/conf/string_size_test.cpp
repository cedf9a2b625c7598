/*
 * Checks that sizes are read, written and read back without loss, first with fixed tables, then
 * with generated values, and last through the JSON and environment entry points. The tables hold
 * the limits of the 64-bit range and the refused spellings, while the generated values cover the
 * path from String back to Parse.
 */
#include "internal/conf/string_size.hpp"

#include <gtest/gtest.h>

#include <random>

#include "internal/conf/jsonwrapper/jsonwrapper.hpp"
#include "internal/conf/test_util.hpp"

namespace velm::conf {
namespace {

using testing::ErrorOf;

// The copy in the implementation sits in an unnamed namespace and cannot be reached from here, so
// a change of wording must be made in both places.
constexpr const char* kInvalid =
    "byte quantity must be a positive integer with a unit of measurement like M, MB, MiB, G, GiB, or GB";

TEST(StringSize, Read) {
  const std::pair<const char*, uint64_t> ok[] = {
      {"50M", 52'428'800},     {"50MB", 52'428'800},  {"50MiB", 52'428'800}, {"50mib", 52'428'800},
      {" 50m ", 52'428'800},   {"1.5g", 1'610'612'736}, {"1.5K", 1'536},     {"0.1K", 102},
      {"1000B", 1'000},        {"0B", 0},             {"1E", uint64_t{1} << 60}, {"15E", uint64_t{15} << 60},
      {"+2k", 2'048},          {"2.0M", 2'097'152},   {".5K", 512},
      {"18446744073709551615B", UINT64_MAX},
      {"9007199254740993B", 9'007'199'254'740'993},  // beyond double precision, read exactly
  };
  for (const auto& [text, bytes] : ok) {
    auto s = StringSize::Parse(text);
    ASSERT_TRUE(s) << text << ": " << s.error().Message();
    EXPECT_EQ(uint64_t{*s}, bytes) << text;
  }
  // "16E" and the number one above UINT64_MAX overflow; "1e3K" fails because everything from the
  // first letter on is taken as the unit.
  const char* bad[] = {"50", "50 M", "50X", "M", "-1M", "1.5.5M", "16E", "18446744073709551616B", "1e3K", "", ".K",
                       "0x10M", "5MBB"};
  for (const char* text : bad) EXPECT_EQ(ErrorOf(StringSize::Parse(text)), kInvalid) << text;
}

TEST(StringSize, Write) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0B"},
      {52'428'800, "50M"},
      {1'536, "1.5K"},
      {1'000, "1000B"},
      {1'024, "1K"},
      {1'100'000, "1100000B"},  // not a whole or half number of any unit: plain bytes, never "1M"
      {1'049'088, "1024.5K"},
      {uint64_t{3} << 59, "1.5E"},
      {UINT64_MAX, "18446744073709551615B"},
  };
  // 1,049,088 is 1 MiB plus 512 bytes: no half of M, but 1024.5 times K.
  for (const auto& [bytes, text] : cases) EXPECT_EQ(StringSize(bytes).String(), text) << bytes;
}

TEST(StringSize, EveryValueReadsBackAsItself) {
  // The fixed seed yields the same values on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  std::vector<uint64_t> values = {1, 1023, 1025, 1'100'000, 52'428'801, UINT64_MAX, UINT64_MAX - 1, uint64_t{1} << 63};
  for (int i = 0; i < 2000; ++i) {
    const uint64_t v = rng();
    values.push_back(v);
    // Unshifted values are mostly above 2^60; the shift also brings in small ones. The remainder
    // keeps it below 64, as a shift by 64 is undefined.
    values.push_back(v >> (i % 64));
    values.push_back((v >> (i % 64)) << (i % 64));  // whole multiples of powers of two
  }
  for (const uint64_t v : values) {
    auto back = StringSize::Parse(StringSize(v).String());
    ASSERT_TRUE(back) << v;
    EXPECT_EQ(uint64_t{*back}, v) << StringSize(v).String();
  }
}

TEST(StringSize, JSONAndEnvironment) {
  StringSize s;
  ASSERT_TRUE(jsonwrapper::Decode("\"1.5K\"", s));
  EXPECT_EQ(uint64_t{s}, 1536u);
  EXPECT_EQ(jsonwrapper::Marshal(s), "\"1.5K\"");
  // A bare JSON number is refused, even though it could be a byte count.
  EXPECT_EQ(ErrorOf(jsonwrapper::Decode("1024", s)), "json: cannot unmarshal number 1024 into value of type string");
  ASSERT_TRUE(s.UnmarshalEnv("RTSP_HLSSEGMENTMAXSIZE", "2M"));
  EXPECT_EQ(uint64_t{s}, 2u << 20);
}

}  // namespace
}  // namespace velm::conf
