// Offers this side makes (RFC 8829 section 5.2) and the remote answers
// applied to them (section 5.10): transceivers that send one track or
// receive one, and a data-channel section, over one bundled transport
// (max-bundle, rtcp-mux, rtcp-rsize), with this side's ICE credentials,
// certificate fingerprint, "a=setup:actpass" and candidates.
//
//   jsep::OfferSettings s;
//   s.Codecs = &registry;
//   s.Transceivers = {{jsep::MediaKind::Video, jsep::Direction::RecvOnly},
//                     {jsep::MediaKind::Audio, jsep::Direction::RecvOnly}};
//   s.DataChannels = true;
//   s.ICE = agent.LocalCredentials(); s.Fingerprint = cert->Fingerprint();
//   auto offer = jsep::CreateOffer(s);
//   send(offer->SDP);
//   ... the peer's answer comes back:
//   auto applied = jsep::ApplyAnswer(answer_text, *offer, previous_remote_ice);
//   if (!applied) ...                  // a clear error; the offer stays pending
//   agent.SetRemote(applied->Remote.ICE, applied->Remote.Candidates);
//
// The answer is outside input, capped and checked as offers are
// (answer.hpp): it must answer this offer section by section, with codecs,
// feedback and header extensions of the offer only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "webrtclib/jsep/answer.hpp"

namespace webrtclib::jsep {

// One media section this side offers: it sends `Track` (SendOnly) or
// receives (RecvOnly).
struct Transceiver {
  MediaKind Kind = MediaKind::Video;
  Direction Dir = Direction::RecvOnly;
  LocalTrack Track;  // SendOnly only; its Kind is ignored
};

struct OfferSettings {
  // Every codec of a transceiver's kind is offered with its payload type,
  // with the kind's feedback and header extensions; not owned, set.
  const CodecRegistry* Codecs = nullptr;
  // One section each, in this order (mids "0", "1", ...), then the data
  // channels' section when `DataChannels`.
  std::vector<Transceiver> Transceivers;
  bool DataChannels = false;
  ICECredentials ICE;
  dtls::Fingerprint Fingerprint;
  // Written into the first section, then "a=end-of-candidates" when
  // `EndOfCandidates`.
  std::vector<ice::Candidate> Candidates;
  bool EndOfCandidates = false;
  uint64_t SessionID = 0;
  uint64_t SessionVersion = 2;
  uint16_t SCTPPort = 5000;
  uint64_t MaxMessageSize = 262144;
};

// What one section of the offer proposed.
struct OfferedMedia {
  std::string Mid;
  std::string Media;  // "audio", "video" or "application"
  Direction Dir = Direction::RecvOnly;
  std::vector<Codec> Codecs;
  std::vector<std::pair<uint8_t, Feedback>> RTCPFeedback;
  std::vector<HeaderExtension> Extensions;
};

struct Offer {
  std::string SDP;
  std::vector<OfferedMedia> Media;
};

// The most header extensions an offer numbers: the ids of the one-byte
// header (RFC 8285 section 4.2).
inline constexpr size_t MaxHeaderExtensions = 14;

// Makes an offer. Fails with "offer has no media sections" (no transceiver
// and no data channels), "invalid transceiver direction %q" (neither
// sendonly nor recvonly), "no %s codec registered" or "too many header
// extensions (more than 14)".
[[nodiscard]] common::Result<Offer> CreateOffer(const OfferSettings& settings);

// What a remote answer agreed to.
struct AppliedAnswer {
  // This side's DTLS role: the answer's "a=setup:active" makes it the
  // server, "passive" the client.
  dtls::Role Role = dtls::Role::Client;
  RemoteTransport Remote;
  // One per offered section, in order: this side's direction, the offered
  // codecs the answer kept (in the answer's order, retransmission codecs
  // last), the feedback and extensions both sides listed.
  std::vector<NegotiatedMedia> Media;
  // The answer restarts ICE (IsICERestart against the previous remote
  // credentials).
  bool ICERestart = false;
};

// Applies a remote answer to `offer`. `previous_remote` holds the remote
// credentials in use before (nothing on a first exchange). Errors, each
// leaving nothing behind: those of the size cap and the SDP reader,
// "answer has %d media sections, the offer %d", "answer's media section %d
// is %q, offered %q", "media section %d has no mid", "invalid mid %q",
// "duplicate mid %q", "answer's media section %d has mid %q, offered %q",
// "answer does not bundle media section %q", "answer's media section %q
// has no rtcp-mux", "answer's media section %q has no codec of the offer",
// "answer takes no media section", and those of the remote transport as
// CreateAnswer has them ("answer has no ICE credentials", "answer has no
// fingerprint", "invalid setup %q" — "actpass" among them —, the caps on
// candidates).
[[nodiscard]] common::Result<AppliedAnswer> ApplyAnswer(std::string_view answer, const Offer& offer,
                                                        const std::optional<ICECredentials>& previous_remote);

}  // namespace webrtclib::jsep
