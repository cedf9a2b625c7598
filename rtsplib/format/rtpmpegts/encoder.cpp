#include "rtsplib/format/rtpmpegts/encoder.hpp"

#include <algorithm>
#include <cstring>

#include "common/format.hpp"

namespace rivelka::format::rtpmpegts {

common::Status Encoder::Init() { return InitDefaults(DefaultPayloadMaxSize); }

common::Result<std::vector<rtp::Packet>> Encoder::Encode(const std::vector<common::SharedBytes>& ts_packets) {
  // A TS packet of another length would shift every packet after it out of
  // the 188-byte grid that receivers cut payloads by.
  for (const auto& ts : ts_packets) {
    if (ts.size() != TSPacketSize) return common::Fail(common::Errorf("invalid TS packet size: %d", ts.size()));
  }
  // A PayloadMaxSize below one TS packet still carries one per RTP packet.
  const size_t per_packet = std::max<size_t>(MaxPayload() / TSPacketSize, 1);
  std::vector<rtp::Packet> out;
  out.reserve((ts_packets.size() + per_packet - 1) / per_packet);
  for (size_t i = 0; i < ts_packets.size(); i += per_packet) {
    const size_t n = std::min(per_packet, ts_packets.size() - i);
    common::Bytes payload(n * TSPacketSize);
    for (size_t j = 0; j < n; ++j)
      std::memcpy(payload.data() + j * TSPacketSize, ts_packets[i + j].data(), TSPacketSize);
    out.push_back(NewPacket(PayloadType, false, common::SharedBytes(std::move(payload))));
  }
  return out;
}

}  // namespace rivelka::format::rtpmpegts
