/*
 * Checks DecodeRune against a table of valid and malformed byte strings, then AppendRune by
 * decoding what it wrote and by feeding it values that are no characters.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(DecodeRune, ValidAndInvalidSequences) {
  struct Case {
    std::string_view in;
    char32_t rune;
    size_t size;
  };
  const Case cases[] = {
      {"", RuneError, 0},
      {"a", U'a', 1},
      {"\xC3\xA9x", 0xE9, 2},
      {"\xE6\x97\xA5", 0x65E5, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xEF\xBF\xBD", RuneError, 3},  // U+FFFD itself is a character
      {"\xFF", RuneError, 1},          // never starts a sequence
      {"\x80", RuneError, 1},          // a lone continuation byte
      {"\xC3", RuneError, 1},          // cut
      {"\xE6\x97", RuneError, 1},      // cut
      {"\xC0\xAF", RuneError, 1},      // overlong '/'
      {"\xE0\x80\xAF", RuneError, 1},  // overlong '/'
      {"\xED\xA0\x80", RuneError, 1},  // surrogate U+D800
      {"\xF4\x90\x80\x80", RuneError, 1},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    const auto [r, n] = DecodeRune(c.in);
    // Prints the input with the failure, since the table's rows have no names.
    EXPECT_EQ(r, c.rune) << ::testing::PrintToString(c.in);
    EXPECT_EQ(n, c.size) << ::testing::PrintToString(c.in);
  }
}

TEST(AppendRune, RoundTripsAndReplacesNonCharacters) {
  // Covers each encoded length from one to four bytes, plus the highest valid value.
  for (char32_t r : {U'a', char32_t{0xE9}, char32_t{0x65E5}, char32_t{0x1F600}, char32_t{0x10FFFF}}) {
    std::string s;
    AppendRune(s, r);
    // Comparing with s.size() also proves that no stray bytes follow the character.
    EXPECT_EQ(DecodeRune(s), std::make_pair(r, s.size()));
  }
  std::string s;
  AppendRune(s, 0xD800);
  // The first value past the range; like the surrogate, it becomes EF BF BD.
  AppendRune(s, 0x110000);
  EXPECT_EQ(s, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace common
