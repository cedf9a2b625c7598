/*
 * Reads the process environment into a sorted table and turns the text of single values into
 * numbers and lists. The integer readers share one digit loop, which reports bad syntax and
 * overflow separately, and then apply their own range for the requested width.
 */
#include "internal/conf/env/env.hpp"

#include <charconv>
#include <limits>
#include <utility>

#include "platform/environment.hpp"

namespace velm::conf::env {

Table ReadEnvironment() {
  Table env;
  for (auto& [name, value] : platform::Environment()) env.insert_or_assign(std::move(name), std::move(value));
  return env;
}

namespace {

common::Error SyntaxError(std::string_view fn, std::string_view s) {
  return common::Error(common::Sprintf("strconv.%s: parsing %q: invalid syntax", fn, s));
}

common::Error RangeError(std::string_view fn, std::string_view s) {
  return common::Error(common::Sprintf("strconv.%s: parsing %q: value out of range", fn, s));
}

// Decimal digits only, with overflow detection at 64 bits.
bool ParseDigits(std::string_view s, uint64_t& out, bool& overflow) {
  if (s.empty()) return false;
  out = 0;
  overflow = false;
  // The loop goes on after an overflow, so a bad character further along still makes it a syntax
  // error. The wrapped value in out is then meaningless, and callers look at the flag first.
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<uint64_t>(c - '0');
    if (out > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
    out = out * 10 + d;
  }
  return true;
}

}  // namespace

common::Result<int64_t> ParseInt(std::string_view s, int bits) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t v = 0;
  bool overflow = false;
  if (!ParseDigits(digits, v, overflow)) return common::Fail(SyntaxError("ParseInt", s));
  // With 32 bits the limit is 2147483648: "-2147483648" passes and "2147483648" is out of range.
  // bits must be from 1 to 64.
  const uint64_t limit = uint64_t{1} << (bits - 1);
  if (overflow || (!negative && v >= limit) || (negative && v > limit)) return common::Fail(RangeError("ParseInt", s));
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

common::Result<uint64_t> ParseUint(std::string_view s, int bits) {
  uint64_t v = 0;
  bool overflow = false;
  if (!ParseDigits(s, v, overflow)) return common::Fail(SyntaxError("ParseUint", s));
  // Shifting a 64-bit value by 64 is undefined, so full width relies on the overflow flag alone.
  if (overflow || (bits < 64 && v >= (uint64_t{1} << bits))) return common::Fail(RangeError("ParseUint", s));
  return v;
}

common::Result<double> ParseFloat(std::string_view s) {
  std::string_view t = s;
  // std::from_chars takes no leading plus, so it is removed here; the minus check keeps "+-1" from
  // passing as -1.
  if (!t.empty() && t[0] == '+') {
    t.remove_prefix(1);
    if (!t.empty() && t[0] == '-') return common::Fail(SyntaxError("ParseFloat", s));
  }
  if (t.empty()) return common::Fail(SyntaxError("ParseFloat", s));
  double v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec == std::errc::result_out_of_range) return common::Fail(RangeError("ParseFloat", s));
  if (ec != std::errc() || end != t.data() + t.size()) return common::Fail(SyntaxError("ParseFloat", s));
  return v;
}

std::vector<std::string> Split(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  while (true) {
    const size_t comma = s.find(',', start);
    // After the last comma the length is huge and substr cuts it at the end. "a,,b" gives three
    // elements, the middle one empty.
    out.emplace_back(s.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

namespace detail {

bool HasPrefix(const Table& env, std::string_view prefix) {
  // In sorted order the names with this prefix stand together, starting at the first name not less
  // than it, so one lookup decides.
  const auto it = env.lower_bound(prefix);
  return it != env.end() && std::string_view(it->first).starts_with(prefix);
}

}  // namespace detail
}  // namespace velm::conf::env
