// The record in which media travels through the server.
//
// A publisher's converter turns every frame, access unit or RTP packet it
// receives into a `Unit` and hands it to `WriteUnit` of its sub-stream; the
// stream completes it (timestamps, NTP time, payload, RTP packets) and then
// shares the very same record, read-only, with every reader registered for
// its media and format. The format is passed beside the unit, never stored
// in it.
//
//   unit::Unit u;
//   u.PTS = pts;                                  // in the format's clock rate
//   u.Payload = unit::PayloadH264(std::move(nalus));
//   sub_stream->WriteUnit(media, format, std::move(u));
//
// Payload kinds: one type per codec, so that a reader tells the codec from
// the kind. Each holds either a list of byte strings or one byte string, and
// each distinguishes a null content (no payload: a unit still waiting for
// the rest of its RTP packets, or filtered down to nothing by a remuxer)
// from a present but empty one (a payload). `NilPayload` tells the two
// apart; every reader callback asks it first.
//
// Byte strings are shared buffers: a payload is never copied per reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "common/bytes.hpp"
#include "rtsplib/rtp/packet.hpp"

namespace velm::unit {

// A payload made of an ordered list of byte strings (NAL units, OBUs,
// access units, frames). An absent list is the null payload.
struct ListPayload {
  std::optional<std::vector<common::SharedBytes>> Value;

  ListPayload() = default;
  explicit ListPayload(std::vector<common::SharedBytes> v) : Value(std::move(v)) {}

  [[nodiscard]] bool Nil() const noexcept { return !Value.has_value(); }
};

// A payload made of one byte string (a frame, an image, samples). An absent
// string is the null payload.
struct BytesPayload {
  std::optional<common::SharedBytes> Value;

  BytesPayload() = default;
  explicit BytesPayload(common::SharedBytes v) : Value(std::move(v)) {}

  [[nodiscard]] bool Nil() const noexcept { return !Value.has_value(); }
};

// The NAL units of one H.264 access unit, without start codes or lengths.
struct PayloadH264 : ListPayload {
  using ListPayload::ListPayload;
};
// The NAL units of one H.265 access unit, same framing.
struct PayloadH265 : ListPayload {
  using ListPayload::ListPayload;
};
// The OBUs of one AV1 temporal unit.
struct PayloadAV1 : ListPayload {
  using ListPayload::ListPayload;
};
// One VP8 frame.
struct PayloadVP8 : BytesPayload {
  using BytesPayload::BytesPayload;
};
// One VP9 frame.
struct PayloadVP9 : BytesPayload {
  using BytesPayload::BytesPayload;
};
// One MPEG-4 Visual frame, with its start codes.
struct PayloadMPEG4Video : BytesPayload {
  using BytesPayload::BytesPayload;
};
// One MPEG-1/2 video frame.
struct PayloadMPEG1Video : BytesPayload {
  using BytesPayload::BytesPayload;
};
// One JPEG image.
struct PayloadMJPEG : BytesPayload {
  using BytesPayload::BytesPayload;
};
// Opus packets in order, the first one at the unit's PTS.
struct PayloadOpus : ListPayload {
  using ListPayload::ListPayload;
};
// MPEG-4 audio access units (raw, no ADTS headers) in order, the first one
// at the unit's PTS.
struct PayloadMPEG4Audio : ListPayload {
  using ListPayload::ListPayload;
};
// One LATM AudioMuxElement.
struct PayloadMPEG4AudioLATM : BytesPayload {
  using BytesPayload::BytesPayload;
};
// MPEG-1/2 audio frames.
struct PayloadMPEG1Audio : ListPayload {
  using ListPayload::ListPayload;
};
// AC-3 frames.
struct PayloadAC3 : ListPayload {
  using ListPayload::ListPayload;
};
// G.711 samples, one byte per sample and channel, channels interleaved.
struct PayloadG711 : BytesPayload {
  using BytesPayload::BytesPayload;
};
// LPCM samples, channels interleaved, big-endian (as in the RTP payload).
struct PayloadLPCM : BytesPayload {
  using BytesPayload::BytesPayload;
};
// One KLV unit.
struct PayloadKLV : BytesPayload {
  using BytesPayload::BytesPayload;
};
// One FLAC frame (carried with a generic format whose rtpmap begins with
// "flac/").
struct PayloadFLAC : BytesPayload {
  using BytesPayload::BytesPayload;
};

// One of the 17 kinds, or none (std::monostate).
using Payload = std::variant<std::monostate, PayloadH264, PayloadH265, PayloadAV1, PayloadVP8, PayloadVP9,
                             PayloadMPEG4Video, PayloadMPEG1Video, PayloadMJPEG, PayloadOpus, PayloadMPEG4Audio,
                             PayloadMPEG4AudioLATM, PayloadMPEG1Audio, PayloadAC3, PayloadG711, PayloadLPCM,
                             PayloadKLV, PayloadFLAC>;

// True when the payload holds no kind, or a kind whose content is null.
[[nodiscard]] bool IsNil(const Payload& p) noexcept;

struct Unit {
  // Presentation time, in units of the format's clock rate.
  int64_t PTS = 0;
  // Absolute time of the unit: from the publisher's protocol, or estimated
  // by the stream from the server's clock.
  std::chrono::system_clock::time_point NTP{};
  // The RTP packets that carry this unit: as received from a publisher that
  // works with RTP, or generated by the stream; empty otherwise.
  std::vector<rivelka::rtp::Packet> RTPPackets;
  // The decoded content.
  unit::Payload Payload;

  // True when the unit has no payload (see IsNil).
  [[nodiscard]] bool NilPayload() const noexcept { return IsNil(Payload); }
};

// The byte strings of a unit whose payload is of the list kind P (such as
// PayloadH264); null when the payload is of another kind or null.
template <typename P>
[[nodiscard]] const std::vector<common::SharedBytes>* PayloadList(const Unit& u) {
  const auto* p = std::get_if<P>(&u.Payload);
  return p != nullptr && p->Value ? &*p->Value : nullptr;
}

// The byte string of a unit whose payload is of the one-string kind P (such
// as PayloadVP8); null when the payload is of another kind or null.
template <typename P>
[[nodiscard]] const common::SharedBytes* PayloadBytes(const Unit& u) {
  const auto* p = std::get_if<P>(&u.Payload);
  return p != nullptr && p->Value ? &*p->Value : nullptr;
}

}  // namespace velm::unit
