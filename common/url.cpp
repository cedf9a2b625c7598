#include "common/url.hpp"

#include <algorithm>

#include "common/format.hpp"

namespace common {
namespace {

// Which part of a URL a text belongs to; each part escapes its own set of
// reserved characters (RFC 3986 section 2.2 and 3).
enum class Mode { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

uint8_t Unhex(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  return static_cast<uint8_t>(c - 'A' + 10);
}

bool IsAlnum(uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool ShouldEscape(uint8_t c, Mode mode) {
  if (IsAlnum(c)) return false;
  if (mode == Mode::Host || mode == Mode::Zone) {
    // Sub-delimiters, ":" and the brackets of IPv6 literals stay as they are
    // in host names (RFC 3986 section 3.2.2).
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Mode::Path: return c == '?';
        case Mode::PathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::QueryComponent: return true;
        case Mode::Fragment: return false;
        default: break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::Fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<uint8_t>(ch);
    if (!ShouldEscape(c, mode)) {
      out += ch;
    } else if (c == ' ' && mode == Mode::QueryComponent) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<std::string> Unescape(std::string_view s, Mode mode) {
  // Validate first, so that errors name the first bad sequence.
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Fail(Sprintf("invalid URL escape %q", s.substr(i, 3)));
      }
      // Host names may only hold escaped bytes of UTF-8 sequences, and "%25"
      // (RFC 6874 zone separators).
      if (mode == Mode::Host && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Fail(Sprintf("invalid URL escape %q", s.substr(i, 3)));
      }
      if (mode == Mode::Zone) {
        const auto v = static_cast<uint8_t>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(v, Mode::Host)) {
          return Fail(Sprintf("invalid URL escape %q", s.substr(i, 3)));
        }
      }
      i += 3;
      continue;
    }
    // A zone names a network interface: ASCII only. A raw byte above 0x7F
    // there would be written back escaped, a form refused in a zone, so the
    // URL could not be read again.
    if ((mode == Mode::Host && c < 0x80 && ShouldEscape(c, mode)) ||
        (mode == Mode::Zone && (c >= 0x80 || ShouldEscape(c, mode)))) {
      return Fail(Sprintf("invalid character %q in host name", s.substr(i, 1)));
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && mode == Mode::QueryComponent) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Whether s is a valid encoded form for the mode (it may hold escapes and
// the sub-delimiters that stay unescaped in paths and fragments).
bool ValidEncoded(std::string_view s, Mode mode) {
  for (const char ch : s) {
    switch (ch) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (ShouldEscape(static_cast<uint8_t>(ch), mode)) return false;
    }
  }
  return true;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (const char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<uint8_t>(ch);
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // An IPv6 literal, optionally with a zone (RFC 6874) and a port.
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    const std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) return Fail(Sprintf("invalid port %q after host", colon_port));
    const size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Mode::Host);
      if (!h1) return h1;
      auto h2 = Unescape(host.substr(zone, close - zone), Mode::Zone);
      if (!h2) return h2;
      auto h3 = Unescape(host.substr(close), Mode::Host);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) return Fail(Sprintf("invalid port %q after host", colon_port));
  }
  return Unescape(host, Mode::Host);
}

Status ParseAuthority(std::string_view authority, URL& u) {
  const size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return Fail(host.error());
  u.Host = std::move(*host);
  if (at == std::string_view::npos) return Ok();
  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Fail("net/url: invalid userinfo");
  Userinfo ui;
  const size_t colon = userinfo.find(':');
  auto name = Unescape(userinfo.substr(0, colon), Mode::UserPassword);
  if (!name) return Fail(name.error());
  ui.Username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto pass = Unescape(userinfo.substr(colon + 1), Mode::UserPassword);
    if (!pass) return Fail(pass.error());
    ui.Password = std::move(*pass);
    ui.PasswordSet = true;
  }
  u.User = std::move(ui);
  return Ok();
}

