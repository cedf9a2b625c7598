// A STUN or TURN server of the WebRTC server: its "stun:", "turn:" or
// "turns:" URL, credentials, and whether it is only given to browsers (not
// used by the server's own ICE agent).
#pragma once

#include <string>

#include "internal/conf/fields.hpp"

namespace velm::conf {

#define VELM_WEBRTC_ICE_SERVER_FIELDS(SETTING, SECTION, INTERNAL) \
  SETTING(URL, "url", std::string, {})                            \
  SETTING(Username, "username", std::string, {})                  \
  SETTING(Password, "password", std::string, {})                  \
  SETTING(ClientOnly, "clientOnly", bool, {})

struct WebRTCICEServer {
  VELM_CONF_RECORD(WebRTCICEServer, VELM_WEBRTC_ICE_SERVER_FIELDS)
};

}  // namespace velm::conf
