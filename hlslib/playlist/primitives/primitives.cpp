/*
 * Shared building blocks of the playlist readers: line splitting, attribute lists, byte ranges,
 * durations and strict number parsing. Both integer parsers go through ParseDecimal with different
 * limits, and durations go through ParseFloat, which checks the grammar itself before
 * std::from_chars converts. Lines and attribute values are cut as views from the caller's text, so
 * that text must stay alive while they are in use.
 */
#include "hlslib/playlist/primitives/primitives.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "common/format.hpp"

namespace sundrel::playlist::primitives {
namespace {

common::Error SyntaxError(std::string_view text) { return common::Error(common::Sprintf("parsing %q: invalid syntax", text)); }
common::Error RangeError(std::string_view text) {
  return common::Error(common::Sprintf("parsing %q: value out of range", text));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Accepts digits only, with no sign or spaces. After an overflow the scan continues, so a later
// stray character is still reported as a syntax error rather than a range error.
common::Result<uint64_t> ParseDecimal(std::string_view text, uint64_t max) {
  if (text.empty()) return common::Fail(SyntaxError(text));
  uint64_t v = 0;
  bool overflow = false;
  for (char c : text) {
    if (!IsDigit(c)) return common::Fail(SyntaxError(text));
    const auto d = static_cast<uint64_t>(c - '0');
    // Tests for overflow without causing it. With max 2147483647 and v 214748364, digit 7 gives a
    // bound of 214748364 and passes, while digit 8 gives 214748363 and overflows.
    if (overflow || v > (max - d) / 10) {
      overflow = true;
    } else {
      v = v * 10 + d;
    }
  }
  if (overflow) return common::Fail(RangeError(text));
  return v;
}

// Whether a syntactically valid decimal number that did not fit a double is
// too large (rather than too small): its first significant digit stands
// before the decimal point once the exponent is applied.
bool TooLarge(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  int64_t magnitude = 0;  // position of the first significant digit, 1 = units
  bool seen_point = false;
  bool found = false;
  int64_t int_digits = 0;
  int64_t leading_frac_zeros = 0;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.') {
      seen_point = true;
      continue;
    }
    if (!found && text[i] == '0') {
      if (seen_point) ++leading_frac_zeros;
      continue;
    }
    if (!found) found = true;
    if (!seen_point) ++int_digits;
  }
  // All digits are zero, so the value cannot be too large.
  if (!found) return false;
  // 123.4 gives 3, 0.5 gives 0 and 0.0012 gives -2.
  magnitude = int_digits > 0 ? int_digits : -leading_frac_zeros;
  int64_t exp = 0;
  if (i < text.size()) {
    ++i;
    bool neg = false;
    // Reading text[i] is in range because ValidFloat has already required a digit after the
    // exponent mark and its sign.
    if (text[i] == '+' || text[i] == '-') neg = text[i++] == '-';
    for (; i < text.size(); ++i) {
      // Further digits are dropped once the exponent reaches 100000000, which keeps exp from
      // overflowing on long input.
      if (exp < 100000000) exp = exp * 10 + (text[i] - '0');
    }
    if (neg) exp = -exp;
  }
  // 1e400 gives 1 + 400, too large; 1e-400 gives 1 - 400, too small.
  return magnitude + exp > 0;
}

// [+-]? (digits ("." digits*)? | "." digits) ([eE] [+-]? digits)?
bool ValidFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  }
  // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." does
  // not. NaN and inf fail here too.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

}  // namespace

std::pair<std::string_view, std::string_view> ReadLine(std::string_view text) {
  const size_t lf = text.find('\n');
  // A last line without a line feed is returned whole, with an empty remainder.
  if (lf == std::string_view::npos) return {text, {}};
  std::string_view line = text.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return {line, text.substr(lf + 1)};
}

common::Result<std::string_view> SkipHeader(std::string_view text) {
  auto [line, rest] = ReadLine(text);
  // The match is exact once ReadLine has cut the line ending; a trailing space makes it fail.
  if (line != "#EXTM3U") return common::Fail("M3U8 header is missing");
  return rest;
}

