// UTF-8 text helpers of the configuration checks: character counts, white
// space, case mapping and caseless comparison, over texts that may hold
// invalid bytes (each such byte counts as one U+FFFD character).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/utf8.hpp"

namespace velm::conf::unicode {

// The UTF-8 primitives are the shared ones: DecodeRune (RuneError and length
// 1 for an invalid byte), AppendRune and RuneError.
using common::AppendRune;
using common::DecodeRune;
using common::RuneError;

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

// Upper-case and lower-case mapping, character by character.
[[nodiscard]] std::string ToUpper(std::string_view s);
[[nodiscard]] std::string ToLower(std::string_view s);

// Equality without regard to case (simple case folding, character by
// character).
[[nodiscard]] bool EqualFold(std::string_view a, std::string_view b);

}  // namespace velm::conf::unicode
