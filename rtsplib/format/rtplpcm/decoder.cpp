/*
 * Passes each non-empty payload on as it came, so a successful result holds at least one byte.
 */
#include "rtsplib/format/rtplpcm/decoder.hpp"

namespace rivelka::format::rtplpcm {

common::Status Decoder::Init() { return common::Ok(); }

common::Result<common::SharedBytes> Decoder::Decode(const rtp::Packet& pkt) const {
  if (pkt.Payload.empty()) return common::Fail("payload is too short");
  return pkt.Payload;
}

}  // namespace rivelka::format::rtplpcm
