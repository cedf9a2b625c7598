// The body of WHIP and WHEP trickle-ICE and ICE-restart exchanges, media
// type "application/trickle-ice-sdpfrag" (RFC 8840): SDP attribute lines and
// media lines without a session head.
//
//   whip::SDPFragment frag;
//   if (auto ok = frag.Unmarshal(body); !ok) return BadRequest(ok.error());
//   for (const auto& a : frag.Attributes) ...     // a=ice-ufrag, a=ice-pwd
//   for (const auto& m : frag.Medias) ...         // m= with a=mid, a=candidate
//   common::Bytes out = frag.Marshal();
//
// The reader is the tolerant SDP reader of sdp::SessionDescription; the
// writer emits only "a=" and "m=" lines, so a parsed fragment comes out
// normalised.
#pragma once

#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "rtsplib/sdp/session_description.hpp"

namespace velm::protocols::whip {

struct SDPFragment {
  // Session-level attributes, in order; an empty value is a flag.
  std::vector<rivelka::sdp::Attribute> Attributes;
  // Media sections, in order.
  std::vector<rivelka::sdp::MediaDescription> Medias;

  // Reads a fragment body. Fails with the SDP reader's error, leaving the
  // fragment as it was.
  [[nodiscard]] common::Status Unmarshal(common::ByteView body);
  // The body: every session attribute, then each media line with its
  // attributes, each line ended by CR LF.
  [[nodiscard]] common::Bytes Marshal() const;
};

}  // namespace velm::protocols::whip
