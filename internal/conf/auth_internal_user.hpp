// The users of the "internal" authentication method, and the permissions
// that the authentication methods grant or exclude.
//
// A permission is an action and a path: an empty path means every path, and
// a path beginning with "~" is a regular expression (the rest of it). A user
// with an empty list of addresses may connect from anywhere.
#pragma once

#include <string>
#include <vector>

#include "internal/conf/credential.hpp"
#include "internal/conf/fields.hpp"
#include "internal/conf/ip_network.hpp"
#include "internal/conf/words.hpp"

namespace velm::conf {

#define VELM_AUTH_INTERNAL_USER_PERMISSION_FIELDS(SETTING, SECTION, INTERNAL) \
  SETTING(Action, "action", conf::AuthAction, {})                             \
  SETTING(Path, "path", std::string, {})

struct AuthInternalUserPermission {
  VELM_CONF_RECORD(AuthInternalUserPermission, VELM_AUTH_INTERNAL_USER_PERMISSION_FIELDS)
};

#define VELM_AUTH_INTERNAL_USER_FIELDS(SETTING, SECTION, INTERNAL) \
  SETTING(User, "user", conf::Credential, {})                      \
  SETTING(Pass, "pass", conf::Credential, {})                      \
  SETTING(IPs, "ips", conf::IPNetworks, {})                        \
  SETTING(Permissions, "permissions", std::vector<conf::AuthInternalUserPermission>, {})

struct AuthInternalUser {
  VELM_CONF_RECORD(AuthInternalUser, VELM_AUTH_INTERNAL_USER_FIELDS)
};

// The default users, as a new list on every call: "any" may publish, read
// and play back from anywhere, and reach the control API, the metrics and
// the profiler from this computer (127.0.0.1/32 and ::1/128).
[[nodiscard]] std::vector<AuthInternalUser> DefaultAuthInternalUsers();

}  // namespace velm::conf
