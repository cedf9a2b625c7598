// MPEG transport stream over RTP (RFC 2250 section 2): whole 188-byte TS
// packets, several per RTP packet, under the static payload type 33, without
// a payload header and without the marker bit.
//
// `Encoder` (encoder.hpp) packs TS packets into RTP packets; `Decoder`
// (decoder.hpp) cuts RTP payloads back into TS packets. Neither keeps state
// beyond the encoder's sequence numbers: the TS packets carry their own
// timing and continuity counters, which the demuxer behind the decoder uses
// to notice losses.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rivelka::format::rtpmpegts {

inline constexpr size_t TSPacketSize = 188;
inline constexpr uint8_t SyncByte = 0x47;
inline constexpr uint8_t PayloadType = 33;

// The default PayloadMaxSize: seven TS packets, as most senders use.
inline constexpr int DefaultPayloadMaxSize = 7 * TSPacketSize;

}  // namespace rivelka::format::rtpmpegts
