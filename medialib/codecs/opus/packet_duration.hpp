// The duration of an Opus packet from its TOC byte (RFC 6716 3.1), so that
// the stream core, the recorder and the muxers can advance timestamps without
// decoding.
#pragma once

#include <cstdint>

#include "common/bytes.hpp"

namespace pelkora::opus {

// The packet's duration in 48 kHz samples: the frame duration of the TOC's
// configuration times the frame count (1 for code 0, 2 for codes 1 and 2, the
// low 6 bits of the second byte for code 3). An empty packet, and a code 3
// packet without its count byte, last 0.
[[nodiscard]] int64_t PacketDuration2(common::ByteView pkt);

}  // namespace pelkora::opus
