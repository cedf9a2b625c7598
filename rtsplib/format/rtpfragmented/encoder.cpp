/*
 * Walks a frame in steps of one payload size and sets the marker on the packet whose piece reaches
 * the frame's end.
 */
#include "rtsplib/format/rtpfragmented/encoder.hpp"

#include <algorithm>

namespace rivelka::format::rtpfragmented {

common::Status Encoder::Init() { return InitDefaults(); }

common::Result<std::vector<rtp::Packet>> Encoder::Encode(const common::SharedBytes& frame) {
  // A PayloadMaxSize below 1 still carries a byte per packet.
  const size_t piece = std::max<size_t>(MaxPayload(), 1);
  std::vector<rtp::Packet> out;
  // Rounds up: 3000 bytes in pieces of 1450 reserve 3 packets.
  out.reserve((frame.size() + piece - 1) / piece);
  for (size_t pos = 0; pos < frame.size(); pos += piece) {
    const size_t len = std::min(piece, frame.size() - pos);
    out.push_back(NewPacket(PayloadType, pos + len == frame.size(), frame.Slice(pos, len)));
  }
  return out;
}

}  // namespace rivelka::format::rtpfragmented
