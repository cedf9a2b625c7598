#include "common/format.hpp"

#include <cxxabi.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/utf8.hpp"

namespace common {
namespace fmtdetail {
namespace {

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Appends `body` padded to the width of `spec`; numbers are zero-padded by
// their own printers, so padding here is with spaces unless a string asks for
// zeros.
void Pad(std::string& out, const Spec& spec, std::string_view body, bool zero_allowed = false) {
  const size_t len = RuneCount(body);
  if (spec.width < 0 || len >= static_cast<size_t>(spec.width)) {
    out += body;
    return;
  }
  const size_t fill = static_cast<size_t>(spec.width) - len;
  if (spec.minus) {
    out += body;
    out.append(fill, ' ');
  } else {
    out.append(fill, zero_allowed && spec.zero ? '0' : ' ');
    out += body;
  }
}

// Integers as Go prints them: precision is a minimum digit count, a zero flag
// with a width (and no precision) pads with zeros after the sign.
bool FormatInteger(std::string& out, const Spec& spec, uint64_t magnitude, bool negative) {
  int base = 10;
  bool upper = false;
  switch (spec.verb) {
    case 'v':
    case 'd': base = 10; break;
    case 'x': base = 16; break;
    case 'X': base = 16; upper = true; break;
    case 'o': base = 8; break;
    case 'b': base = 2; break;
    default: return false;
  }
  int prec = 0;
  if (spec.precision >= 0) {
    prec = spec.precision;
    if (prec == 0 && magnitude == 0) {
      Pad(out, spec, "");
      return true;
    }
  } else if (spec.zero && !spec.minus && spec.width >= 0) {
    prec = spec.width;
    if (negative || spec.plus || spec.space) --prec;
  }
  char digits[72];
  char* end = digits + sizeof(digits);
  char* p = end;
  const char* alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  uint64_t m = magnitude;
  do {
    *--p = alphabet[m % static_cast<uint64_t>(base)];
    m /= static_cast<uint64_t>(base);
  } while (m != 0);
  std::string body;
  if (negative) body += '-';
  else if (spec.plus) body += '+';
  else if (spec.space) body += ' ';
  if (spec.sharp) {
    if (base == 16) body += upper ? "0X" : "0x";
    if (base == 2) body += "0b";
  }
  const auto ndigits = static_cast<int>(end - p);
  if (spec.sharp && base == 8 && *p != '0' && prec <= ndigits) body += '0';
  if (prec > ndigits) body.append(static_cast<size_t>(prec - ndigits), '0');
  body.append(p, end);
  Pad(out, spec, body);
  return true;
}

void HexBytes(std::string& out, const Spec& spec, std::span<const uint8_t> bytes) {
  const char* alphabet = spec.verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  size_t n = bytes.size();
  if (spec.precision >= 0 && static_cast<size_t>(spec.precision) < n) n = static_cast<size_t>(spec.precision);
  std::string body;
  body.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    if (spec.space && i > 0) body += ' ';
    if (spec.sharp && (spec.space || i == 0)) body += spec.verb == 'X' ? "0X" : "0x";
    body += alphabet[bytes[i] >> 4];
    body += alphabet[bytes[i] & 0xF];
  }
  Pad(out, spec, body);
}

// Floats as Go prints them. %v and %g without precision give the shortest
// digits that read back as the same value, in exponent form when the exponent
// is below -4 or at least 6 ("1e+06", "29.97"); with a precision, %g follows C.
std::string ShortestFloat(double v, char verb, int precision) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  if (verb == 'f' || verb == 'F') {
    std::snprintf(buf, sizeof(buf), "%.*f", precision < 0 ? 6 : precision, v);
    return buf;
  }
  if (verb == 'e' || verb == 'E') {
    std::snprintf(buf, sizeof(buf), verb == 'e' ? "%.*e" : "%.*E", precision < 0 ? 6 : precision, v);
    return buf;
  }
  if (precision >= 0) {  // %.3g and friends follow C
    std::snprintf(buf, sizeof(buf), verb == 'G' ? "%.*G" : "%.*g", precision == 0 ? 1 : precision, v);
    return buf;
  }
  auto [sci_end, ec] = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  (void)ec;
  const std::string_view sci(buf, static_cast<size_t>(sci_end - buf));
  const size_t epos = sci.find('e');
  const int exponent = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  if (exponent < -4 || exponent >= 6) {
    std::string s(sci);
    if (verb == 'G') s[epos] = 'E';
    return s;
  }
  char fixed[64];
  auto [fixed_end, ec2] = std::to_chars(fixed, fixed + sizeof(fixed), v, std::chars_format::fixed);
  (void)ec2;
  return std::string(fixed, static_cast<size_t>(fixed_end - fixed));
}

}  // namespace

