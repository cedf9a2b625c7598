/*
 * Remembers packets already sent in a ring indexed by the low bits of the sequence number, and
 * rebuilds them on demand. `Add` splits a packet into a slot, and `Find` joins the pieces in the
 * single record `found_`, which the next `Find` overwrites. `At` decides for both `Find` and
 * `MarkResent` whether a slot still holds the wanted number.
 */
#include "webrtclib/rtp/sent_cache.hpp"

#include <bit>
#include <limits>

namespace webrtclib::rtp {

namespace {

constexpr uint8_t kUsed = 1;
constexpr uint8_t kMarker = 2;
constexpr uint8_t kPadding = 4;
constexpr uint8_t kFull = 8;  // the slot's `full` header holds the header

}  // namespace

SentCache::SentCache(size_t capacity)
    : slots_(std::bit_ceil(capacity == 0 ? size_t{1} : capacity)), mask_(slots_.size() - 1) {
  static_assert(sizeof(Slot) <= 64, "a slot is one cache line");
}

void SentCache::Add(const rivelka::rtp::Packet& pkt, uint8_t pt, uint32_t ssrc) {
  // With 1,024 slots, 5 and 1,029 both land in slot 5: the later one overwrites the earlier.
  auto& slot = slots_[pkt.SequenceNumber & mask_];
  slot.flags = kUsed;
  if (pkt.Marker) slot.flags |= kMarker;
  if (pkt.Padding) slot.flags |= kPadding;
  if (!pkt.CSRC.empty() || pkt.Extension || !pkt.Extensions.empty() || pkt.Version != 2) {
    // Copied into the slot's own header, whose vectors keep their capacity.
    if (!slot.full) slot.full = std::make_unique<rivelka::rtp::Header>();
    *slot.full = pkt;
    // Without this flag a header left in `full` by an earlier packet is ignored.
    slot.flags |= kFull;
  }
  slot.payload = pkt.Payload;
  slot.last_resent = {};
  slot.timestamp = pkt.Timestamp;
  slot.ssrc = ssrc;
  slot.sequence_number = pkt.SequenceNumber;
  slot.resends = 0;
  slot.payload_type = pt;
  slot.padding_size = pkt.PaddingSize;
}

SentCache::Slot* SentCache::At(uint16_t seq) {
  auto& slot = slots_[seq & mask_];
  if ((slot.flags & kUsed) == 0 || slot.sequence_number != seq) return nullptr;
  return &slot;
}

const SentPacket* SentCache::Find(uint16_t seq) {
  const Slot* slot = At(seq);
  if (slot == nullptr) return nullptr;
  auto& p = found_.Packet;
  if ((slot->flags & kFull) != 0) {
    static_cast<rivelka::rtp::Header&>(p) = *slot->full;
  } else {
    // Keeps the capacity of the record's vectors.
    p.Version = 2;
    p.Extension = false;
    p.CSRC.clear();
    p.ExtensionProfile = 0;
    p.Extensions.clear();
  }
  p.Padding = (slot->flags & kPadding) != 0;
  p.Marker = (slot->flags & kMarker) != 0;
  // Set after the header copy above, so that the stream's own payload type and SSRC win over the
  // packet's.
  p.PayloadType = slot->payload_type;
  p.SequenceNumber = slot->sequence_number;
  p.Timestamp = slot->timestamp;
  p.SSRC = slot->ssrc;
  p.Payload = slot->payload;
  p.PaddingSize = slot->padding_size;
  found_.LastResent = slot->last_resent;
  found_.Resends = slot->resends;
  return &found_;
}

void SentCache::MarkResent(uint16_t seq, common::SteadyTime now) {
  Slot* slot = At(seq);
  if (slot == nullptr) return;
  // Stays at 65,535 rather than wrapping to 0.
  if (slot->resends < std::numeric_limits<uint16_t>::max()) ++slot->resends;
  slot->last_resent = now;
}

}  // namespace webrtclib::rtp
