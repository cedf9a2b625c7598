#include "rtsplib/base/url.hpp"

#include <string>

#include "common/format.hpp"

namespace rivelka::base {

common::Result<URL> ParseURL(std::string_view text) { return common::ParseRTSPURL(text); }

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