std::string Demangle(const std::type_info& info) {
  int status = 0;
  char* name = abi::__cxa_demangle(info.name(), nullptr, nullptr, &status);
  std::string result = status == 0 && name != nullptr ? name : info.name();
  std::free(name);  // NOLINT(cppcoreguidelines-no-malloc)
  return result;
}

bool FormatBool(std::string& out, const Spec& spec, bool v) {
  if (spec.verb != 'v' && spec.verb != 't') return false;
  Pad(out, spec, v ? "true" : "false");
  return true;
}

bool FormatSigned(std::string& out, const Spec& spec, int64_t v) {
  const bool negative = v < 0;
  const uint64_t magnitude = negative ? ~static_cast<uint64_t>(v) + 1 : static_cast<uint64_t>(v);
  if (spec.verb == 'c' || spec.verb == 'q') {
    return FormatRune(out, spec, static_cast<char32_t>(v));
  }
  return FormatInteger(out, spec, magnitude, negative);
}

bool FormatUnsigned(std::string& out, const Spec& spec, uint64_t v) {
  if (spec.verb == 'c' || spec.verb == 'q') {
    return FormatRune(out, spec, static_cast<char32_t>(v));
  }
  return FormatInteger(out, spec, v, false);
}

bool FormatRune(std::string& out, const Spec& spec, char32_t v) {
  if (spec.verb == 'c') {
    std::string body;
    AppendRune(body, v);
    Pad(out, spec, body);
    return true;
  }
  if (spec.verb == 'q') {
    std::string body = "'";
    if (v == '\'') body += "\\'";
    else if (v == '\\') body += "\\\\";
    else if (v >= 0x20 && v != 0x7F) AppendRune(body, v);
    else body += Sprintf("\\x%02x", static_cast<unsigned>(v));
    body += '\'';
    Pad(out, spec, body);
    return true;
  }
  return FormatInteger(out, spec, v, false);
}

bool FormatFloat(std::string& out, const Spec& spec, double v) {
  switch (spec.verb) {
    case 'v': case 'g': case 'G': case 'e': case 'E': case 'f': case 'F': break;
    default: return false;
  }
  std::string body = ShortestFloat(v, spec.verb, spec.precision);
  if (!body.empty() && body[0] != '-' && body[0] != '+' && (spec.plus || spec.space)) {
    body = (spec.plus ? "+" : " ") + body;
  }
  if (spec.zero && !spec.minus && spec.width >= 0 && std::isfinite(v) &&
      body.size() < static_cast<size_t>(spec.width)) {
    const size_t sign = (body[0] == '-' || body[0] == '+' || body[0] == ' ') ? 1 : 0;
    body.insert(sign, static_cast<size_t>(spec.width) - body.size(), '0');
  }
  Pad(out, spec, body);
  return true;
}

