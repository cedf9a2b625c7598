#include "rtsplib/format/rtpvp8/encoder.hpp"

#include <algorithm>
#include <cstring>

namespace rivelka::format::rtpvp8 {

common::Status Encoder::Init() { return InitDefaults(); }

common::Result<std::vector<rtp::Packet>> Encoder::Encode(common::ByteView frame) {
  std::vector<rtp::Packet> out;
  const size_t piece = std::max<size_t>(MaxPayload(), 2) - 1;
  out.reserve((frame.size() + piece - 1) / piece);
  for (size_t offset = 0; offset < frame.size(); offset += piece) {
    const size_t len = std::min(piece, frame.size() - offset);
    common::Bytes payload(1 + len);
    payload[0] = offset == 0 ? 0x10 : 0x00;  // S and partition index 0 on the first
    std::memcpy(payload.data() + 1, frame.data() + offset, len);
    const bool last = offset + len == frame.size();
    out.push_back(NewPacket(PayloadType, last, common::SharedBytes(std::move(payload))));
  }
  return out;
}

}  // namespace rivelka::format::rtpvp8
