// Motion JPEG over RTP (RFC 2435) on the static payload type 26.
//
// `Encoder` (encoder.hpp) takes one baseline JPEG image, keeps what the
// RTP/JPEG headers can describe (type, size, two quantization tables,
// restart interval) and sends the entropy-coded scan data in fragments
// addressed by byte offset; `Decoder` (decoder.hpp) gathers the fragments of
// one image and rebuilds a complete JPEG file around them, with the typical
// Huffman tables of ITU-T T.81 annex K.3 and the quantization tables
// received in-band or computed from the Q factor.
//
// The common contract (fields, Init, numbering, timestamps, sentinels) is in
// rtsplib/format/rtppayload/rtppayload.hpp; here the encoder has no
// `PayloadType` field.
#pragma once

#include <cstdint>

#include "common/error.hpp"

namespace rivelka::format::rtpmjpeg {

inline constexpr common::ErrorKind ErrMorePacketsNeeded{"need more packets"};
inline constexpr common::ErrorKind ErrNonStartingPacketAndNoPrevious{
    "received a non-starting fragment without any previous starting fragment"};

// RFC 3551 section 6: JPEG.
inline constexpr uint8_t PayloadType = 26;

}  // namespace rivelka::format::rtpmjpeg
