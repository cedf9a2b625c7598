// The URLs of STUN and TURN servers (RFC 7064, RFC 7065), as the "urls" of
// an RTCIceServer give them:
//
//   stun:host[:port]      stuns:host[:port]
//   turn:host[:port][?transport=udp|tcp]
//   turns:host[:port][?transport=tcp]
//
//   auto u = turn::ParseServerURL("turn:203.0.113.5?transport=tcp");
//   u->Port;       // 3478 (5349 for the "s" schemes)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "webrtclib/address.hpp"

namespace webrtclib::turn {

enum class Scheme : uint8_t { STUN, STUNS, TURN, TURNS };

struct ServerURL {
  turn::Scheme Scheme = Scheme::STUN;
  std::string Host;  // a name or an IP address (an IPv6 address without brackets)
  uint16_t Port = 3478;
  // How the server is reached: UDP, or TCP (under TLS for the "s" schemes).
  webrtclib::Transport Transport = webrtclib::Transport::UDP;

  [[nodiscard]] bool IsTURN() const noexcept { return Scheme == Scheme::TURN || Scheme == Scheme::TURNS; }
  [[nodiscard]] bool IsSecure() const noexcept { return Scheme == Scheme::STUNS || Scheme == Scheme::TURNS; }
  // The URL again, in its canonical form.
  [[nodiscard]] std::string String() const;
};

// Reads a server URL. Fails with "invalid ICE server URL %q: %s" (the URL,
// what is wrong): an unknown scheme, a missing host, a bad port, a query on
// a STUN URL, a transport other than "udp" or "tcp", or "udp" with "turns".
[[nodiscard]] common::Result<ServerURL> ParseServerURL(std::string_view url);

}  // namespace webrtclib::turn
