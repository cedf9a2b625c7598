// The default, and largest, MaxPacketSize of the client and the server: the
// 1500 bytes of an Ethernet payload less the IPv4 and UDP headers.
#pragma once

namespace rivelka {

inline constexpr int kMaxPacketSize = 1472;

}  // namespace rivelka
