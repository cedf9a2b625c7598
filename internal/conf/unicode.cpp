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

std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t len = 0;
  char32_t r = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {RuneError, 1};
  }
  if (s.size() < len) return {RuneError, 1};
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {RuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {RuneError, 1};
  return {r, len};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = RuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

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

std::string ToUpper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto [r, n] = DecodeRune(s);
    if (r == RuneError && n == 1 && static_cast<unsigned char>(s[0]) >= 0x80) {
      out += s[0];  // an invalid byte is kept as it is
    } else {
      AppendRune(out, Upper(r));
    }
    s.remove_prefix(n);
  }
  return out;
}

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