common::Status Attributes::Unmarshal(std::string_view text) {
  values_.clear();
  while (!text.empty()) {
    const size_t eq = text.find('=');
    if (eq == std::string_view::npos) return common::Fail("key not found");
    std::string_view key = text.substr(0, eq);
    // Only leading spaces are dropped, so "A=1, B=2" yields the key "B".
    const size_t first = key.find_first_not_of(' ');
    key = first == std::string_view::npos ? std::string_view() : key.substr(first);
    text.remove_prefix(eq + 1);

    std::string_view value;
    if (!text.empty() && text.front() == '"') {
      // Commas inside quotes belong to the value. The quotes themselves are cut off, so Find does
      // not show whether a value was quoted.
      const size_t end = text.find('"', 1);
      if (end == std::string_view::npos) return common::Fail("value end delimiter not found");
      value = text.substr(1, end - 1);
      text.remove_prefix(end + 1);
      if (!text.empty()) {
        if (text.front() != ',') return common::Fail("delimiter not found");
        text.remove_prefix(1);
      }
    } else {
      const size_t end = text.find(',');
      if (end == std::string_view::npos) {
        value = text;
        text = {};
      } else {
        value = text.substr(0, end);
        text.remove_prefix(end + 1);
      }
    }
    // For a repeated key the last value wins.
    values_.insert_or_assign(key, value);
  }
  return common::Ok();
}

std::optional<std::string_view> Attributes::Find(std::string_view name) const {
  const auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

common::Status ByteRange::Unmarshal(std::string_view text) {
  const size_t at = text.find('@');
  // Without '@' the whole text is the length. "100@20" gives length 100 and start 20; "@20" fails
  // on the empty length.
  auto length = ParseUint64(text.substr(0, at));
  if (!length) return common::Fail(length.error());
  Length = *length;
  // Clears a start left from an earlier read, since "100" alone sets none.
  Start.reset();
  if (at != std::string_view::npos) {
    auto start = ParseUint64(text.substr(at + 1));
    if (!start) return common::Fail(start.error());
    Start = *start;
  }
  return common::Ok();
}

std::string ByteRange::Marshal() const {
  std::string out = std::to_string(Length);
  if (Start) {
    out += '@';
    out += std::to_string(*Start);
  }
  return out;
}

common::Status Duration::Unmarshal(std::string_view text) {
  auto seconds = ParseFloat(text);
  if (!seconds) return common::Fail(seconds.error());
  const double ns = *seconds * 1e9;
  // Both bounds are exact powers of two as doubles: -2^63 fits, 2^63 does not.
  if (!(ns >= -9223372036854775808.0 && ns < 9223372036854775808.0)) return common::Fail(RangeError(text));
  // Drops any fraction of a nanosecond. The range check has to come first, because converting a
  // double that does not fit is undefined.
  Value = std::chrono::nanoseconds(static_cast<int64_t>(ns));
  return common::Ok();
}

std::string MarshalSeconds(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  const bool negative = n < 0;
  // Negating as unsigned also works for the smallest int64_t, whose positive counterpart does not
  // fit the signed type.
  const uint64_t magnitude = negative ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  // For example, 15000 ns becomes 20000 / 10000 = 2 units, written as 0.00002.
  const uint64_t units = (magnitude + 5000) / 10000;  // 10 µs units, halves away from zero
  // Returning early keeps the sign off values that round to zero: -4000 ns is not written as
  // "-0.00000".
  if (units == 0) return "0.00000";
  return common::Sprintf("%s%d.%05d", negative ? "-" : "", units / 100000, units % 100000);
}

// The limit is that of a 32-bit integer although the result type is wider: 2147483648 is out of
// range.
common::Result<int64_t> ParseInteger(std::string_view text) {
  auto v = ParseDecimal(text, std::numeric_limits<int32_t>::max());
  if (!v) return common::Fail(v.error());
  return static_cast<int64_t>(*v);
}

common::Result<uint64_t> ParseUint64(std::string_view text) { return ParseDecimal(text, UINT64_MAX); }

common::Result<double> ParseFloat(std::string_view text) {
  if (!ValidFloat(text)) return common::Fail(SyntaxError(text));
  std::string_view digits = text;
  // std::from_chars does not accept a leading plus sign. ValidFloat has ruled out empty text, so
  // front() is valid.
  if (digits.front() == '+') digits.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // This code covers both overflow and underflow, and TooLarge tells them apart. A value too small
  // for a double becomes zero with its sign kept.
  if (ec == std::errc::result_out_of_range) {
    if (TooLarge(text)) return common::Fail(RangeError(text));
    return text.front() == '-' ? -0.0 : 0.0;
  }
  if (ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(v)) {
    return common::Fail(SyntaxError(text));
  }
  return v;
}

}  // namespace sundrel::playlist::primitives
