// RTCP generic negative acknowledgement, NACK (RFC 4585 section 6.2.1): the
// receiver of an RTP stream names packets it lost so that the sender sends
// them again. A transport-layer feedback message (PT 205, FMT 1) whose
// feedback control information is one or more pairs of a packet id (the
// sequence number of a lost packet) and a bitmask of the 16 packets after
// it that were lost too (BLP, least significant bit first).
//
//    0                   1                   2                   3
//   |V=2|P|  FMT=1  |    PT=205     |             length            |
//   |                  SSRC of packet sender                        |
//   |                  SSRC of media source                         |
//   |            PID                |             BLP               |  one or
//   :                              ...                              :  more
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace rivelka::rtcp {

struct NackPair {
  uint16_t PacketID = 0;
  uint16_t LostPackets = 0;  // bit i: PacketID + i + 1 lost too

  friend bool operator==(const NackPair&, const NackPair&) = default;
};

struct GenericNack {
  uint32_t SenderSSRC = 0;
  uint32_t MediaSSRC = 0;
  std::vector<NackPair> Nacks;  // at least one

  // The pairs naming `lost`, sequence numbers in sending order (each
  // later than the one before it, modulo 2^16): the fewest pairs for a run
  // read in that order.
  [[nodiscard]] static std::vector<NackPair> PairsFor(std::span<const uint16_t> lost);

  // Calls `fn` with every sequence number the pairs name, in pair order.
  template <typename Fn>
  void ForEachLost(Fn&& fn) const {
    for (const auto& p : Nacks) {
      fn(p.PacketID);
      for (int i = 0; i < 16; ++i) {
        if ((p.LostPackets >> i) & 1) fn(static_cast<uint16_t>(p.PacketID + i + 1));
      }
    }
  }

  // Reads exactly one whole packet (header included). Fails when there is
  // no pair or the length leaves part of one.
  [[nodiscard]] common::Status Unmarshal(common::ByteView raw);
  // Fails without pairs.
  [[nodiscard]] common::Status MarshalTo(common::Bytes& out) const;
  [[nodiscard]] common::Result<common::Bytes> Marshal() const;

  friend bool operator==(const GenericNack&, const GenericNack&) = default;
};

}  // namespace rivelka::rtcp
