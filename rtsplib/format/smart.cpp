#include "rtsplib/format/smart.hpp"

namespace rivelka::format::detail {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The number of leading digits of `s`.
size_t Digits(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && IsDigit(s[n])) ++n;
  return n;
}

}  // namespace

bool MatchSmartPayloadType(std::string_view token) {
  constexpr std::string_view kPrefix = "smart/";
  if (!token.starts_with(kPrefix)) return false;
  token.remove_prefix(kPrefix.size());
  if (token.size() < 3 || !IsDigit(token[0]) || token[1] != '/') return false;
  token.remove_prefix(2);
  return Digits(token) == token.size();
}

std::optional<std::string_view> MatchSmartRTPMap(std::string_view value) {
  const size_t lead = Digits(value);
  if (lead == 0 || lead == value.size() || value[lead] != ' ') return std::nullopt;
  const std::string_view rest = value.substr(lead + 1);  // (.+)/[0-9]+
  if (rest.find('\n') != std::string_view::npos) return std::nullopt;
  // The digits after the last "/" must reach the end; only the maximal run
  // of trailing digits can follow that "/".
  size_t trailing = 0;
  while (trailing < rest.size() && IsDigit(rest[rest.size() - 1 - trailing])) ++trailing;
  if (trailing == 0 || rest.size() < trailing + 2 || rest[rest.size() - trailing - 1] != '/') return std::nullopt;
  return value.substr(0, lead);
}

}  // namespace rivelka::format::detail
