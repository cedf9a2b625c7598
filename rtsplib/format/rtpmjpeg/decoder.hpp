// The JPEG RTP depacketiser (RFC 2435).
//
// Packets of one track go in in sequence-number order. A packet with
// fragment offset 0 starts an image (dropping any image under way); the
// others must continue it at exactly the offset gathered so far; the
// packet with the marker bit ends it, and the image comes out as a
// complete JPEG file: SOI, DQT with the two quantization tables (received
// in the first packet, where a single table serves both luma and chroma,
// or computed from Q), SOF0, the four typical Huffman
// tables, DRI when the image has restart markers, SOS, the scan data and
// EOI. Otherwise Decode answers ErrMorePacketsNeeded, or
// ErrNonStartingPacketAndNoPrevious for a continuation before any image
// start, both meaning "nothing to deliver".
//
// A lost packet shows as an offset that does not follow: the image is
// dropped ("received wrong fragment"), and so are its remaining packets,
// until the next image start. An image start that cannot be read (say a
// malformed quantization table header) drops its image the same way and
// nothing more. Since offsets are 24-bit numbers, an image
// gathers at most 16 MiB of scan data plus one packet.
//
//   rtpmjpeg::Decoder dec;
//   if (auto st = dec.Init(); !st) ...
//   auto jpeg = dec.Decode(pkt);
#pragma once

#include <optional>
#include <vector>

#include "rtsplib/format/rtpmjpeg/headers.hpp"
#include "rtsplib/format/rtpmjpeg/rtpmjpeg.hpp"
#include "rtsplib/rtp/packet.hpp"

namespace rivelka::format::rtpmjpeg {

class Decoder {
 public:
  // Always succeeds.
  [[nodiscard]] common::Status Init();

  // Takes the next packet of the track; returns a complete JPEG file or an
  // error, never both.
  [[nodiscard]] common::Result<common::SharedBytes> Decode(const rtp::Packet& pkt);

 private:
  void ResetFragments();
  [[nodiscard]] common::SharedBytes BuildImage() const;

  bool first_packet_received_ = false;
  // Scan data of the image under way, as parts of the packets' payloads.
  std::vector<common::SharedBytes> fragments_;
  size_t fragments_size_ = 0;  // also the offset that the next packet must carry
  // Headers of the latest image start.
  std::optional<HeaderJPEG> first_jpeg_header_;
  std::optional<HeaderRestartMarker> first_restart_header_;
  std::array<QuantizationTable, 2> quantization_tables_{};
};

}  // namespace rivelka::format::rtpmjpeg
