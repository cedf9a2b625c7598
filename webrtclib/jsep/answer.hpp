// Answers to remote offers (RFC 8829 section 5.3): which of the offered
// media sections this side takes, with which codecs, header extensions and
// feedback, over one bundled transport (max-bundle, rtcp-mux), and the
// remote side's ICE credentials, certificate fingerprint, DTLS role and
// candidates.
//
//   jsep::AnswerSettings s;
//   s.Codecs = &registry;                  // jsep::IncomingCodecs() for a reader
//   s.ICE = {ufrag, pwd};
//   s.Fingerprint = certificate_fingerprint;
//   auto answer = jsep::CreateAnswer(offer_text, s);
//   if (!answer) ...                       // a clear error; nothing else is touched
//   send(answer->SDP); agent.SetRemote(answer->Remote.ICE, answer->Remote.Candidates);
//
// The offer is outside input: its size, sections, candidates and RTP stream
// identifiers are capped, and every value this side relies on is checked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "webrtclib/dtls/engine.hpp"
#include "webrtclib/dtls/fingerprint.hpp"
#include "webrtclib/ice/candidate.hpp"
#include "webrtclib/jsep/codec.hpp"

namespace webrtclib::jsep {

// Caps on an offer.
inline constexpr size_t MaxDescriptionSize = 64 * 1024;  // bytes of SDP text
inline constexpr size_t MaxMediaSections = 64;
inline constexpr size_t MaxCandidates = 64;  // in the whole description
inline constexpr size_t MaxRids = 8;         // per media section
inline constexpr size_t MaxRidLength = 16;   // what the one-byte header extension carries
inline constexpr size_t MaxMidLength = 32;
inline constexpr size_t MaxSignalledSSRCs = 16;  // per media section; more are not read

// The offer wants this side to send on a kind that has no codec in common
// with it. The peer connection reports it as "codecs not supported by
// client".
inline constexpr common::ErrorKind ErrNoCommonCodec{"no codec in common with the offer"};

enum class Direction : uint8_t { SendRecv, SendOnly, RecvOnly, Inactive };

// "sendrecv", "sendonly", "recvonly", "inactive".
[[nodiscard]] std::string_view String(Direction d);

struct ICECredentials {
  std::string Ufrag;
  std::string Pwd;

  friend bool operator==(const ICECredentials&, const ICECredentials&) = default;
};

// Checks credentials against RFC 8839 section 5.4: a user fragment of 4 to
// 256 and a password of 22 to 256 ice-chars (letters, digits, "+", "/").
// Fails with "invalid ice-ufrag %q" or "invalid ice-pwd".
[[nodiscard]] common::Status ValidateCredentials(const ICECredentials& c);

// Whether a remote description restarts ICE (RFC 8839 section 4.4.1.1.1):
// it carries a user fragment or password other than the previous remote
// one. Never for the first description (no previous credentials).
[[nodiscard]] bool IsICERestart(const std::optional<ICECredentials>& previous, const ICECredentials& now);

// A track this side sends: its identifiers in "a=msid" (RFC 8830) and its
// SSRCs in "a=ssrc" (RFC 5576), the retransmission SSRC paired by
// "a=ssrc-group:FID" when retransmission is negotiated (0: none).
struct LocalTrack {
  MediaKind Kind = MediaKind::Video;
  std::string StreamID;
  std::string TrackID;
  uint32_t SSRC = 0;
  uint32_t RtxSSRC = 0;
  std::string CNAME;
};

struct AnswerSettings {
  // The codecs, feedback and header extensions of this side; not owned, set.
  const CodecRegistry* Codecs = nullptr;
  // Publishing: the kinds of `Tracks` are sent (one track per kind), others
  // are not taken. Reading: every audio and video section is received.
  bool Publish = false;
  std::vector<LocalTrack> Tracks;
  // Whether a data-channel section is taken.
  bool DataChannels = false;
  ICECredentials ICE;
  dtls::Fingerprint Fingerprint;
  // Written into the first taken section, in this order; then
  // "a=end-of-candidates" when `EndOfCandidates` (gathering has ended).
  std::vector<ice::Candidate> Candidates;
  bool EndOfCandidates = false;
  // The "o=" line's session id and version (RFC 8829 section 5.3.1).
  uint64_t SessionID = 0;
  uint64_t SessionVersion = 2;
  // The SCTP port and largest message of this side's data channels.
  uint16_t SCTPPort = 5000;
  uint64_t MaxMessageSize = 262144;
  // The remote credentials of the offer answered before on this connection;
  // nothing for the first offer. An offer with others restarts ICE: this
  // side then answers with new credentials of its own in `ICE`.
  std::optional<ICECredentials> PreviousRemoteICE;
};

// One RTP header extension: its id in the offer and its URI.
struct HeaderExtension {
  uint16_t ID = 0;
  std::string URI;

