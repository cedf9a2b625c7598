// RTCP transport-wide congestion control feedback
// (draft-holmer-rmcat-transport-wide-cc-extensions-01 section 3.1): for a run
// of transport-wide sequence numbers (the RTP header extension of that
// draft, counted over every stream of the transport), which packets arrived
// and when. A transport-layer feedback message (PT 205, FMT 15).
//
//    0                   1                   2                   3
//   |V=2|P|  FMT=15 |    PT=205     |           length              |
//   |                     SSRC of packet sender                     |
//   |                      SSRC of media source                     |
//   |      base sequence number     |      packet status count      |
//   |                 reference time                | fb pkt. count |
//   |          packet chunk         |         packet chunk          |
//   .                                                               .
//   |         packet chunk          |  recv delta   |  recv delta   |
//   .                                                               .
//   |           recv delta          |  recv delta   | zero padding  |
//
// Packet chunks give one status per packet from the base sequence number on:
// a run-length chunk (bit 15 = 0) one status (2 bits) for up to 8191
// packets; a status vector chunk (bit 15 = 1) 14 one-bit statuses (bit 14 =
// 0: not received / received with a small delta) or 7 two-bit statuses (bit
// 14 = 1). Every received packet then has a receive delta, in that order:
// one unsigned byte for a small delta, two signed bytes for a large one, in
// units of 250 us, the first from the reference time (a signed 24-bit count
// of 64 ms), each next from the packet before.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace rivelka::rtcp {

// One packet's status: what its chunk symbol says.
enum class PacketStatus : uint8_t {
  NotReceived = 0,
  SmallDelta = 1,  // received, delta 0 to 255 (0 to 63.75 ms)
  LargeDelta = 2,  // received, delta of -32768 to 32767 (negative or larger)
};

// Receive deltas are counted in these.
inline constexpr int64_t TransportFeedbackDeltaMicros = 250;
// The reference time is counted in these.
inline constexpr int64_t TransportFeedbackReferenceMicros = 64000;

struct TransportWideFeedback {
  uint32_t SenderSSRC = 0;
  uint32_t MediaSSRC = 0;
  uint16_t BaseSequenceNumber = 0;
  uint16_t PacketStatusCount = 0;  // at least 1
  int32_t ReferenceTime = 0;       // signed 24 bits, in 64 ms
  uint8_t FeedbackPacketCount = 0;
  std::vector<uint16_t> Chunks;     // as on the wire; they cover PacketStatusCount statuses
  std::vector<int16_t> RecvDeltas;  // one per received packet, in 250 us

  // A feedback for `count` packets from `base`: arrival[i] is the receive
  // delta of packet base + i (in 250 us, from the reference time for the
  // first received packet, else from the received packet before), or
  // nothing when it was not received. The chunks are the fewest that a
  // greedy pass finds. `arrival` has 1 to 65535 entries.
  [[nodiscard]] static TransportWideFeedback Build(uint32_t sender, uint32_t media, uint16_t base,
                                                   int32_t reference_time, uint8_t feedback_count,
                                                   std::span<const std::optional<int16_t>> arrival);

  // The status of every packet the feedback covers, from the base on; a
  // hand-made record whose chunks cover fewer gives fewer.
  [[nodiscard]] std::vector<PacketStatus> Statuses() const;

  // Reads exactly one whole packet (header included). Fails with
  // ErrInvalidLength when the chunks or deltas that the counts announce do
  // not fit the length, or the length leaves more than padding after them,
  // and with ErrInvalidPacket for a reserved status, a status count of 0 or
  // a run beyond the count.
  [[nodiscard]] common::Status Unmarshal(common::ByteView raw);
  // Fails when the deltas do not match the statuses (their number, or a
  // small delta outside 0-255) or the reference time exceeds 24 bits.
  // Padding to a word is written with the P bit (RFC 3550 section 6.4.1).
  [[nodiscard]] common::Status MarshalTo(common::Bytes& out) const;
  [[nodiscard]] common::Result<common::Bytes> Marshal() const;

  friend bool operator==(const TransportWideFeedback&, const TransportWideFeedback&) = default;
};

}  // namespace rivelka::rtcp
