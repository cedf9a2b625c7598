// MPEG-4 audio over RTP in the generic payload format of RFC 3640
// ("mpeg4-generic", mode AAC-hbr): raw access units (AUs), each announced by
// an AU-header with its size.
//
//   +---------+-----------+-----------+---------------+
//   | AU-headers-length (16 bits, in bits) | AU-headers | padding | AUs |
//   +---------+-----------+-----------+---------------+
//
// The first AU-header is AU-size (`SizeLength` bits) then AU-Index
// (`IndexLength` bits); each further one AU-size then AU-Index-delta
// (`IndexDeltaLength` bits); the indexes are always 0 (AUs in order, none
// interleaved), and no other AU-header field or auxiliary section is used.
// An AU too large for one packet is sent in fragments, each with one
// AU-header giving the size of the whole AU; the marker bit ends it.
//
// `Encoder` (encoder.hpp) packs the AUs of one access unit; `Decoder`
// (decoder.hpp) gives them back. The common contract is in
// rtsplib/format/rtppayload/rtppayload.hpp. This format has no
// ErrNonStartingPacketAndNoPrevious: nothing marks the first fragment of an
// AU, so a stray fragment is taken as the start of one, and the size
// announced in every fragment tells when the AU is whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace rivelka::format::rtpmpeg4audio {

// The size of the AU-headers-length field, in bytes.
inline constexpr size_t AUHeadersLengthSize = 2;

inline constexpr common::ErrorKind ErrMorePacketsNeeded{"need more packets"};

// The largest AU that the decoder joins from fragments (as for ADTS).
inline constexpr size_t MaxFragmentedAUSize = 5120;

// Samples per AU: the encoder's timestamp step (AAC frames of 1024 samples).
inline constexpr uint32_t SamplesPerAU = 1024;

// The widest AU-header field that a format may describe.
inline constexpr int MaxFieldLength = 100;

using AccessUnits = std::vector<common::SharedBytes>;

}  // namespace rivelka::format::rtpmpeg4audio