  friend bool operator==(const HeaderExtension&, const HeaderExtension&) = default;
};

// What was agreed for one offered media section.
struct NegotiatedMedia {
  std::string Mid;
  std::string Media;  // "audio", "video", "application", ...
  bool Rejected = false;
  Direction Dir = Direction::Inactive;  // this side's direction in the answer
  // Offered payload types this side accepts, in offer order: media codecs,
  // then their retransmission codecs ("apt=" naming an accepted one).
  std::vector<Codec> Codecs;
  // Per accepted payload type, the feedback both sides handle.
  std::vector<std::pair<uint8_t, jsep::Feedback>> RTCPFeedback;
  std::vector<HeaderExtension> Extensions;
  // RTP stream identifiers this side receives (simulcast, RFC 8853), in
  // offer order.
  std::vector<std::string> Rids;
  // SSRCs the peer names for the section it sends ("a=ssrc", RFC 5576),
  // media and retransmission, at most MaxSignalledSSRCs; empty when this
  // side does not receive it.
  std::vector<uint32_t> SSRCs;
  bool ReducedSizeRTCP = false;  // rtcp-rsize, RFC 5506
};

// What the answer learnt about the remote side's transport.
struct RemoteTransport {
  ICECredentials ICE;
  dtls::Fingerprint Fingerprint;
  std::vector<ice::Candidate> Candidates;  // those of the bundled sections
  bool EndOfCandidates = false;
  bool Trickle = false;         // "a=ice-options:trickle"
  uint16_t SCTPPort = 0;        // 0: no data channels
  uint64_t MaxMessageSize = 0;  // 0: no data channels
};

struct Answer {
  std::string SDP;
  // This side's DTLS role: "a=setup:passive" answers "actpass" and
  // "active" (this side is the DTLS server), "a=setup:active" answers
  // "passive".
  dtls::Role Role = dtls::Role::Server;
  RemoteTransport Remote;
  std::vector<NegotiatedMedia> Media;  // one per offered section, in order
  // The offer restarts ICE (IsICERestart against PreviousRemoteICE).
  bool ICERestart = false;
};

// Reads an offer and makes this side's answer. Errors, each leaving nothing
// behind: "session description too large: %d bytes (at most %d)", the SDP
// reader's error, "too many media sections", "offer has no media sections",
// "media section %d has no mid", "invalid mid %q", "duplicate mid %q",
// "offer has no ICE credentials", ValidateCredentials' errors, "offer has
// no fingerprint", Fingerprint::Parse's errors wrapped in "invalid
// fingerprint attribute: %w", "invalid setup %q", "too many candidates
// (more than %d)", "invalid candidate: ...", "too many rids in media
// section %q (more than %d)", "invalid rid %q", "offer takes no media
// section" (nothing could be accepted), and ErrNoCommonCodec.
[[nodiscard]] common::Result<Answer> CreateAnswer(std::string_view offer, const AnswerSettings& settings);

}  // namespace webrtclib::jsep
