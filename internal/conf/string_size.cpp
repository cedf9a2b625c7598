/*
 * Converts byte sizes between text and a 64-bit count using one table of binary units. Parse
 * upper-cases the text, splits it at the first letter, looks up the unit's shift, then adds the
 * exact whole part and the truncated fraction. String walks the same table from the largest unit
 * down and stops at the first exact form. JSON and environment input both end in Parse, so they
 * accept the same spellings.
 */
#include "internal/conf/string_size.hpp"

#include <cctype>
#include <charconv>
#include <cmath>

#include "common/format.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"
#include "internal/conf/text_value.hpp"

namespace velm::conf {
namespace {

constexpr const char* kInvalid =
    "byte quantity must be a positive integer with a unit of measurement like M, MB, MiB, G, GiB, or GB";

// Powers of 1024 from E down to B, with the letter written.
struct Unit {
  // The order matters to String, which takes the first unit that fits; ShiftOf would work with any
  // order.
  char letter;
  int shift;
};
constexpr Unit kUnits[] = {{'E', 60}, {'P', 50}, {'T', 40}, {'G', 30}, {'M', 20}, {'K', 10}, {'B', 0}};

// Expects upper case, so "KiB" arrives as "KIB". Returns -1 for an unknown or empty unit, which
// Parse must test before shifting.
int ShiftOf(std::string_view unit) {
  if (unit == "B") return 0;
  for (const Unit& u : kUnits) {
    // B is handled above and skipped here, otherwise "BB" and "BIB" would pass as units.
    if (unit.empty() || unit[0] != u.letter || u.letter == 'B') continue;
    const std::string_view rest = unit.substr(1);
    if (rest.empty() || rest == "B" || rest == "IB") return u.shift;
  }
  return -1;
}

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

common::Result<StringSize> StringSize::Parse(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  // The views taken below point into this copy, so it must outlive them and stay unchanged once
  // they exist.
  std::string upper(text);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A blank before the unit stays in the number and fails the digit check, so "50 M" is refused.
  size_t letter = 0;
  while (letter < upper.size() && !(upper[letter] >= 'A' && upper[letter] <= 'Z')) ++letter;
  std::string_view number = std::string_view(upper).substr(0, letter);
  const int shift = ShiftOf(std::string_view(upper).substr(letter));
  if (shift < 0 || number.empty()) return common::Fail(kInvalid);
  if (number[0] == '+') number.remove_prefix(1);

  const size_t dot = number.find('.');
  const std::string_view int_part = number.substr(0, dot);
  const std::string_view frac_part = dot == std::string_view::npos ? std::string_view{} : number.substr(dot + 1);
  // One side of the dot may be empty: ".5K" is 512 and "2.K" is 2048.
  if ((!int_part.empty() && !IsDigits(int_part)) || (!frac_part.empty() && !IsDigits(frac_part)) ||
      (int_part.empty() && frac_part.empty())) {
    return common::Fail(kInvalid);
  }
  // The whole part is multiplied exactly, so that every size written by
  // String reads back as itself; the fraction adds its share of the unit,
  // truncated.
  uint64_t whole = 0;
  if (!int_part.empty()) {
    const auto [end, ec] = std::from_chars(int_part.data(), int_part.data() + int_part.size(), whole);
    if (ec != std::errc() || end != int_part.data() + int_part.size()) return common::Fail(kInvalid);
  }
  // For E the limit is 15, so "16E" is refused instead of losing its high bits in the shift.
  if (shift > 0 && whole > (UINT64_MAX >> shift)) return common::Fail(kInvalid);
  uint64_t bytes = whole << shift;
  if (frac_part.find_first_not_of('0') != std::string_view::npos) {
    double frac = 0;
    const std::string text = "0." + std::string(frac_part);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), frac);
    if (ec != std::errc() || end != text.data() + text.size()) return common::Fail(kInvalid);
    // For "0.1K" this is 0.1 * 1024 = 102.4, cut to 102.
    const auto extra = static_cast<uint64_t>(std::ldexp(frac, shift));
    // A long run of nines can round to 1.0, and "15.999...E" would then wrap past 64 bits.
    if (extra > UINT64_MAX - bytes) return common::Fail(kInvalid);
    bytes += extra;
  }
  return StringSize(bytes);
}

std::string StringSize::String() const {
  if (bytes_ == 0) return "0B";
  for (const Unit& u : kUnits) {
    const uint64_t size = uint64_t{1} << u.shift;
    if (size > bytes_) continue;
    const uint64_t whole = bytes_ >> u.shift;
    // For 1536 and K, whole is 1 and rest is 512, half of 1024, which gives "1.5K".
    const uint64_t rest = bytes_ & (size - 1);
    if (rest == 0) return std::to_string(whole) + u.letter;
    // One decimal is exact only for a half unit.
    if (rest == size / 2) return std::to_string(whole) + ".5" + u.letter;
  }
  return std::to_string(bytes_) + "B";
}

common::Status StringSize::UnmarshalJSON(const jsonwrapper::JSON& value) {
  auto text = detail::DecodeText(value);
  if (!text) return common::Fail(text.error());
  // The stored size is replaced only after a successful parse.
  auto s = Parse(*text);
  if (!s) return common::Fail(s.error());
  *this = *s;
  return common::Ok();
}

jsonwrapper::JSON StringSize::MarshalJSON() const { return jsonwrapper::JSON(String()); }

common::Status StringSize::UnmarshalEnv(std::string_view, std::string_view value) {
  auto json = detail::EnvJSON(value);
  if (!json) return common::Fail(json.error());
  return UnmarshalJSON(*json);
}

}  // namespace velm::conf
