/*
 * Turns request text into checked values: page settings from a raw query, UUIDs from four
 * notations, and names. Each parser returns either the value or an error for the handlers to
 * answer with, and writes no response itself.
 */
#include <cstdint>

#include "common/format.hpp"
#include "common/url.hpp"
#include "internal/api/api.hpp"

namespace velm::api {

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// An unsigned decimal number that fits in 31 bits.
common::Result<int> parseUint31(std::string_view text) {
  if (text.empty()) return common::Fail(common::Sprintf("parsing %q: invalid syntax", text));
  uint64_t v = 0;
  bool range = false;
  for (char c : text) {
    if (c < '0' || c > '9') return common::Fail(common::Sprintf("parsing %q: invalid syntax", text));
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Holds v at 2^31 after an overflow, so further digits cannot wrap the 64-bit value. The scan
    // goes on, so 2147483648 is out of range but 2147483648x is invalid syntax.
    if (v > 0x7fffffff) {
      range = true;
      v = 0x80000000;
    }
  }
  if (range) return common::Fail(common::Sprintf("parsing %q: value out of range", text));
  return static_cast<int>(v);
}

}  // namespace

common::Result<Page> parsePage(std::string_view raw_query) {
  auto query = common::ParseQuery(raw_query);
  // A query that does not parse counts as empty, which leaves the Page defaults.
  if (!query) query = std::vector<std::pair<std::string, std::string>>{};
  Page p;
  if (auto v = common::QueryValue(*query, "itemsPerPage"); v && !v->empty()) {
    auto n = parseUint31(*v);
    if (!n) return common::Fail(n.error());
    if (*n == 0) return common::Fail("invalid items per page");
    p.ItemsPerPage = *n;
  }
  // Unlike itemsPerPage, 0 is valid here: pages count from zero.
  if (auto v = common::QueryValue(*query, "page"); v && !v->empty()) {
    auto n = parseUint31(*v);
    if (!n) return common::Fail(n.error());
    p.Number = *n;
  }
  return p;
}

// The length selects the notation; each case reduces it to the 36-character dashed form checked
// below.
common::Result<common::UUID> parseUUID(std::string_view s) {
  std::string dashed;
  switch (s.size()) {
    case 36:
      dashed = s;
      break;
    case 45: {
      std::string prefix;
      for (char c : s.substr(0, 9)) prefix += lower(c);
      if (prefix != "urn:uuid:") return common::Fail(common::Sprintf("invalid urn prefix: %q", s.substr(0, 9)));
      dashed = s.substr(9);
      break;
    }
    case 38:
      dashed = s.substr(1, 36);
      break;
    case 32:
      for (size_t i = 0; i < 32; i++) {
        // Inserts dashes before hex digits 8, 12, 16 and 20, which puts them at positions 8, 13,
        // 18 and 23 of the result.
        if (i == 8 || i == 12 || i == 16 || i == 20) dashed += '-';
        dashed += s[i];
      }
      break;
    default:
      return common::Fail(common::Sprintf("invalid UUID length: %d", s.size()));
  }
  for (size_t i = 0; i < dashed.size(); i++) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? dashed[i] != '-' : !isHex(dashed[i])) return common::Fail("invalid UUID format");
  }
  auto u = common::UUID::Parse(dashed);
  if (!u) return common::Fail("invalid UUID format");
  return *u;
}

common::Result<std::string> parseName(std::string_view param) {
  if (param.empty()) return common::Fail("invalid name");
  return std::string(param);
}

}  // namespace velm::api
