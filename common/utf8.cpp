/*
 * Decodes, encodes and quotes UTF-8, turning bad input into RuneError or an escape instead of
 * reporting an error. AppendQuoted walks its input from the front: it handles ASCII bytes itself
 * and passes the rest to DecodeRune, whose length says how far to advance. IsPrint then decides
 * between copying a character and escaping it. Nothing is kept between calls, and output is
 * appended to what the caller's string already holds.
 */
#include "common/utf8.hpp"

#include <cstdint>

namespace common {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHexEscape(std::string& out, char kind, uint32_t v, int digits) {
  out += '\\';
  out += kind;
  // Starts at the top digit so that leading zeros stay: 0xAD with 4 digits takes shifts 12, 8, 4,
  // 0 and gives 00ad.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  if (s.empty()) return {RuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t len = 0;
  char32_t r = 0;
  char32_t min = 0;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms. For C3 A9, r starts
  // as 0x03 and becomes 0x03 << 6 | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {RuneError, 1};
  }
  // Must come before the loop, which indexes up to len - 1.
  if (s.size() < len) return {RuneError, 1};
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {RuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  // Needs the whole value: E0 80 AF has well-formed bytes but gives 0x2F, below the 0x800 minimum
  // for three bytes.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {RuneError, 1};
  return {r, len};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = RuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsPrint(char32_t r) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kNotPrintable[] = {
      {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
      {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
      {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
      {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},
      {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0x40000, 0xE00FF}, {0xE01F0, 0x10FFFF},
  };
  // The mask drops the plane and the lowest bit, so 0x1FFFE and 0x1FFFF both match.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  for (const auto& range : kNotPrintable) {
    if (r >= range.lo && r <= range.hi) return false;
  }
  return true;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            AppendHexEscape(out, 'x', c, 2);
          } else {
            out += static_cast<char>(c);
          }
      }
      s.remove_prefix(1);
      continue;
    }
    const auto [r, n] = DecodeRune(s);
    // ASCII was handled above, so length 1 can only mean an invalid byte. Testing r instead would
    // also escape a genuine U+FFFD, which has length 3.
    if (n == 1) {
      AppendHexEscape(out, 'x', c, 2);  // an invalid byte
    } else if (IsPrint(r)) {
      out.append(s.substr(0, n));
    } else if (r < 0x10000) {
      AppendHexEscape(out, 'u', r, 4);
    } else {
      AppendHexEscape(out, 'U', r, 8);
    }
    s.remove_prefix(n);
  }
  out += '"';
}

}  // namespace common
