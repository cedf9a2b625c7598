// RTP inside the stream: the depacketisers that turn the packets of a
// publisher that works with RTP into payloads, and the packetisers that turn
// payloads into packets for the RTSP server streams and the readers that send
// RTP.
//
// Both are chosen by the kind of format and set up from its fields through
// the format's own CreateDecoder / CreateEncoder; the stream adds its
// maximum payload size and, when it passes received packets on and has to
// re-packetise them from some point on, the SSRC and sequence number to
// continue from.
//
//   auto dec = NewRTPDecoder(*format);          // nullptr: no decoder for this kind
//   auto d = (*dec)->Decode(pkt);               // d->Payload may hold nothing yet
//   auto enc = NewRTPEncoder(*format, 1460, std::nullopt, std::nullopt);
//   auto pkts = (*enc)->Encode(payload);        // timestamps: offsets inside the unit
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/error.hpp"
#include "internal/unit/unit.hpp"
#include "rtsplib/format/format.hpp"
#include "rtsplib/rtp/packet.hpp"

namespace velm::stream {

class RTPDecoder {
 public:
  struct Decoded {
    // The completed unit's payload, or none (std::monostate) while it is
    // still incomplete.
    unit::Payload Payload;
    // The RTP timestamp of the completed unit's packets. It differs from the
    // packet's own when a packet of a new timestamp completed the previous
    // unit (H.264 senders that never set the marker bit).
    uint32_t Timestamp = 0;
  };

  virtual ~RTPDecoder() = default;

  // Takes the next packet of the track. "More packets needed" and
  // "continuation without its start" give no payload and no error; any other
  // error is the packet's.
  [[nodiscard]] virtual common::Result<Decoded> Decode(const rivelka::rtp::Packet& pkt) = 0;
};

class RTPEncoder {
 public:
  virtual ~RTPEncoder() = default;

  // The packets of one payload, with the encoder's payload type, SSRC,
  // consecutive sequence numbers and marker bits; timestamps are 0, or for
  // Opus the offset of each packet inside the unit. A payload of another
  // kind than the encoder's fails.
  [[nodiscard]] virtual common::Result<std::vector<rivelka::rtp::Packet>> Encode(const unit::Payload& payload) = 0;
};

// The depacketiser of the format's kind, or nullptr for kinds without one
// (G.722, G.726, Speex, Vorbis, MPEG-TS, generic formats): their units
// travel as RTP packets only. Fails with the format's decoder creation error.
[[nodiscard]] common::Result<std::unique_ptr<RTPDecoder>> NewRTPDecoder(const rivelka::format::Format& format);

// What NewRTPEncoder fails with for a kind without packetiser.
inline constexpr common::ErrorKind ErrRTPEncoderNotAvailable{"RTP encoder not available"};

// The packetiser of the format's kind, with the largest payload
// `max_payload_size`, and the SSRC and initial sequence number when given
// (drawn from the secure random source otherwise). A generic format whose
// rtpmap begins with "flac/" gets an encoder that makes no packets. Fails
// with "RTP encoder not available for format %T" for other kinds without a
// packetiser (of kind ErrRTPEncoderNotAvailable), or with the packetiser's
// set-up error.
[[nodiscard]] common::Result<std::unique_ptr<RTPEncoder>> NewRTPEncoder(const rivelka::format::Format& format,
                                                                      int max_payload_size,
                                                                      std::optional<uint32_t> ssrc,
                                                                      std::optional<uint16_t> initial_sequence_number);

// The duration of an Opus packet in 48 kHz samples, from its TOC byte
// (RFC 6716 section 3.1); 0 for an empty packet.
[[nodiscard]] int64_t OpusPacketDuration(common::ByteView packet);

// The picture ID with which every VP9 stream starts, so that readers that
// compare streams see the same numbering.
inline constexpr uint16_t VP9InitialPictureID = 13743;

}  // namespace velm::stream
