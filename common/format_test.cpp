/*
 * Compares Sprintf and Quote output with literal strings: a table covers well-formed calls, and
 * separate checks cover calls whose arguments don't fit the format. Such mistakes are expected to
 * show up inside the returned text, not as an exception or a failed call.
 */
#include "common/format.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace common {
namespace {

// Has no base class or stream operator, so a member String() alone must be enough for %v and %s.
struct Stringer {
  std::string String() const { return "stringer"; }
};

enum class Color : uint8_t { Red = 1, Blue = 2 };
// The free-function counterpart of Stringer: %v prints Red through it as "red", while %d bypasses
// it and prints Blue's number, 2.
std::string String(Color c) { return c == Color::Red ? "red" : "blue"; }

TEST(Sprintf, VerbsFlagsAndKinds) {
  using namespace std::chrono_literals;
  const std::vector<uint8_t> bytes = {0x01, 0xab, 0xff};
  struct Case {
    std::string got;
    std::string want;
  };
  // Two rules are easy to miss in these rows. Exact ties round to even, so 2.5 under %.0f gives 2
  // and 0.25 under %.1f gives 0.2. %v changes to an exponent for large and small floats: 0.0001
  // stays as it is, but 0.00001 becomes 1e-05.
  const Case cases[] = {
      {Sprintf("%d %v %s", 42, -7, "str"), "42 -7 str"},
      {Sprintf("%x %X %#x %o %b", 255, 255, 255, 8, 5), "ff FF 0xff 10 101"},
      {Sprintf("%02d|%5d|%-5d|%+d|%05d", 7, 42, 42, 3, -42), "07|   42|42   |+3|-0042"},
      {Sprintf("%.2x %02x %08X", 5, 0xa, 0xbeef), "05 0a 0000BEEF"},
      {Sprintf("%v %t", true, false), "true false"},
      {Sprintf("%v %v %v %v", 29.97, 30.0, 1e6, 0.0001), "29.97 30 1e+06 0.0001"},
      {Sprintf("%v %v", 1234567.0, 0.00001), "1.234567e+06 1e-05"},
      {Sprintf("%f %.0f %.1f %.3f", 1.5, 2.5, 0.25, 1.0), "1.500000 2 0.2 1.000"},
      {Sprintf("%q", "a\"b\n\x01"), R"("a\"b\n\x01")"},
      {Sprintf("%q %c %c", 'x', 'y', 0x263A), "'x' y \xE2\x98\xBA"},
      {Sprintf("%x %X % x", bytes, bytes, bytes), "01abff 01ABFF 01 ab ff"},
      {Sprintf("%v", bytes), "[1 171 255]"},
      {Sprintf("%x", std::string("AB")), "4142"},
      {Sprintf("%5s|%-5s|%.2s", "ab", "ab", "abcdef"), "   ab|ab   |ab"},
      {Sprintf("%v %s", Stringer{}, Stringer{}), "stringer stringer"},
      {Sprintf("%v %d", Color::Red, Color::Blue), "red 2"},
      {Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {Sprintf("%v %v %v %v", 1500ms, 0ns, 2min, 1500ns), "1.5s 0s 2m0s 1.5\xC2\xB5s"},
      {Sprintf("%v %v", 90min, 20ms), "1h30m0s 20ms"},
      {Sprintf("%T %T %T %T", 1, "s", 2.0, uint8_t{1}), "int string float64 uint8"},
      {Sprintf("%v", Error("boom")), "boom"},
      {Sprintf("100%%"), "100%"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, NeverReadsMissingArgumentsAndReportsMistakes) {
  EXPECT_EQ(Sprintf("%d and %s", 1), "1 and %!s(MISSING)");
  // A verb that doesn't fit reports itself with the argument's type and value, so the text is not
  // lost.
  EXPECT_EQ(Sprintf("%d", "text"), "%!d(string=text)");
  EXPECT_EQ(Sprintf("%s", 5), "%!s(int=5)");
  EXPECT_EQ(Sprintf("x", 1, "a"), "x%!(EXTRA int=1, string=a)");
  EXPECT_EQ(Sprintf("end %"), "end %!(NOVERB)");
  EXPECT_EQ(Sprintf("%w", Error("e")), "%!w(error=e)");  // %w belongs to Errorf
  const char* null_string = nullptr;
  EXPECT_EQ(Sprintf("%s", null_string), "<nil>");
}

TEST(Quote, EscapesControlAndInvalidBytesButKeepsUTF8) {
  EXPECT_EQ(Quote("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  // 0xFF can't occur in valid UTF-8 and is escaped as hex, whereas C3 A9 above is one valid
  // character and stays.
  EXPECT_EQ(Quote("\xFF\t"), R"("\xff\t")");
  // As Go's %q: characters that are not printable are escaped.
  EXPECT_EQ(Sprintf("%q", "a\xE2\x80\x8B" "b"), R"("a\u200bb")");
}

}  // namespace
}  // namespace common
