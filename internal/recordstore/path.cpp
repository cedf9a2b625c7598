#include "internal/recordstore/path.hpp"

#include <re2/re2.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/recordstore/replace_all.hpp"

namespace velm::recordstore {

namespace {

// The tokens in replacement order, with the expression that reads each.
struct Token {
  std::string_view text;
  std::string_view group;
};
constexpr std::array<Token, 10> tokens{{
    {"%path", "(.*?)"},
    {"%Y", "([0-9]{4})"},
    {"%m", "([0-9]{2})"},
    {"%d", "([0-9]{2})"},
    {"%H", "([0-9]{2})"},
    {"%M", "([0-9]{2})"},
    {"%S", "([0-9]{2})"},
    {"%f", "([0-9]{6})"},
    {"%z", "(Z|\\+[0-9]{4}|-[0-9]{4})"},
    {"%s", "([0-9]{10})"},
}};

using detail::replaceAll;

// The decimal text of v with "0" in front up to `width`.
std::string leadingZeros(int64_t v, size_t width) {
  std::string s = std::to_string(v);
  if (s.size() < width) s.insert(0, width - s.size(), '0');
  return s;
}

std::string timeLocationEncode(int32_t offset) {
  if (offset == 0) return "Z";
  std::string out = offset < 0 ? "-" : "+";
  const int64_t abs = offset < 0 ? -int64_t{offset} : int64_t{offset};
  out += leadingZeros(abs / 3600, 2);
  out += leadingZeros((abs % 3600) / 60, 2);
  return out;
}

// "Z" is UTC; "+hhmm" and "-hhmm" a fixed offset.
int32_t timeLocationDecode(std::string_view v) {
  if (v == "Z" || v.size() != 5) return 0;
  const int32_t hours = (v[1] - '0') * 10 + (v[2] - '0');
  const int32_t minutes = (v[3] - '0') * 10 + (v[4] - '0');
  const int32_t off = hours * 3600 + minutes * 60;
  return v[0] == '-' ? -off : off;
}

int64_t toNumber(std::string_view digits) {
  int64_t v = 0;
  for (char c : digits) v = v * 10 + (c - '0');  // fixed widths: no overflow
  return v;
}

using SysNanos = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// Seconds since the epoch, and nanoseconds, as an instant; beyond what the
// clock holds (about the years 1678 to 2261), the nearest one it holds.
std::chrono::system_clock::time_point instant(int64_t seconds, int64_t nanos) {
  constexpr int64_t maxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (seconds > maxSeconds) return std::chrono::system_clock::time_point::max();
  if (seconds < -maxSeconds) return std::chrono::system_clock::time_point::min();
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      SysNanos(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

// Days since the epoch of a proleptic Gregorian date (month 1-12).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The calendar fields, normalised as a calendar does (month 13 is January
// of the next year, day 32 the first of the next month...), as seconds since
// the epoch of a clock at UTC.
int64_t civilSeconds(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second) {
  int64_t m0 = month - 1;
  year += m0 >= 0 ? m0 / 12 : -((11 - m0) / 12);
  m0 -= (m0 >= 0 ? m0 / 12 : -((11 - m0) / 12)) * 12;
  const int64_t days = daysFromCivil(year, m0 + 1, 1) + (day - 1);
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

}  // namespace

std::string Path::Encode(std::string_view pattern) const {
  const common::LocalTime::Civil c = Start.Fields();
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(Start.Time.time_since_epoch()).count();
  int64_t unix = since / 1'000'000'000;
  if (since % 1'000'000'000 < 0) --unix;  // toward the past, as the fields count

  std::string s(pattern);
  s = replaceAll(std::move(s), "%path", Path);
  s = replaceAll(std::move(s), "%Y", std::to_string(c.Year));
  s = replaceAll(std::move(s), "%m", leadingZeros(c.Month, 2));
  s = replaceAll(std::move(s), "%d", leadingZeros(c.Day, 2));
  s = replaceAll(std::move(s), "%H", leadingZeros(c.Hour, 2));
  s = replaceAll(std::move(s), "%M", leadingZeros(c.Minute, 2));
  s = replaceAll(std::move(s), "%S", leadingZeros(c.Second, 2));
  s = replaceAll(std::move(s), "%f", leadingZeros(c.Nanosecond / 1000, 6));
  s = replaceAll(std::move(s), "%z", timeLocationEncode(Start.Offset));
  s = replaceAll(std::move(s), "%s", std::to_string(unix));
  return s;
}

namespace {

// A pattern made into an expression, with the tokens of its groups in order.
struct compiledPattern {
  std::unique_ptr<const RE2> expr;
  std::vector<std::string_view> names;  // views of `tokens`
};

std::shared_ptr<const compiledPattern> compilePattern(std::string_view pattern) {
  auto out = std::make_shared<compiledPattern>();
  // 1. Escape what the expression syntax would read.
  std::string re;
  re.reserve(pattern.size() * 2);
  for (char ch : pattern) {
    if (std::string_view("\\.+*?^$()[]{}|").find(ch) != std::string_view::npos) re += '\\';
    re += ch;
  }
  // 2. Tokens become groups.
  for (const Token& t : tokens) re = replaceAll(std::move(re), t.text, t.group);
  // 3. The groups, named in the order their tokens stand in the pattern.
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') continue;
    for (const Token& t : tokens) {
      if (pattern.substr(i).starts_with(t.text)) {
        out->names.push_back(t.text);
        break;
      }
    }
  }
  RE2::Options options;
  options.set_log_errors(false);
  options.set_encoding(RE2::Options::EncodingLatin1);  // bytes, as file names are
  options.set_dot_nl(true);
  out->expr = std::make_unique<const RE2>(re, options);
  return out;
}

// Listing a folder decodes every file name with the same pattern: the
// expression is made once per pattern (a few patterns per server; the cache
// starts over past 64).
std::shared_ptr<const compiledPattern> compiledFor(std::string_view pattern) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const compiledPattern>, std::less<>> cache;
  {
    std::lock_guard lock(mu);
    if (const auto it = cache.find(pattern); it != cache.end()) return it->second;
  }
  auto made = compilePattern(pattern);
  std::lock_guard lock(mu);
  if (cache.size() >= 64) cache.clear();
  cache.emplace(std::string(pattern), made);
  return made;
}

}  // namespace

bool Path::Decode(std::string_view pattern, std::string_view fpath) {
  // 1-3. The pattern as an expression whose groups read the tokens.
  const auto compiled = compiledFor(pattern);
  const RE2& expr = *compiled->expr;
  const auto& names = compiled->names;

  // 4. The whole file path must match: a working file such as
  // "<segment>.mp4.compressing" is no segment.
  if (!expr.ok() || static_cast<size_t>(expr.NumberOfCapturingGroups()) != names.size()) return false;
  std::vector<std::string> values(names.size());
  std::vector<RE2::Arg> args(names.size());
  std::vector<const RE2::Arg*> arg_ptrs(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    args[i] = RE2::Arg(&values[i]);
    arg_ptrs[i] = &args[i];
  }
  if (!RE2::FullMatchN(re2::StringPiece(fpath.data(), fpath.size()), expr, arg_ptrs.data(),
                       static_cast<int>(arg_ptrs.size()))) {
    return false;
  }

  // 5. The later group of a token decides.
  std::map<std::string_view, std::string> fields;
  for (size_t i = 0; i < names.size(); ++i) fields[names[i]] = values[i];
  auto number = [&](std::string_view token, int64_t fallback) {
    auto it = fields.find(token);
    return it == fields.end() ? fallback : toNumber(it->second);
  };

  // 6. and 7.
  const int64_t year = number("%Y", 0);
  const int64_t month = number("%m", 1);
  const int64_t day = number("%d", 1);
  const int64_t hour = number("%H", 0);
  const int64_t minute = number("%M", 0);
  const int64_t second = number("%S", 0);
  const int64_t micros = number("%f", 0);
  const int64_t unix = number("%s", -1);

  if (unix > 0) {
    Start = common::LocalTime::In(instant(unix, micros * 1000));
  } else {
    const int64_t wall = civilSeconds(year, month, day, hour, minute, second);
    if (auto z = fields.find("%z"); z != fields.end()) {
      const int32_t offset = timeLocationDecode(z->second);
      Start.Time = instant(wall - offset, micros * 1000);
      Start.Offset = offset;
    } else {
      // The local zone: the offset in force at that wall-clock time (the
      // one found first when the time is ambiguous or skipped).
      const int32_t guess = common::LocalTime::In(instant(wall, 0)).Offset;
      int32_t offset = common::LocalTime::In(instant(wall - guess, 0)).Offset;
      if (offset != guess) offset = common::LocalTime::In(instant(wall - offset, 0)).Offset;
      Start = common::LocalTime::In(instant(wall - offset, micros * 1000));
    }
  }

  // 8.
  if (auto p = fields.find("%path"); p != fields.end()) Path = p->second;
  return true;
}

std::string CommonPath(std::string_view pattern) {
  std::string common;
  std::string_view remaining = pattern;
  while (true) {
    const size_t i = remaining.find_first_of("/\\");
    if (i == std::string_view::npos) break;
    const std::string_view component = remaining.substr(0, i + 1);
    if (component.find('%') != std::string_view::npos) break;
    common += component;
    remaining.remove_prefix(i + 1);
  }
  if (!common.empty()) common.pop_back();
  return common;
}

}  // namespace velm::recordstore
