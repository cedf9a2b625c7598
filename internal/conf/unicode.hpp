// UTF-8 text helpers of the configuration checks: character counts, white
// space, case mapping and caseless comparison, over texts that may hold
// invalid bytes (each such byte counts as one U+FFFD character).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velm::conf::unicode {

inline constexpr char32_t RuneError = 0xFFFD;

// The character at the start of s and its length in bytes; an invalid or
// cut sequence gives RuneError and length 1. s must not be empty.
[[nodiscard]] std::pair<char32_t, size_t> DecodeRune(std::string_view s);

// Appends the UTF-8 form of r (RuneError for a value that is no character).
void AppendRune(std::string& out, char32_t r);

// Number of characters.
[[nodiscard]] size_t RuneCount(std::string_view s);

// Unicode white space: tab, line feed, vertical tab, form feed, carriage
// return, blank, U+0085, U+00A0 and the space separators of the Z category.
[[nodiscard]] bool IsSpace(char32_t r);

// The words of s between runs of white space.
[[nodiscard]] std::vector<std::string_view> Fields(std::string_view s);
// The words of s joined by single blanks.
[[nodiscard]] std::string CollapseSpaces(std::string_view s);
// s without leading and trailing white space.
[[nodiscard]] std::string_view TrimSpace(std::string_view s);

// Upper-case mapping, character by character.
[[nodiscard]] std::string ToUpper(std::string_view s);

// Equality without regard to case (simple case folding, character by
// character).
[[nodiscard]] bool EqualFold(std::string_view a, std::string_view b);

}  // namespace velm::conf::unicode
