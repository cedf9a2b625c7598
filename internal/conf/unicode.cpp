#include "internal/conf/unicode.hpp"

#include <locale.h>
#include <wctype.h>

namespace velm::conf::unicode {
namespace {

// The case tables of the C library's UTF-8 locale, which hold the Unicode
// mappings; null when the system has no such locale (then only ASCII letters
// change case).
locale_t UTF8Locale() {
  static const locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return l;
}

char32_t Upper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  const locale_t l = UTF8Locale();
  return l ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), l)) : r;
}

char32_t Lower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  const locale_t l = UTF8Locale();
  return l ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), l)) : r;
}

// One representative of the case-folding orbit of r: the lower case of its
// upper case joins forms such as the long s and the Kelvin sign with their
// ASCII letters. The Turkish dotted capital I and dotless small i have no
// simple folding partner and stay themselves.
char32_t Fold(char32_t r) {
  if (r == 0x130 || r == 0x131) return r;
  return Lower(Upper(r));
}

}  // namespace

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).second);
    ++n;
  }
  return n;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  size_t start = std::string_view::npos;
  while (i < s.size()) {
    const auto [r, n] = DecodeRune(s.substr(i));
    if (IsSpace(r)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string CollapseSpaces(std::string_view s) {
  std::string out;
  for (const std::string_view w : Fields(s)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  const std::vector<std::string_view> words = Fields(s);
  if (words.empty()) return {};
  const size_t begin = static_cast<size_t>(words.front().data() - s.data());
  const size_t end = static_cast<size_t>(words.back().data() + words.back().size() - s.data());
  return s.substr(begin, end - begin);
}

namespace {

std::string mapRunes(std::string_view s, char32_t (*map)(char32_t)) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto [r, n] = DecodeRune(s);
    if (r == RuneError && n == 1 && static_cast<unsigned char>(s[0]) >= 0x80) {
      out += s[0];  // an invalid byte is kept as it is
    } else {
      AppendRune(out, map(r));
    }
    s.remove_prefix(n);
  }
  return out;
}

}  // namespace

std::string ToUpper(std::string_view s) { return mapRunes(s, Upper); }

std::string ToLower(std::string_view s) { return mapRunes(s, Lower); }

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const auto [ra, na] = DecodeRune(a);
    const auto [rb, nb] = DecodeRune(b);
    if (ra != rb && Fold(ra) != Fold(rb)) return false;
    a.remove_prefix(na);
    b.remove_prefix(nb);
  }
  return a.empty() && b.empty();
}

}  // namespace velm::conf::unicode
