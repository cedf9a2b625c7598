/*
 * Builds the default user list afresh on each call, from loopback networks parsed once and a
 * helper that turns action names into permissions.
 */
#include "internal/conf/auth_internal_user.hpp"

namespace velm::conf {

std::vector<AuthInternalUser> DefaultAuthInternalUsers() {
  // Parsed on the first call only; a full-length prefix, /32 or /128, matches one single address.
  static const IPNetwork kLoopback4 = MustParseCIDR("127.0.0.1/32");
  static const IPNetwork kLoopback6 = MustParseCIDR("::1/128");
  auto permissions = [](std::initializer_list<const char*> actions) {
    std::vector<AuthInternalUserPermission> out;
    for (const char* a : actions) out.push_back(AuthInternalUserPermission{a, ""});
    return out;
  };
  return {
      AuthInternalUser{"any", "", {}, permissions({"publish", "read", "playback"})},
      AuthInternalUser{"any", "", {kLoopback4, kLoopback6}, permissions({"api", "metrics", "pprof"})},
  };
}

}  // namespace velm::conf
