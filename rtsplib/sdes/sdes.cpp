/*
 * Splits the value into fields at white space, checks the tag, the key method and the Base64 key
 * in that order, and fills the record only after all have passed.
 */
#include "rtsplib/sdes/sdes.hpp"

#include <charconv>
#include <vector>

#include "common/encoding.hpp"
#include "common/format.hpp"

namespace rivelka::sdes {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    // Trailing white space leaves i equal to start, so no empty field is added.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// A decimal integer with an optional sign.
bool ParseTag(std::string_view s, int64_t& out) {
  // from_chars takes a minus but no plus, so the plus is cut off; without the second check "+-1"
  // would read as -1.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return false;
  }
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Stopping early fails too: "1x" gives 1 but leaves the x.
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

common::Status SDES::Unmarshal(std::string_view value) {
  const auto fields = Fields(value);
  if (fields.size() < 3) return common::Fail(common::Sprintf("invalid crypto attribute: %v", value));

  int64_t tag = 0;
  if (!ParseTag(fields[0], tag)) return common::Fail(common::Sprintf("invalid crypto tag: %v", fields[0]));

  constexpr std::string_view kInline = "inline:";
  if (!fields[2].starts_with(kInline)) {
    return common::Fail(common::Sprintf("unsupported crypto key method: %v", fields[2]));
  }
  // RFC 4568 section 6.1: key-info = key-salt ["|" lifetime] ["|" mki].
  std::string_view key_info = fields[2].substr(kInline.size());
  // With no "|", find returns npos and substr keeps the whole text; "QUJD|2^20|1:4" becomes
  // "QUJD".
  key_info = key_info.substr(0, key_info.find('|'));
  auto key = common::Base64Decode(key_info);
  if (!key) return common::Fail(common::Errorf("invalid crypto inline key: %w", key.error()));

  Tag = tag;
  Suite = std::string(fields[1]);
  Key = std::move(*key);
  return common::Ok();
}

}  // namespace rivelka::sdes
