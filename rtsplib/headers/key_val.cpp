/*
 * Cuts header text into its parts for the structured header readers. Callers pass the value list
 * through SingleValue, hand the returned view to KeyValParse, and give number fields to ParseUint.
 * Returned views point into the caller's string, which must outlive them; the map owns its copies.
 */
#include "rtsplib/headers/key_val.hpp"

#include "common/format.hpp"

namespace rivelka::headers {

common::Result<std::string_view> SingleValue(const base::HeaderValue& v) {
  if (v.empty()) return common::Fail("value not provided");
  if (v.size() > 1) return common::Fail(common::Sprintf("value provided multiple times (%v)", v));
  return std::string_view(v[0]);
}

common::Result<std::map<std::string, std::string>> KeyValParse(std::string_view text, char sep) {
  std::map<std::string, std::string> out;
  std::string_view rest = text;
  while (!rest.empty()) {
    // A missing character gives npos, the largest value, so the nearer of the two ends the key.
    const size_t key_end = std::min(rest.find('='), rest.find(sep));
    const std::string_view key = rest.substr(0, std::min(key_end, rest.size()));
    rest = rest.substr(key.size());
    std::string_view value;
    if (!rest.empty() && rest[0] == '=') {
      rest = rest.substr(1);
      if (rest.empty() || rest[0] != '"') {
        value = rest.substr(0, std::min(rest.find(sep), rest.size()));
        rest = rest.substr(value.size());
      } else {
        const size_t close = rest.find('"', 1);
        if (close == std::string_view::npos) return common::Fail(common::Sprintf("apexes not closed (%v)", text));
        value = rest.substr(1, close - 1);
        // Reading resumes right behind the closing quote, so in a="x"y;b the y becomes a key of
        // its own.
        rest = rest.substr(close + 1);
      }
    }
    out[std::string(key)] = std::string(value);
    if (!rest.empty() && rest[0] == sep) rest = rest.substr(1);
    rest = TrimLeftBlanks(rest);
  }
  return out;
}

common::Result<uint64_t> ParseUint(std::string_view text, int bits) {
  if (text.empty()) return common::Fail(common::Sprintf("parsing %q: invalid syntax", text));
  const uint64_t max = bits >= 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
  uint64_t v = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return common::Fail(common::Sprintf("parsing %q: invalid syntax", text));
    const auto d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps: for 32 bits, 429496729 followed by 5 passes and
    // by 6 overflows. Scanning goes on so that a later non-digit still reports invalid syntax.
    if (v > (max - d) / 10) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  if (overflow) return common::Fail(common::Sprintf("parsing %q: value out of range", text));
  return v;
}

std::string_view TrimLeftBlanks(std::string_view text) {
  const size_t n = text.find_first_not_of(' ');
  return n == std::string_view::npos ? std::string_view() : text.substr(n);
}

}  // namespace rivelka::headers
