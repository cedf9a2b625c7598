// The AV1 RTP depacketiser.
//
// Packets of one track go in in sequence-number order; a temporal unit comes
// out at the packet with the marker bit (the timestamp is not looked at).
// Otherwise Decode answers ErrMorePacketsNeeded, or
// ErrNonStartingPacketAndNoPrevious for the pieces of an OBU whose start was
// missed, both meaning "nothing to deliver"; any other error reports a
// damaged packet or a lost one, and the decoder goes on with the next
// packet. A lost piece costs its OBU. The N bit is not looked at.
//
//   rtpav1::Decoder dec;
//   if (auto st = dec.Init(); !st) ...
//   auto tu = dec.Decode(pkt);
//
// The OBUs handed out share the packets' payload buffers; those rebuilt from
// pieces are new buffers (the pieces are copied as they arrive, at most
// MaxOBUSize bytes).
#pragma once

#include <cstddef>

#include "rtsplib/format/rtpav1/rtpav1.hpp"
#include "rtsplib/format/rtppayload/rtppayload.hpp"

namespace rivelka::format::rtpav1 {

class Decoder {
 public:
  Decoder();

  // Always succeeds.
  [[nodiscard]] common::Status Init();

  // Takes the next packet of the track; returns a complete temporal unit or
  // an error, never both. Errors besides the sentinels: "invalid payload
  // size", the LEB128 reader's ("not enough bytes"), "invalid OBU size",
  // "invalid W field", "received a subsequent fragment without previous
  // fragments", "discarding frame since a RTP packet is missing", "temporal
  // unit size (%d) is too big, maximum is %d", "OBU count (%d) exceeds
  // maximum allowed (%d)".
  [[nodiscard]] common::Result<TemporalUnit> Decode(const rtp::Packet& pkt);

 private:
  // The complete OBUs of one packet: the first ones kept, all counted.
  struct OBUs {
    TemporalUnit List;
    size_t Count = 0;
  };

  [[nodiscard]] common::Result<OBUs> DecodeOBUs(const rtp::Packet& pkt);

  rtppayload::Fragments fragments_;
  rtppayload::UnitBuffer frame_buffer_;
};

}  // namespace rivelka::format::rtpav1
