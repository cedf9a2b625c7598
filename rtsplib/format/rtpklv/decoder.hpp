// The KLV RTP depacketiser (RFC 6597).
//
// Packets of one track go in in sequence-number order. A packet whose
// payload begins with the universal-label prefix 06 0E 2B 34 starts a unit
// when none is under way; the following packets of the same timestamp are
// appended. The unit comes out at the marker bit, or as soon as it holds
// the size that its first item announces (key, length field and value;
// bytes beyond are dropped). Otherwise Decode answers ErrMorePacketsNeeded,
// or ErrNonStartingPacketAndNoPrevious for a packet that neither continues
// nor starts a unit (the receiver joined in the middle of one), both
// meaning "nothing to deliver".
//
// A gap in the sequence numbers or a change of timestamp within a unit
// drops the unit and the packet that showed it. A unit is at most
// MaxUnitSize bytes: a first item announcing more, or packets that grow the
// unit beyond, drop it with "KLV unit size (%d) is too big, maximum is %d".
// After every unit handed out or dropped, the next packet is taken without
// a sequence check.
//
//   rtpklv::Decoder dec;
//   if (auto st = dec.Init(); !st) ...
//   auto unit = dec.Decode(pkt);
#pragma once

#include <cstdint>

#include "rtsplib/format/rtpklv/rtpklv.hpp"
#include "rtsplib/rtp/packet.hpp"

namespace rivelka::format::rtpklv {

class Decoder {
 public:
  // Clears the state; always succeeds.
  [[nodiscard]] common::Status Init();

  // Takes the next packet of the track; returns a complete unit or an
  // error, never both.
  [[nodiscard]] common::Result<common::SharedBytes> Decode(const rtp::Packet& pkt);

 private:
  void Reset();
  [[nodiscard]] common::Result<common::SharedBytes> TakeUnit(size_t size);

  common::Bytes buffer_;       // the unit being gathered
  size_t expected_size_ = 0;   // 0 while unknown
  uint32_t current_timestamp_ = 0;
  bool assembling_ = false;
  uint16_t last_seq_num_ = 0;
  bool first_packet_received_ = false;  // last_seq_num_ is valid
};

}  // namespace rivelka::format::rtpklv
