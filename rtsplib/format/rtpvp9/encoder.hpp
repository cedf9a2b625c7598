// The VP9 RTP packetiser (RFC 9628, non-flexible mode).
//
// The frame's uncompressed header tells key frames and their size. Every
// payload begins with a descriptor carrying I (a 15-bit picture ID), P on
// every packet of a frame that is not a key frame, B on the first packet, E
// on the last, and Z; the first packet of a key frame also carries V and the
// scalability structure: one spatial layer of the frame's size and one
// picture group entry (temporal layer 0, switching up point, one reference
// to the picture before). That first packet has an 11-byte descriptor, every
// other one a 3-byte descriptor; each carries at most `PayloadMaxSize` minus
// its descriptor of the frame. The picture ID starts at the low 15 bits of
// `InitialPictureID` and grows by one per frame, from 32767 back to 0. Only
// the last packet of the frame has the marker bit. Timestamps are 0: the
// caller adds the frame's RTP time.
//
//   rtpvp9::Encoder enc;
//   enc.PayloadType = 96;
//   if (auto st = enc.Init(); !st) ...
//   auto pkts = enc.Encode(frame);
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/bytes.hpp"
#include "rtsplib/format/rtppayload/rtppayload.hpp"
#include "rtsplib/format/rtpvp9/rtpvp9.hpp"

namespace rivelka::format::rtpvp9 {

class Encoder : public rtppayload::EncoderBase {
 public:
  uint8_t PayloadType = 0;
  // Picture ID of the first frame (its low 15 bits); drawn at random by Init
  // when absent.
  std::optional<uint16_t> InitialPictureID;

  // Fills the defaults (rtppayload::EncoderBase::InitDefaults), then
  // InitialPictureID. A failure of the random source is returned.
  [[nodiscard]] common::Status Init();

  // The packets of one frame (a superframe counts as one frame, read by the
  // header of its first frame). Fails, giving no packets and leaving the
  // picture ID as it was, with the error of the frame header when it does
  // not read. The frame is copied. A `PayloadMaxSize` that leaves no room
  // after the descriptor gives one byte of the frame per packet.
  [[nodiscard]] common::Result<std::vector<rtp::Packet>> Encode(common::ByteView frame);

 private:
  uint16_t picture_id_ = 0;  // of the next frame, 15 bits
};

}  // namespace rivelka::format::rtpvp9
