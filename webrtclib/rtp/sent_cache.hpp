// The packets a send stream sent lately, kept so that a negative
// acknowledgement (RFC 4585 section 6.2.1) can be answered.
//
// A ring of `Capacity` slots indexed by sequence number: a packet replaces
// the one sent `Capacity` packets before it. A slot holds the packet's
// header fields (copied into the slot, whose vectors keep their capacity, so
// that a warm cache allocates nothing) and a reference to its payload, never
// a copy of it:
//
//   SentCache cache(1024);
//   cache.Add(pkt, now);                 // after the packet left
//   if (auto* sent = cache.Find(seq)) { ... sent->Packet ... }
//
// Not safe for concurrent use: its owner's send lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/clock.hpp"
#include "rtsplib/rtp/packet.hpp"

namespace webrtclib::rtp {

struct SentPacket {
  rivelka::rtp::Packet Packet;  // as sent: the stream's payload type and SSRC
  common::SteadyTime SentAt{};
  common::SteadyTime LastResent{};
  uint32_t Resends = 0;
};

class SentCache {
 public:
  // `capacity` is rounded up to a power of two (at least 1).
  explicit SentCache(size_t capacity);

  // Keeps the packet (its payload by reference), with payload type `pt` and
  // SSRC `ssrc` in place of its own.
  void Add(const rivelka::rtp::Packet& pkt, uint8_t pt, uint32_t ssrc, common::SteadyTime now);
  // The packet sent with this sequence number, or nullptr when it was never
  // sent or has been replaced.
  [[nodiscard]] SentPacket* Find(uint16_t seq);
  [[nodiscard]] size_t Capacity() const { return slots_.size(); }

 private:
  struct Slot {
    bool used = false;
    SentPacket sent;
  };
  std::vector<Slot> slots_;
  size_t mask_;
};

}  // namespace webrtclib::rtp
