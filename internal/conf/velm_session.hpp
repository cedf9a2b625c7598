// The session of the hosted account, attached to an effective configuration
// (the keyless field `VELM` of `Conf`): it is never read from the file,
// never written and never shown. The derived configurations read the
// organisation, the token, the public host, the port base and the Go Live
// values; `Token` and `GoLivePass` are secrets.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/conf/fields.hpp"

namespace velm::conf {

#define VELM_SESSION_FIELDS(SETTING, SECTION, INTERNAL)                              \
  SETTING(Org, "org", std::string, {})                                               \
  SETTING(Token, "token", std::string, {})                                           \
  SETTING(Host, "host", std::string, {})                                             \
  SETTING(PortBase, "portBase", int64_t, {})                                         \
  SETTING(CallToken, "callToken", std::string, {})                                   \
  SETTING(Expires, "expires", std::chrono::system_clock::time_point, {})             \
  SETTING(GoLive, "goLive", bool, {})                                                \
  SETTING(GoLiveAPIPort, "goLiveAPIPort", int64_t, {})                               \
  SETTING(GoLiveSRTPort, "goLiveSRTPort", int64_t, {})                               \
  SETTING(GoLivePass, "goLivePass", std::string, {})                                 \
  SETTING(GoLiveFingerprint, "goLiveFingerprint", std::string, {})                   \
  SETTING(GoLiveURL, "goLiveURL", std::string, {})

struct VELMSession {
  VELM_CONF_RECORD(VELMSession, VELM_SESSION_FIELDS)
};

}  // namespace velm::conf
