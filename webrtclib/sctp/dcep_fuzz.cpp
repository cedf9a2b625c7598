// DCEP messages from a peer: parsed, and what parses marshals back to the
// same bytes.
#include <cstdint>
#include <cstdlib>

#include "webrtclib/sctp/dcep.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const common::ByteView in(data, size);
  auto m = webrtclib::sctp::dcep::Parse(in);
  if (m) {
    const common::Bytes out = webrtclib::sctp::dcep::Marshal(*m);
    if (out.size() != size || !std::equal(out.begin(), out.end(), data)) std::abort();
  }
  return 0;
}
