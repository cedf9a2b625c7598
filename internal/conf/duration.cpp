/*
 * Converts between configuration text and a signed 64-bit count of nanoseconds. Reading splits off
 * an optional whole-day prefix, gives the remainder to the standard reader and joins both parts as
 * sign and magnitude; writing takes the same steps backwards. JSON and environment input share
 * this one reader, and the object is assigned only after a successful parse, so a failed read
 * keeps its old value.
 */
#include "internal/conf/duration.hpp"

#include <limits>

#include "common/format.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"
#include "internal/conf/text_value.hpp"

namespace velm::conf {
namespace {

constexpr uint64_t kDay = 86'400'000'000'000;
// The magnitude of the smallest int64_t, one more than the largest positive value. Magnitudes may
// reach it until the sign is applied.
constexpr uint64_t kLimit = uint64_t{1} << 63;

common::Error Invalid(std::string_view text) {
  return common::Error(common::Sprintf("time: invalid duration %q", text));
}

uint64_t UnitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return 0;
}

}  // namespace

// A sequence of decimal numbers, each with an optional fraction and a unit,
// with an optional sign in front ("1h30m", "-1.5s"); "0" needs no unit.
common::Result<int64_t> ParseStandardDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is gone, so "-0" is zero as well; the loop below would ask for a unit.
  if (s == "0") return 0;
  if (s.empty()) return common::Fail(Invalid(text));
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return common::Fail(Invalid(text));
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // With whole at most kLimit / 10, the product plus a digit still fits in 64 bits, so the
      // check after it sees the true value.
      if (whole > kLimit / 10) return common::Fail(Invalid(text));
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kLimit) return common::Fail(Invalid(text));
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t k = 0;
      bool overflow = false;
      for (; k < s.size() && s[k] >= '0' && s[k] <= '9'; ++k) {
        if (overflow) continue;
        // Digits too many for frac are consumed but dropped, and scale stops growing with them, so
        // the fraction is merely cut short. For "1.5s" frac is 5 and scale 10, which adds 5 * (1e9
        // / 10) = 500'000'000.
        if (frac > (std::numeric_limits<int64_t>::max() - 1) / 10) {
          overflow = true;
          continue;
        }
        frac = frac * 10 + static_cast<uint64_t>(s[k] - '0');
        scale *= 10;
      }
      post = k > 0;
      s.remove_prefix(k);
    }
    if (!pre && !post) return common::Fail(Invalid(text));
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return common::Fail(common::Sprintf("time: missing unit in duration %q", text));
    const std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    const uint64_t unit = UnitOf(unit_text);
    if (unit == 0) return common::Fail(common::Sprintf("time: unknown unit %q in duration %q", unit_text, text));
    // Dividing first avoids a wrapped product: kLimit / 1'000'000'000 is 9223372036, so
    // "9223372037s" stops here.
    if (whole > kLimit / unit) return common::Fail(Invalid(text));
    whole *= unit;
    if (frac > 0) {
      whole += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (whole > kLimit) return common::Fail(Invalid(text));
    }
    total += whole;
    if (total > kLimit) return common::Fail(Invalid(text));
  }
  if (negative) return static_cast<int64_t>(0 - total);
  if (total > kLimit - 1) return common::Fail(Invalid(text));
  return static_cast<int64_t>(total);
}

common::Result<Duration> Duration::Parse(std::string_view text) {
  if (text.empty()) return Duration{};
  // An optional prefix of whole days: "-?[0-9]+d".
  size_t i = (text[0] == '-') ? 1 : 0;
  const size_t digits_start = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  uint64_t days = 0;
  bool days_negative = false;
  std::string_view rest = text;
  if (i > digits_start && i < text.size() && text[i] == 'd') {
    for (size_t k = digits_start; k < i; ++k) {
      if (days > (kLimit / kDay) * 2) return common::Fail(Invalid(text));  // far beyond any duration
      days = days * 10 + static_cast<uint64_t>(text[k] - '0');
    }
    days_negative = digits_start == 1 && days != 0;
    rest = text.substr(i + 1);
  }
  int64_t value = 0;
  if (!rest.empty()) {
    auto r = ParseStandardDuration(rest);
    if (!r) return common::Fail(r.error());
    value = *r;
  }
  // value + days, negated when the days are negative; computed as sign and
  // magnitude so that the whole range is reachable and too many days fail
  // instead of wrapping around.
  if (days > 0 || days_negative) {
    // kLimit / kDay is 106751. One day more is let through because a negative remainder can bring
    // it back into range, as in "106752d-1h".
    if (days > kLimit / kDay + 1) return common::Fail(Invalid(text));
    const uint64_t day_ns = days * kDay;
    bool negative = value < 0;
    uint64_t magnitude = negative ? ~static_cast<uint64_t>(value) + 1 : static_cast<uint64_t>(value);
    // The days count as positive here. For "1d-2h" the magnitude is two hours and negative is set,
    // so the middle branch gives 24h - 2h = 22h, positive.
    if (!negative) {
      if (magnitude > UINT64_MAX - day_ns) return common::Fail(Invalid(text));
      magnitude += day_ns;
    } else if (day_ns >= magnitude) {
      magnitude = day_ns - magnitude;
      negative = false;
    } else {
      magnitude -= day_ns;
    }
    // Only now does a minus on the days apply, to the whole sum: "-1d2h" becomes -26h. A sum of
    // zero stays non-negative.
    if (days_negative) negative = !negative && magnitude != 0;
    if (magnitude > (negative ? kLimit : kLimit - 1)) return common::Fail(Invalid(text));
    value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  }
  return Duration(std::chrono::nanoseconds(value));
}

std::string Duration::String() const {
  const int64_t ns = d_.count();
  if (ns == 0) return "";
  const bool negative = ns < 0;
  // Complement plus one works for INT64_MIN too, where negating the signed value would overflow.
  const uint64_t abs = negative ? ~static_cast<uint64_t>(ns) + 1 : static_cast<uint64_t>(ns);
  std::string out = negative ? "-" : "";
  const uint64_t days = abs / kDay;
  const uint64_t rest = abs % kDay;
  if (days > 0) out += std::to_string(days) + "d";
  // The sign stands once in front and the remainder is formatted as positive, which matches how
  // Parse negates the sum: -26h gives "-1d2h0m0s".
  if (rest != 0) out += common::FormatDuration(std::chrono::nanoseconds(static_cast<int64_t>(rest)));
  return out;
}

common::Status Duration::UnmarshalJSON(const jsonwrapper::JSON& value) {
  auto text = detail::DecodeText(value);
  if (!text) return common::Fail(text.error());
  auto d = Parse(*text);
  if (!d) return common::Fail(d.error());
  *this = *d;
  return common::Ok();
}

jsonwrapper::JSON Duration::MarshalJSON() const { return jsonwrapper::JSON(String()); }

// The name goes unused; the generic loader puts it in front of the error.
common::Status Duration::UnmarshalEnv(std::string_view, std::string_view value) {
  auto json = detail::EnvJSON(value);
  if (!json) return common::Fail(json.error());
  return UnmarshalJSON(*json);
}

}  // namespace velm::conf
