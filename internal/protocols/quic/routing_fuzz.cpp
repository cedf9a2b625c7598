// Datagrams of any shape through the endpoint's routing: the header parser,
// the decision, and the Version Negotiation answer it may lead to.
#include <cstddef>
#include <cstdint>

#include "internal/protocols/quic/routing.hpp"
#include "internal/protocols/quic/version_negotiation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velm::protocols::quic;
  const common::ByteView d(data, size);
  const auto h = ParseHeader(d, kConnectionIDLength);
  for (bool known : {false, true}) {
    if (Classify(h, size, known, true) == Route::NegotiateVersion) (void)VersionNegotiation(*h);
  }
  return 0;
}
