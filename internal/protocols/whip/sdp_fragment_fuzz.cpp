// Fuzz target: the trickle-ICE fragment reader. What reads is written and
// must read again to the same fragment.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "internal/protocols/whip/sdp_fragment.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using velm::protocols::whip::SDPFragment;
  SDPFragment f;
  if (!f.Unmarshal(common::ByteView(data, size))) return 0;
  const common::Bytes out = f.Marshal();
  SDPFragment back;
  if (!back.Unmarshal(out)) std::abort();
  if (back.Marshal() != out) std::abort();
  return 0;
}
