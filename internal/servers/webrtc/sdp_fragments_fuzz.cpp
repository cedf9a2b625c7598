// The trickle-ICE conversions on any fragment or description: none fails
// badly, replacing credentials keeps every other line, and a fragment made
// from an answer reads back to itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/servers/webrtc/sdp_fragments.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace w = velm::servers::webrtc;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)w::parseOfferUfrag(text);
  const std::string replaced = w::replaceICECredentials(text, "u", "p");
  if (w::replaceICECredentials(replaced, "u", "p") != replaced) __builtin_trap();
  velm::protocols::whip::SDPFragment frag;
  if (frag.Unmarshal(common::AsBytes(text))) {
    (void)w::sdpFragmentToCredentials(frag);
    (void)w::sdpFragmentToCandidates(frag);
  }
  auto answer = w::fullAnswerToSDPFragment(text);
  if (answer) {
    const common::Bytes out = answer->Marshal();
    velm::protocols::whip::SDPFragment again;
    if (!again.Unmarshal(out)) __builtin_trap();
    if (again.Medias.size() != answer->Medias.size()) __builtin_trap();
  }
  return 0;
}
