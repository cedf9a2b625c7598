// What a reading peer connection receives: one remote media track.
//
// Packets leave a track renumbered from a random start, without the
// padding-only packets that senders use to probe bandwidth (the numbers
// handed on stay consecutive across them), and without the transport-wide
// congestion-control header extension, which only the connection reads.
#pragma once

#include <cstdint>

#include "rtsplib/rtp/packet.hpp"

namespace velm::protocols::webrtc {

// Removes the header extension element with this id, in place; a packet
// left without elements loses its extension header (flag off, profile 0).
// Nothing happens for id 0 or a packet without that element.
void stripTWCCExtension(rivelka::rtp::Packet& pkt, uint8_t twcc_ext_id);

// The renumbering of one track: the first packet with payload takes the
// number `start`, every later one its distance to that packet, less the
// padding-only packets dropped in between.
class SequenceRenumberer {
 public:
  explicit SequenceRenumberer(uint16_t start) : offset_(start) {}

  // Renumbers a packet with payload and returns true; returns false for a
  // padding-only packet, which is to be dropped.
  [[nodiscard]] bool Process(rivelka::rtp::Packet& pkt);

 private:
  uint16_t offset_;
  bool set_ = false;
};

}  // namespace velm::protocols::webrtc
