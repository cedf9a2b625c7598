/*
 * Builds the answer with ngtcp2, passing the header's source id as the packet's destination id and
 * the header's destination id as its source id.
 */
#include "internal/protocols/quic/version_negotiation.hpp"

#include <ngtcp2/ngtcp2.h>

#include "common/random.hpp"

namespace velm::protocols::quic {

common::Bytes VersionNegotiation(const DatagramHeader& h) {
  common::Bytes out(kMinInitialSize);
  const uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  // The random byte varies the bits a receiver ignores.
  const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(
      out.data(), out.size(), static_cast<uint8_t>(common::RandomUint32()), h.SourceID.data(), h.SourceID.size(),
      h.DestinationID.data(), h.DestinationID.size(), versions, 1);
  if (n <= 0) return {};
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace velm::protocols::quic
