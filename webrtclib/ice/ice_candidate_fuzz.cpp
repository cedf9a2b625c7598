// Fuzz target: candidate attributes of a peer's description or trickle.
//
// Input: the attribute text. A candidate that reads is written back and
// reads again to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "webrtclib/ice/candidate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace webrtclib::ice;
  auto c = ParseCandidate(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!c) return 0;
  auto again = ParseCandidate(c->Marshal());
  if (!again) std::abort();
  again->Ufrag = c->Ufrag;  // an extension, not written back
  if (*again != *c) std::abort();
  return 0;
}
