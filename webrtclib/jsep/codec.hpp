// The codecs and RTP header extensions a peer connection can negotiate, per
// media kind, and the rules by which an offered codec matches one of them.
//
// A `CodecRegistry` is filled once before a connection negotiates: codecs
// with their payload type (used when this side offers), the RTCP feedback
// the connection's RTP stages handle, and the header extensions it reads.
// Answers (answer.hpp) keep the offerer's payload types and extension ids
// and take from the registry only what both sides support.
//
//   jsep::CodecRegistry reg = jsep::IncomingCodecs();     // what a reader accepts
//   reg.FindMatch(jsep::MediaKind::Video, offered);        // first registered codec that matches
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace webrtclib::jsep {

enum class MediaKind : uint8_t { Audio, Video };

// "audio", "video".
[[nodiscard]] std::string_view String(MediaKind k);

// One codec: "a=rtpmap" (MIME type as "<kind>/<encoding>", clock rate,
// channels, 0 when the line states none), "a=fmtp" and the payload type.
struct Codec {
  std::string MimeType;
  uint32_t ClockRate = 0;
  uint16_t Channels = 0;
  std::string Fmtp;
  uint8_t PayloadType = 0;

  // The encoding name: the part of `MimeType` after the "/".
  [[nodiscard]] std::string_view Name() const;

  friend bool operator==(const Codec&, const Codec&) = default;
};

// One RTCP feedback type with its parameter ("nack", "nack pli",
// "transport-cc"), as "a=rtcp-fb" writes it after the payload type.
using Feedback = std::string;

// The header extension URIs of RFC 8843, RFC 8852 and the transport-wide
// congestion-control draft.
inline constexpr std::string_view ExtMid = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr std::string_view ExtRtpStreamID = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
inline constexpr std::string_view ExtRepairedRtpStreamID = "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id";
inline constexpr std::string_view ExtTransportCC =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// Whether an offered codec is the same codec as a registered one: equal
// MIME types without regard to case, equal clock rates, equal channel
// counts (an audio codec that states none has one), and, for the codecs
// whose fmtp parameters change the bitstream, equal parameters: H.264's
// profile (from profile-level-id, RFC 6184 section 8.1; the level may
// differ) and packetization-mode, the profile of VP9 ("profile-id"), H.265
// ("profile-id") and AV1 ("profile"). Retransmission codecs are matched by
// the caller through "apt".
[[nodiscard]] bool CodecsMatch(MediaKind kind, const Codec& offered, const Codec& registered);

// The value of one parameter of an fmtp line ("a=b;c=d", blanks around the
// parts ignored, names without regard to case), or none.
[[nodiscard]] std::optional<std::string_view> FmtpParameter(std::string_view fmtp, std::string_view name);

class CodecRegistry {
 public:
  // Adds a codec of the kind. Fails with "invalid payload type %d" outside
  // 0-127 and 72-76 excluded (RFC 5761 section 4), "payload type %d
  // already registered", or "invalid codec %q" for a MIME type without
  // "/" or a clock rate of 0.
  [[nodiscard]] common::Status RegisterCodec(MediaKind kind, Codec codec);
  // Adds an RTCP feedback type handled for every codec of the kind (a
  // repeated one is kept once).
  void RegisterFeedback(MediaKind kind, Feedback fb);
  // Adds a header extension read and written for the kind (kept once).
  void RegisterHeaderExtension(MediaKind kind, std::string uri);

  // In registration order.
  [[nodiscard]] const std::vector<Codec>& Codecs(MediaKind kind) const;
  [[nodiscard]] const std::vector<Feedback>& Feedbacks(MediaKind kind) const;
  [[nodiscard]] const std::vector<std::string>& HeaderExtensions(MediaKind kind) const;

  // The first registered codec of the kind that matches `offered`
  // (CodecsMatch), never a retransmission codec; none when there is none.
  [[nodiscard]] const Codec* FindMatch(MediaKind kind, const Codec& offered) const;
  // Whether a retransmission codec ("rtx", RFC 4588) with that clock rate is
  // registered for the kind.
  [[nodiscard]] bool HasRtx(MediaKind kind, uint32_t clock_rate) const;

 private:
  struct PerKind {
    std::vector<Codec> codecs;
    std::vector<Feedback> feedback;
    std::vector<std::string> extensions;
  };
  PerKind& Of(MediaKind k) { return k == MediaKind::Audio ? audio_ : video_; }
  [[nodiscard]] const PerKind& Of(MediaKind k) const { return k == MediaKind::Audio ? audio_ : video_; }
  [[nodiscard]] bool Taken(uint8_t pt) const;

  PerKind audio_;
  PerKind video_;
};

// The RTCP feedback and header extensions of every connection: negative
// acknowledgements and picture-loss requests for video, transport-wide
// congestion control for both kinds, and the media and RTP stream
// identifiers of bundled and simulcast video.
void RegisterDefaultFeedbackAndExtensions(CodecRegistry& reg);

// The registry of a connection that receives: every codec the server takes
// in (AV1, VP9 profiles 0-3, VP8, H.265 profiles 1-2, H.264 baseline and
// constrained baseline, each with its retransmission codec; multichannel
// and stereo Opus, G.722, G.711 mono and stereo, L16 at 8, 16 and 48 kHz),
// with the default feedback and extensions.
[[nodiscard]] CodecRegistry IncomingCodecs();

}  // namespace webrtclib::jsep
