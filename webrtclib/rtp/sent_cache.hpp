// The packets a send stream sent lately, kept so that a negative
// acknowledgement (RFC 4585 section 6.2.1) can be answered.
//
// A ring of `Capacity` slots indexed by sequence number: a packet replaces
// the one sent `Capacity` packets before it. A slot holds the packet's
// fixed header fields and a reference to its payload, never a copy of it,
// in 64 bytes: a video stream's 1,024 slots take 64 KiB a connection.
// CSRCs and header extensions, which the packets of a local track seldom
// carry, go to a header of the slot's own that keeps its capacity, so that
// a warm cache allocates nothing:
//
//   SentCache cache(1024);
//   cache.Add(pkt, pt, ssrc);            // after the packet left
//   if (const auto* sent = cache.Find(seq)) { ... sent->Packet ... }
//   cache.MarkResent(seq, now);          // once it was sent again
//
// Not safe for concurrent use: its owner's send lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/bytes.hpp"
#include "common/clock.hpp"
#include "rtsplib/rtp/packet.hpp"

namespace webrtclib::rtp {

struct SentPacket {
  rivelka::rtp::Packet Packet;  // as sent: the stream's payload type and SSRC
  common::SteadyTime LastResent{};
  uint32_t Resends = 0;
};

class SentCache {
 public:
  // `capacity` is rounded up to a power of two (at least 1).
  explicit SentCache(size_t capacity);

  // Keeps the packet (its payload by reference), with payload type `pt` and
  // SSRC `ssrc` in place of its own.
  void Add(const rivelka::rtp::Packet& pkt, uint8_t pt, uint32_t ssrc);
  // The packet sent with this sequence number, or nullptr when it was never
  // sent or has been replaced. The record lasts until the next call.
  [[nodiscard]] const SentPacket* Find(uint16_t seq);
  // Counts a resend of the packet with this sequence number, if kept.
  void MarkResent(uint16_t seq, common::SteadyTime now);

  [[nodiscard]] size_t Capacity() const { return slots_.size(); }

 private:
  struct Slot {
    common::SharedBytes payload;
    // The header when it has CSRCs, extensions or an unusual version.
    std::unique_ptr<rivelka::rtp::Header> full;
    common::SteadyTime last_resent{};
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    uint16_t sequence_number = 0;
    uint16_t resends = 0;
    uint8_t payload_type = 0;
    uint8_t padding_size = 0;
    uint8_t flags = 0;  // kUsed, kMarker, kPadding, kFull
  };
  [[nodiscard]] Slot* At(uint16_t seq);

  std::vector<Slot> slots_;
  size_t mask_;
  SentPacket found_;
};

}  // namespace webrtclib::rtp