// Splits "scheme:rest"; a text whose first character cannot begin a scheme,
// or that has a character outside the scheme alphabet before any ":", has
// no scheme.
Result<std::pair<std::string_view, std::string_view>> GetScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair{std::string_view{}, raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    return std::pair{std::string_view{}, raw};
  }
  return std::pair{std::string_view{}, raw};
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Status ParseWithoutFragment(std::string_view raw, URL& u, bool via_request) {
  for (const char c : raw) {
    if (static_cast<uint8_t>(c) < 0x20 || c == 0x7f) return Fail("net/url: invalid control character in URL");
  }
  if (raw == "*") {
    u.Path = "*";
    return Ok();
  }
  auto scheme = GetScheme(raw);
  if (!scheme) return Fail(scheme.error());
  u.Scheme = ToLower(scheme->first);
  std::string_view rest = scheme->second;

  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.Scheme.empty()) {
      // A rootless path after a scheme is opaque data (RFC 3986 section 3).
      u.Opaque = std::string(rest);
      return Ok();
    }
    // A colon in the first segment would read as a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }

  // A request's target has an authority only after a scheme: "//a/b" is
  // the absolute path "//a/b" (RFC 9112 section 3.2.1).
  if (via_request && u.Scheme.empty() && (rest.empty() || rest[0] != '/')) return Fail("invalid URI for request");
  if ((!u.Scheme.empty() || (!via_request && rest.substr(0, 3) != "///")) && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto st = ParseAuthority(authority, u); !st) return st;
  } else if (!u.Scheme.empty() && !rest.empty() && rest[0] == '/') {
    u.OmitHost = true;
  }

  auto path = Unescape(rest, Mode::Path);
  if (!path) return Fail(path.error());
  u.Path = std::move(*path);
  if (Escape(u.Path, Mode::Path) != rest) u.RawPath = std::string(rest);
  return Ok();
}

}  // namespace

std::string Userinfo::String() const {
  std::string s = Escape(Username, Mode::UserPassword);
  if (PasswordSet) s += ":" + Escape(Password, Mode::UserPassword);
  return s;
}

namespace {

Result<URL> Parse(std::string_view text, bool via_request) {
  const size_t hash = text.find('#');
  const std::string_view without_fragment = text.substr(0, hash);
  URL u;
  if (auto st = ParseWithoutFragment(without_fragment, u, via_request); !st) {
    return Fail(Sprintf("parse %q: %s", without_fragment, st.error()));
  }
  if (hash != std::string_view::npos && hash + 1 < text.size()) {
    const std::string_view frag = text.substr(hash + 1);
    auto f = Unescape(frag, Mode::Fragment);
    if (!f) return Fail(Sprintf("parse %q: %s", text, f.error()));
    u.Fragment = std::move(*f);
    if (Escape(u.Fragment, Mode::Fragment) != frag) u.RawFragment = std::string(frag);
  }
  return u;
}

}  // namespace

Result<URL> ParseURL(std::string_view text) { return Parse(text, false); }

Result<URL> ParseRequestURI(std::string_view text) { return Parse(text, true); }

std::string URL::EscapedPath() const {
  if (!RawPath.empty() && ValidEncoded(RawPath, Mode::Path)) {
    if (auto p = Unescape(RawPath, Mode::Path); p && *p == Path) return RawPath;
  }
  if (Path == "*") return "*";
  return Escape(Path, Mode::Path);
}

std::string URL::EscapedFragment() const {
  if (!RawFragment.empty() && ValidEncoded(RawFragment, Mode::Fragment)) {
    if (auto f = Unescape(RawFragment, Mode::Fragment); f && *f == Fragment) return RawFragment;
  }
  return Escape(Fragment, Mode::Fragment);
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    bool authority = false;
    if (!Scheme.empty() || !Host.empty() || User) {
      if (!(OmitHost && Host.empty() && !User)) {
        if (!Host.empty() || !Path.empty() || User) {
          out += "//";
          authority = true;
        }
        if (User) out += User->String() + "@";
        if (!Host.empty()) out += Escape(Host, Mode::Host);
      }
    }
    const std::string path = EscapedPath();
    // After a scheme, a path that begins with "//" would read as an
    // authority: it gets an empty one before it.
    if (!authority && !Scheme.empty() && path.starts_with("//")) out += "//";
    if (!path.empty() && path[0] != '/' && !Host.empty()) out += '/';
    if (out.empty()) {
      // A colon in the first segment would read as a scheme (RFC 3986 section 4.2).
      if (path.substr(0, path.find('/')).find(':') != std::string::npos) out += "./";
    }
    out += path;
  }
  if (ForceQuery || !RawQuery.empty()) out += "?" + RawQuery;
  if (!Fragment.empty()) out += "#" + EscapedFragment();
  return out;
}

std::string URL::RequestURI() const {
  std::string result = Opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.substr(0, 2) == "//") {
    result = Scheme + ":" + result;
  }
  if (ForceQuery || !RawQuery.empty()) result += "?" + RawQuery;
  return result;
}

namespace {

std::pair<std::string, std::string> SplitHostPort(std::string_view host_port) {
  std::string_view host = host_port;
  std::string_view port;
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {std::string(host), std::string(port)};
}

}  // namespace

std::string URL::Hostname() const { return SplitHostPort(Host).first; }

std::string URL::Port() const { return SplitHostPort(Host).second; }

