// A STUN or TURN server as an RTCIceServer gives it: URLs, and for TURN a
// user name and a credential, which is always a password. Kept apart from
// the agent so that signalling code (the Link header of WHIP and WHEP) can
// carry servers without the agent's headers.
#pragma once

#include <string>
#include <vector>

namespace webrtclib::transport {

struct ICEServer {
  std::vector<std::string> URLs;
  std::string Username;
  std::string Credential;

  friend bool operator==(const ICEServer&, const ICEServer&) = default;
};

}  // namespace webrtclib::transport
