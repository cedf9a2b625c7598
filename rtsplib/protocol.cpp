/*
 * Maps a protocol value to its fixed label, with a fallback after the switch.
 */
#include "rtsplib/protocol.hpp"

namespace rivelka {

std::string_view String(Protocol p) {
  switch (p) {
    case ProtocolUDP: return "UDP";
    case ProtocolUDPMulticast: return "UDP-multicast";
    case ProtocolTCP: return "TCP";
  }
  return "unknown";
}

}  // namespace rivelka
