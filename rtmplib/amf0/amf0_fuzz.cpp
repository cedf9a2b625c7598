// Fuzz target: AMF0 decoding. What decodes must encode to its own size and
// decode again to values that encode to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rtmplib/amf0/amf0.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace marvoth;
  auto d = amf0::Unmarshal({data, size});
  if (!d) return 0;
  // Decoded strings fit their 16-bit lengths, so encoding cannot fail.
  auto size1 = d->MarshalSize();
  auto b1 = d->Marshal();
  if (!size1 || !b1 || b1->size() != *size1) std::abort();
  // Only ECMA array counts and boolean bytes may change, so the encoding is
  // the length of the input.
  if (b1->size() != size) std::abort();
  auto d2 = amf0::Unmarshal(*b1);
  if (!d2) std::abort();
  auto b2 = d2->Marshal();
  if (!b2 || *b2 != *b1) std::abort();
  (void)d2->String();
  return 0;
}
