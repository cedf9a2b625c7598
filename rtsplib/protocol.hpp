// The transport protocols of RTSP media: RTP and RTCP over UDP unicast, over
// UDP multicast, or interleaved in the RTSP connection over TCP.
#pragma once

#include <string_view>

namespace rivelka {

enum Protocol : int {
  ProtocolUDP = 0,
  ProtocolUDPMulticast = 1,
  ProtocolTCP = 2,
};

// "UDP", "UDP-multicast", "TCP"; "unknown" for any other value.
[[nodiscard]] std::string_view String(Protocol p);

}  // namespace rivelka
