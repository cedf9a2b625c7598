// UTF-8 decoding and Go-style quoting of texts that may hold invalid bytes.
//
//   auto [r, n] = common::DecodeRune(s);   // RuneError and 1 for a bad byte
//   common::AppendQuoted(out, "tab\there"); // "\"tab\\there\""
//
// Overlong forms, surrogates and values above U+10FFFF are invalid, as in
// RFC 3629.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace common {

inline constexpr char32_t RuneError = 0xFFFD;

// The character at the start of s and its length in bytes; an invalid or cut
// sequence gives RuneError and length 1, an empty s RuneError and length 0.
[[nodiscard]] std::pair<char32_t, size_t> DecodeRune(std::string_view s);

// Appends the UTF-8 form of r (RuneError for a value that is no character).
void AppendRune(std::string& out, char32_t r);

// Whether r is printable: not a control, a space other than U+0020, a format
// character, a line or paragraph separator, private use, a noncharacter or in
// the unassigned planes 4 to 13 (characters not yet assigned inside the other
// planes count as printable).
[[nodiscard]] bool IsPrint(char32_t r);

// Appends s in double quotes with Go's escapes: \" \\ \a \b \f \n \r \t \v,
// \xNN for other control bytes and invalid bytes, \uNNNN and \UNNNNNNNN for
// characters that are not printable; printable characters as they are.
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace common
