// The JPEG RTP packetiser (RFC 2435).
//
// Takes one baseline JPEG file (SOF0, 8-bit samples, three components, luma
// sampled 2x1 or 2x2 and chroma 1x1, chroma sharing one quantization table)
// whose Huffman tables are the typical ones of ITU-T T.81 annex K.3, which
// the receiver puts back. Sends type 0 or 1 (64 or 65 with a restart
// interval), Q 255 with the two quantization tables in the first packet,
// and the scan data after the SOS segment in fragments by byte offset; the
// last packet has the marker bit. Timestamps are 0: the caller adds the
// image's RTP time.
//
// The marker segments are walked by their lengths: tables of other kinds,
// application segments and comments are skipped; frames other than
// baseline (extended, progressive, lossless, arithmetic-coded) are refused.
//
//   rtpmjpeg::Encoder enc;
//   if (auto st = enc.Init(); !st) ...
//   auto pkts = enc.Encode(jpeg);
#pragma once

#include <vector>

#include "rtsplib/format/rtpmjpeg/rtpmjpeg.hpp"
#include "rtsplib/format/rtppayload/rtppayload.hpp"

namespace rivelka::format::rtpmjpeg {

// The largest header block of a packet: main header, restart marker header
// and quantization table header. PayloadMaxSize must exceed it.
inline constexpr size_t MaxHeadersSize = 8 + 4 + 132;

// Images up to this width and height fit the one-byte size fields.
inline constexpr int MaxImageDimension = 2040;

class Encoder : public rtppayload::EncoderBase {
 public:
  // Fills the defaults (rtppayload::EncoderBase::InitDefaults).
  [[nodiscard]] common::Status Init();

  // The packets of one JPEG image; on failure no packets and no sequence
  // numbers are used. Besides the errors of the marker segment records:
  // "image is too short", "segment length %d is invalid", "unsupported
  // JPEG frame type %d (only baseline is supported)", "SOF not found",
  // "chroma components use different quantization tables", "luminance
  // quantization table %d is missing", "chrominance quantization table %d is
  // missing", "restart interval must not be zero", "image size %dx%d is too
  // big, maximum is %d", "scan data size %d is too big" and "payload size
  // limit %d is too small".
  [[nodiscard]] common::Result<std::vector<rtp::Packet>> Encode(common::ByteView image);
};

}  // namespace rivelka::format::rtpmjpeg
