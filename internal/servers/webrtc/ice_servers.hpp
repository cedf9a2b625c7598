// The STUN and TURN servers that the WebRTC server hands out: to clients in
// the "Link" headers of its WHIP and WHEP answers, and to the peer
// connections of its own sessions.
//
//   auto servers = webrtc::generateICEServers(conf.WebRTCICEServers2, true, common::SystemClock().WallNow(),
//                                             common::RandomBytes);
//
// An entry whose user name is "AUTH_SECRET" asks for TURN REST credentials
// made afresh on every call: the user name is the Unix time one day ahead, a
// colon and 20 random characters; the credential is the base64 HMAC-SHA1 of
// that user name keyed with the entry's password, the secret shared with the
// TURN server, which never leaves the server itself.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "internal/conf/webrtc_ice_server.hpp"
#include "webrtclib/transport/ice_server.hpp"

namespace velm::servers::webrtc {

// The user name that asks for TURN REST credentials.
inline constexpr std::string_view turnRESTUser = "AUTH_SECRET";

// Fills its argument with cryptographically secure random bytes.
using RandomSource = std::function<void(std::span<uint8_t>)>;

// A uniform value from 0 to 2^63 - 1: 8 bytes of the source, big-endian,
// the top bit cleared.
[[nodiscard]] uint64_t randInt63(const RandomSource& rnd);

// A uniform value from 0 to n - 1 (n > 0): a masked draw for a power of
// two, otherwise draws until one falls below the largest multiple of n.
[[nodiscard]] uint64_t randInt63n(uint64_t n, const RandomSource& rnd);

// 20 characters of "abcdefghijklmnopqrstuvwxyz1234567890".
[[nodiscard]] std::string randomTurnUser(const RandomSource& rnd);

// One output entry per configured server that is kept: entries with
// `clientOnly` only when `clientConfig` (announced to clients, never used by
// the server's own connections). Fails with "unable to compute TURN
// credentials" when the HMAC cannot be computed.
[[nodiscard]] common::Result<std::vector<webrtclib::transport::ICEServer>> generateICEServers(
    const std::vector<conf::WebRTCICEServer>& servers, bool clientConfig, common::WallTime now,
    const RandomSource& rnd);

}  // namespace velm::servers::webrtc
