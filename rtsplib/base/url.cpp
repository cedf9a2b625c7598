#include "rtsplib/base/url.hpp"

#include <string>

#include "common/format.hpp"

namespace rivelka::base {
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
std::string EscapeHostPart(std::string_view s) {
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

common::Result<URL> ParseURL(std::string_view text) {
  auto u = common::ParseURL(EscapeHostPart(text));
  if (!u) return u;
  if (u->Scheme != "rtsp" && u->Scheme != "rtsps") {
    return common::Fail(common::Sprintf("unsupported scheme '%s'", u->Scheme));
  }
  if (!u->Opaque.empty()) return common::Fail("URLs with opaque data are not supported");
  if (!u->Fragment.empty()) return common::Fail("URLs with fragments are not supported");
  return u;
}

URL Clone(const URL& u) {
  URL c;
  c.Scheme = u.Scheme;
  c.User = u.User;
  c.Host = u.Host;
  c.Path = u.Path;
  c.RawPath = u.RawPath;
  c.ForceQuery = u.ForceQuery;
  c.RawQuery = u.RawQuery;
  return c;
}

URL CloneWithoutCredentials(const URL& u) {
  URL c = Clone(u);
  c.User.reset();
  return c;
}

}  // namespace rivelka::base
