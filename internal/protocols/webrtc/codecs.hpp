// The codecs a peer connection negotiates.
//
// Reading, this side takes every codec a browser, a phone or another
// server may send (the incoming tables, with fixed payload types).
// Publishing, it offers exactly the codecs of its outbound tracks, track i
// with payload type 96 + i; since browsers want both kinds in a
// description, a connection without audio track gets a "audio/PCMU" track
// that never carries packets, and one without video track registers a
// "video/VP8" placeholder on the next free payload type.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "webrtclib/jsep/codec.hpp"

namespace velm::protocols::webrtc {

class OutboundTrack;

// A codec as a track offers it: MIME type ("video/H264"), clock rate,
// channel count (0: not stated), fmtp line, RTCP feedback (always empty:
// the connection registers feedback per kind).
struct CodecCapability {
  std::string MimeType;
  uint32_t ClockRate = 0;
  uint16_t Channels = 0;
  std::string SDPFmtpLine;
  std::vector<std::string> RTCPFeedback;

  // "{MimeType:video/H264 ClockRate:90000 Channels:0 SDPFmtpLine: RTCPFeedback:[]}".
  [[nodiscard]] std::string String() const;

  friend bool operator==(const CodecCapability&, const CodecCapability&) = default;
};

// A row of the incoming tables.
struct IncomingCodec {
  CodecCapability Caps;
  uint8_t PayloadType = 0;
};

// In registration order.
[[nodiscard]] std::span<const IncomingCodec> incomingVideoCodecs();
[[nodiscard]] std::span<const IncomingCodec> incomingAudioCodecs();

// Whether a MIME type is video: the part before the first "/" is exactly
// "video". Everything else is audio.
[[nodiscard]] bool isVideoMimeType(std::string_view mime);

// Reading: every incoming video row, then every audio row. Fails with the
// registry's first error.
[[nodiscard]] common::Status registerIncomingCodecs(webrtclib::jsep::CodecRegistry& reg);

// Publishing: appends the "audio/PCMU" filler to `tracks` when none is
// audio, registers track i with payload type 96 + i (kept to 8 bits), then
// "video/VP8" with the payload type after the tracks' when none is video. Fails with the registry's first
// error.
[[nodiscard]] common::Status registerOutgoingCodecs(webrtclib::jsep::CodecRegistry& reg,
                                                    std::vector<std::shared_ptr<OutboundTrack>>& tracks);

// The RTCP feedback and header extensions of the connection's RTP stages:
// negative acknowledgements and picture-loss requests for video, the media
// and RTP stream identifiers of bundled and simulcast video, and
// transport-wide congestion control for both kinds.
void registerInterceptors(webrtclib::jsep::CodecRegistry& reg);

}  // namespace velm::protocols::webrtc
