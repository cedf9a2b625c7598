#include "webrtclib/rtp/sent_cache.hpp"

#include <bit>

namespace webrtclib::rtp {

SentCache::SentCache(size_t capacity)
    : slots_(std::bit_ceil(capacity == 0 ? size_t{1} : capacity)), mask_(slots_.size() - 1) {}

void SentCache::Add(const rivelka::rtp::Packet& pkt, uint8_t pt, uint32_t ssrc, common::SteadyTime now) {
  auto& slot = slots_[pkt.SequenceNumber & mask_];
  slot.used = true;
  slot.sent.Packet = pkt;  // header vectors reuse the slot's capacity; the payload is shared
  slot.sent.Packet.PayloadType = pt;
  slot.sent.Packet.SSRC = ssrc;
  slot.sent.SentAt = now;
  slot.sent.LastResent = {};
  slot.sent.Resends = 0;
}

SentPacket* SentCache::Find(uint16_t seq) {
  auto& slot = slots_[seq & mask_];
  if (!slot.used || slot.sent.Packet.SequenceNumber != seq) return nullptr;
  return &slot.sent;
}

}  // namespace webrtclib::rtp
