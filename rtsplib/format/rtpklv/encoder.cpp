/*
 * Cuts a KLV unit into consecutive slices, one per packet, numbered by the shared encoder base.
 */
#include "rtsplib/format/rtpklv/encoder.hpp"

#include <algorithm>

namespace rivelka::format::rtpklv {

common::Status Encoder::Init() { return InitDefaults(); }

common::Result<std::vector<rtp::Packet>> Encoder::Encode(const common::SharedBytes& unit) {
  // A PayloadMaxSize below 1 still makes progress, one byte per packet.
  const size_t piece = std::max<size_t>(MaxPayload(), 1);
  std::vector<rtp::Packet> out;
  size_t offset = 0;
  // The body runs before the test, so an empty unit still yields one packet, with the marker set.
  do {
    const size_t len = std::min(piece, unit.size() - offset);
    offset += len;
    out.push_back(NewPacket(PayloadType, offset == unit.size(), unit.Slice(offset - len, len)));
  } while (offset < unit.size());
  return out;
}

}  // namespace rivelka::format::rtpklv
