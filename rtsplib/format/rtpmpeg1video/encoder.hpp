// The MPEG-1/2 video RTP packetiser (RFC 2250 section 3).
//
// The frame is cut at its start codes into pieces (sequence header, group
// of pictures header, picture header, slices). Pieces are batched in order
// while they fit `PayloadMaxSize` together with the 4-byte header and go
// out as one packet with the B and E bits set; a piece that alone does not
// fit is fragmented (B on the first packet, E on the last). Each packet
// carries the temporal reference and picture type of the latest picture
// header; S is set on the packet that holds the group of pictures header.
// Only the last packet of the frame has the marker bit. Timestamps are 0:
// the caller adds the frame's RTP time.
//
//   rtpmpeg1video::Encoder enc;
//   if (auto st = enc.Init(); !st) ...
//   auto pkts = enc.Encode(frame);
#pragma once

#include <cstdint>
#include <vector>

#include "rtsplib/format/rtpmpeg1video/rtpmpeg1video.hpp"
#include "rtsplib/format/rtppayload/rtppayload.hpp"

namespace rivelka::format::rtpmpeg1video {

class Encoder : public rtppayload::EncoderBase {
 public:
  // Fills the defaults (rtppayload::EncoderBase::InitDefaults).
  [[nodiscard]] common::Status Init();

  // The packets of one frame, which starts with a start code. Fails with
  // "frame is too short" on a frame that ValidateFrame refuses, and with
  // "invalid slice" on a picture header shorter than 6 bytes; no packets
  // are returned then.
  [[nodiscard]] common::Result<std::vector<rtp::Packet>> Encode(common::ByteView frame);

 private:
  // What the header of every packet of a batch says.
  struct Flags {
    uint16_t TemporalReference = 0;
    uint8_t PictureType = 0;
    bool SequenceHeader = false;  // S
  };

  void WriteBatch(const std::vector<common::ByteView>& batch, const Flags& flags, bool marker,
                  std::vector<rtp::Packet>& out);
  void WriteFragmented(common::ByteView piece, const Flags& flags, bool marker, std::vector<rtp::Packet>& out);
  void WriteAggregated(const std::vector<common::ByteView>& batch, const Flags& flags, bool marker,
                       std::vector<rtp::Packet>& out);
};

}  // namespace rivelka::format::rtpmpeg1video
