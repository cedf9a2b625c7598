#include "internal/protocols/webrtc/inbound_track.hpp"

#include <algorithm>

namespace velm::protocols::webrtc {

void stripTWCCExtension(rivelka::rtp::Packet& pkt, uint8_t twcc_ext_id) {
  if (twcc_ext_id == 0 || !pkt.Extension) return;
  auto& ext = pkt.Extensions;
  const auto it = std::find_if(ext.begin(), ext.end(), [&](const auto& e) { return e.ID == twcc_ext_id; });
  if (it == ext.end()) return;
  ext.erase(it);
  if (ext.empty()) {
    pkt.Extension = false;
    pkt.ExtensionProfile = 0;
  }
}

bool SequenceRenumberer::Process(rivelka::rtp::Packet& pkt) {
  if (pkt.Payload.empty()) {
    if (set_) --offset_;
    return false;
  }
  if (!set_) {
    offset_ = static_cast<uint16_t>(offset_ - pkt.SequenceNumber);
    set_ = true;
  }
  pkt.SequenceNumber = static_cast<uint16_t>(pkt.SequenceNumber + offset_);
  return true;
}

}  // namespace velm::protocols::webrtc