std::string URL::Redacted() const {
  if (!User || !User->PasswordSet) return String();
  URL copy = *this;
  copy.User->Password = "xxxxx";
  return copy.String();
}

namespace {

// Merges a reference path with the base path and removes the dot segments
// (RFC 3986 sections 5.2.3 and 5.2.4). Both paths are in their escaped form.
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    const size_t slash = base.rfind('/');
    full = std::string(slash == std::string_view::npos ? std::string_view() : base.substr(0, slash + 1));
    full += ref;
  } else {
    full = ref;
  }
  if (full.empty()) return "";
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    const size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      const std::string rest = dst.substr(1);
      const size_t index = rest.rfind('/');
      dst = "/";
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += rest.substr(0, index);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

// Sets the path of u from its escaped form.
void SetEscapedPath(URL& u, const std::string& escaped) {
  auto path = Unescape(escaped, Mode::Path);
  // Both inputs were valid escaped paths, so their merge is one as well.
  u.Path = path ? std::move(*path) : escaped;
  u.RawPath = Escape(u.Path, Mode::Path) == escaped ? std::string() : escaped;
}

}  // namespace

URL ResolveReference(const URL& base, const URL& ref) {
  URL url = ref;
  if (ref.Scheme.empty()) url.Scheme = base.Scheme;
  if (!ref.Scheme.empty() || !ref.Host.empty() || ref.User) {
    SetEscapedPath(url, ResolvePath(ref.EscapedPath(), ""));
    return url;
  }
  if (!ref.Opaque.empty()) {
    url.User.reset();
    url.Host.clear();
    url.Path.clear();
    return url;
  }
  if (ref.Path.empty() && !ref.ForceQuery && ref.RawQuery.empty()) {
    url.RawQuery = base.RawQuery;
    if (ref.Fragment.empty()) {
      url.Fragment = base.Fragment;
      url.RawFragment = base.RawFragment;
    }
  }
  if (ref.Path.empty() && !base.Opaque.empty()) {
    url.Opaque = base.Opaque;
    url.User.reset();
    url.Host.clear();
    url.Path.clear();
    return url;
  }
  url.Host = base.Host;
  url.User = base.User;
  SetEscapedPath(url, ResolvePath(base.EscapedPath(), ref.EscapedPath()));
  return url;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::QueryComponent); }

std::string PathEscape(std::string_view s) { return Escape(s, Mode::PathSegment); }

Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::QueryComponent); }

Result<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) return Fail("invalid semicolon separator in query");
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key) return Fail(key.error());
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) return Fail(value.error());
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> query) {
  std::stable_sort(query.begin(), query.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : query) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

std::optional<std::string> QueryValue(const std::vector<std::pair<std::string, std::string>>& query,
                                      std::string_view key) {
  for (const auto& [k, v] : query) {
    if (k == key) return v;
  }
  return std::nullopt;
}

namespace {

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t at = s.find(from, pos);
    if (at == std::string_view::npos) break;
    out.append(s.substr(pos, at - pos));
    out.append(to);
    pos = at + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

// Splits scheme "://" A "@" B "/" C, where A is the shortest text that ends
// at an "@" followed somewhere by a "/", and B runs to the next "/"; makes
// every "%" of B literal. Texts of another shape, or that hold a line feed,
// are returned unchanged.
std::string EscapeRTSPHostPart(std::string_view s) {
  if (s.find('\n') != std::string_view::npos) return std::string(s);
  const size_t sep = s.find("://", 1);
  if (sep == std::string_view::npos) return std::string(s);
  const size_t after = sep + 3;
  const size_t last_slash = s.rfind('/');
  const size_t at = s.find('@', after);
  if (at == std::string_view::npos || last_slash == std::string_view::npos || last_slash < at) {
    return std::string(s);
  }
  const size_t slash = s.find('/', at);
  std::string host = ReplaceAll(s.substr(at + 1, slash - at - 1), "%25", "%");
  host = ReplaceAll(host, "%", "%25");
  return std::string(s.substr(0, at + 1)) + host + std::string(s.substr(slash));
}

}  // namespace

Result<URL> ParseRTSPURL(std::string_view text) {
  auto u = ParseURL(EscapeRTSPHostPart(text));
  if (!u) return u;
  if (u->Scheme != "rtsp" && u->Scheme != "rtsps") return Fail(Sprintf("unsupported scheme '%s'", u->Scheme));
  if (!u->Opaque.empty()) return Fail("URLs with opaque data are not supported");
  if (!u->Fragment.empty()) return Fail("URLs with fragments are not supported");
  return u;
}

}  // namespace common
