// The SDP conversions of trickle ICE and ICE restart (RFC 8840, RFC 9725):
// what the PATCH handler and the session's candidates task read from a
// fragment, and the fragment a restart answers with.
//
//   auto ufrag = parseOfferUfrag(offer);               // the offer's current ICE user
//   auto creds = sdpFragmentToCredentials(frag);       // a new ufrag: a restart
//   auto restarted = replaceICECredentials(offer, creds->ufrag, creds->pwd);
//   auto cands = sdpFragmentToCandidates(frag);        // one per a=candidate
//   auto back = fullAnswerToSDPFragment(answer.SDP);   // the 200 of a restart
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "internal/protocols/webrtc/peer_connection.hpp"
#include "internal/protocols/whip/sdp_fragment.hpp"

namespace velm::servers::webrtc {

struct iceCredentials {
  std::string ufrag;
  std::string pwd;
};

// The first non-empty "ice-ufrag" of the offer's medias, else of its
// session; empty when there is none or the offer does not parse.
[[nodiscard]] std::string parseOfferUfrag(std::string_view offer);

// The offer with every "a=ice-ufrag:" and "a=ice-pwd:" line replaced, its
// line separator ("\r\n" when it holds one, else "\n") kept; nothing else
// changes.
[[nodiscard]] std::string replaceICECredentials(std::string_view offer, std::string_view ufrag, std::string_view pwd);

// The first media whose first "ice-ufrag" and "ice-pwd" are both set, else
// the session's last ones when both are set; else "ICE credentials not
// found".
[[nodiscard]] common::Result<iceCredentials> sdpFragmentToCredentials(const protocols::whip::SDPFragment& frag);

// Every media's candidates, in order, with its "mid" as media id and media
// line index. Fails with "mid attribute is missing" or "invalid mid
// attribute" (a mid that is not a 16-bit decimal number). Session-level
// candidates are ignored.
[[nodiscard]] common::Result<std::vector<protocols::webrtc::ICECandidateInit>> sdpFragmentToCandidates(
    const protocols::whip::SDPFragment& frag);

// The fragment of a full answer: "a=ice-options:trickle ice2", the
// session's credentials, then each media that carries candidates or
// credentials with its mid, credentials, candidates and
// "a=end-of-candidates". Fails with the SDP reader's error, "mid attribute
// is missing" or "no credentials or candidates found in the answer".
[[nodiscard]] common::Result<protocols::whip::SDPFragment> fullAnswerToSDPFragment(std::string_view answer);

}  // namespace velm::servers::webrtc
