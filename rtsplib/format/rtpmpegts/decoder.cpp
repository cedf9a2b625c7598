/*
 * Checks the payload length first, then walks the payload in steps of one TS packet, checking each
 * sync byte and collecting slices.
 */
#include "rtsplib/format/rtpmpegts/decoder.hpp"

#include "common/format.hpp"

namespace rivelka::format::rtpmpegts {

common::Status Decoder::Init() { return common::Ok(); }

common::Result<std::vector<common::SharedBytes>> Decoder::Decode(const rtp::Packet& pkt) const {
  const common::SharedBytes& payload = pkt.Payload;
  // Zero would pass the remainder check below and give a successful but empty list.
  if (payload.empty()) return common::Fail("empty MPEG-TS payload");
  if (payload.size() % TSPacketSize != 0) {
    return common::Fail(common::Errorf("payload length %d is not a multiple of %d", payload.size(), TSPacketSize));
  }
  std::vector<common::SharedBytes> out;
  out.reserve(payload.size() / TSPacketSize);
  for (size_t off = 0; off < payload.size(); off += TSPacketSize) {
    // The length check keeps `off` and the whole slice inside the payload.
    if (payload[off] != SyncByte) {
      return common::Fail(common::Errorf("missing sync byte at offset %d: got 0x%02x", off, payload[off]));
    }
    out.push_back(payload.Slice(off, TSPacketSize));
  }
  return out;
}

}  // namespace rivelka::format::rtpmpegts
