// A HEADERS frame's payload from a peer through the QPACK decoder, with the
// field section capped as a connection caps it.
#include <cstddef>
#include <cstdint>

#include "internal/protocols/httpp3/qpack.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velm::protocols::httpp3;
  QPACK q;  // a malformed section leaves the decoder refusing all later ones
  auto fields = q.Decode(0, common::ByteView(data, size), 4096);
  if (fields) (void)q.Encode(*fields);
  return 0;
}