bool FormatString(std::string& out, const Spec& spec, std::string_view v) {
  switch (spec.verb) {
    case 'v':
    case 's': {
      std::string_view body = v;
      if (spec.precision >= 0) {  // precision counts runes
        size_t runes = 0;
        size_t i = 0;
        for (; i < v.size(); ++i) {
          if ((static_cast<unsigned char>(v[i]) & 0xC0) != 0x80) {
            if (runes == static_cast<size_t>(spec.precision)) break;
            ++runes;
          }
        }
        body = v.substr(0, i);
      }
      Pad(out, spec, body, true);
      return true;
    }
    case 'q':
      Pad(out, spec, Quote(v));
      return true;
    case 'x':
    case 'X':
      HexBytes(out, spec, std::span(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
      return true;
    default:
      return false;
  }
}

bool FormatBytes(std::string& out, const Spec& spec, std::span<const uint8_t> v) {
  switch (spec.verb) {
    case 's':
    case 'q':
      return FormatString(out, spec, std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
    case 'x':
    case 'X':
      HexBytes(out, spec, v);
      return true;
    case 'v':
    case 'd': {
      out += '[';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ' ';
        FormatInteger(out, spec, v[i], false);
      }
      out += ']';
      return true;
    }
    default:
      return false;
  }
}

bool FormatPointer(std::string& out, const Spec& spec, const void* v) {
  if (spec.verb != 'p' && spec.verb != 'v') return false;
  if (v == nullptr && spec.verb == 'v') {
    Pad(out, spec, "<nil>");
    return true;
  }
  Spec hex = spec;
  hex.verb = 'x';
  hex.sharp = true;
  return FormatInteger(out, hex, reinterpret_cast<uintptr_t>(v), false);
}

bool FormatDurationArg(std::string& out, const Spec& spec, int64_t nanoseconds) {
  if (spec.verb == 'v' || spec.verb == 's' || spec.verb == 'q') {
    return FormatString(out, spec, FormatDuration(std::chrono::nanoseconds(nanoseconds)));
  }
  return FormatSigned(out, spec, nanoseconds);
}

std::string FormatArgs(std::string_view format, std::span<const Arg> args, std::optional<Error>* wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    const size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    Spec spec;
    for (; i < format.size(); ++i) {
      const char c = format[i];
      if (c == '-') { spec.minus = true; spec.zero = false; }
      else if (c == '+') spec.plus = true;
      else if (c == '#') spec.sharp = true;
      else if (c == ' ') spec.space = true;
      else if (c == '0') spec.zero = !spec.minus;
      else break;
    }
    auto read_number = [&](int& target) {
      if (i >= format.size() || format[i] < '0' || format[i] > '9') return;
      int n = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        if (n < 1000000) n = n * 10 + (format[i] - '0');
        ++i;
      }
      target = n;
    };
    read_number(spec.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      spec.precision = 0;
      read_number(spec.precision);
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = format[i++];
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += spec.verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& arg = args[next++];
    if (spec.verb == 'T') {
      Spec s = spec;
      s.verb = 's';
      FormatString(out, s, arg.type_name(arg.value));
      continue;
    }
    if (spec.verb == 'w' && wrapped != nullptr && (arg.error != nullptr || arg.kind != nullptr)) {
      if (!*wrapped) *wrapped = arg.error != nullptr ? *arg.error : Error(*arg.kind);
      Spec s = spec;
      s.verb = 'v';
      arg.format(out, s, arg.value);
      continue;
    }
    if (spec.verb == 'w' || !arg.format(out, spec, arg.value)) {
      out += "%!";
      out += spec.verb;
      out += '(';
      out += arg.type_name(arg.value);
      out += '=';
      arg.format(out, Spec{}, arg.value);
      out += ')';
    }
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += args[k].type_name(args[k].value);
      out += '=';
      args[k].format(out, Spec{}, args[k].value);
    }
    out += ')';
  }
  return out;
}

}  // namespace fmtdetail

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Follows the String form of a Go duration.
  const int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool negative = ns < 0;
  uint64_t u = negative ? ~static_cast<uint64_t>(ns) + 1 : static_cast<uint64_t>(ns);
  auto fraction = [](uint64_t v, int digits, std::string& out) {
    // Appends "." and the `digits` low decimal digits of v without trailing zeros.
    char buf[24];
    int n = 0;
    bool print = false;
    for (int k = 0; k < digits; ++k) {
      const auto digit = static_cast<char>(v % 10);
      print = print || digit != 0;
      if (print) buf[n++] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) {
      out += '.';
      while (n > 0) out += buf[--n];
    }
    return v;
  };
  std::string out;
  if (u < 1000000000ULL) {
    int digits = 0;
    const char* unit = "ns";
    if (u < 1000ULL) {
      out = std::to_string(u) + unit;
      return negative ? "-" + out : out;
    }
    if (u < 1000000ULL) { digits = 3; unit = "\xC2\xB5s"; }
    else { digits = 6; unit = "ms"; }
    std::string frac;
    const uint64_t whole = fraction(u, digits, frac);
    out = std::to_string(whole) + frac + unit;
  } else {
    std::string frac;
    uint64_t secs = fraction(u, 9, frac);
    const uint64_t s = secs % 60;
    const uint64_t mins = secs / 60;
    out = std::to_string(s) + frac + "s";
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      if (mins >= 60) out = std::to_string(mins / 60) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

}  // namespace common
