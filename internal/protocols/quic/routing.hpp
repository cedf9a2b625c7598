// What an endpoint does with a datagram before any connection sees it: the
// header fields that route it (RFC 9000 17.2, 17.3; RFC 8999 for versions
// this side does not know) and the decision they lead to.
//
//   auto h = quic::ParseHeader(datagram, quic::kConnectionIDLength);
//   switch (quic::Classify(h, datagram.size(), known, accepting)) { ... }
//
// Nothing here allocates or trusts a length it did not check: outside input
// of any shape gives a header or none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/bytes.hpp"

namespace velm::protocols::quic {

struct DatagramHeader {
  bool Long = false;
  // Long headers only.
  uint32_t Version = 0;
  uint8_t Type = 0;  // 0 Initial, 1 0-RTT, 2 Handshake, 3 Retry (version 1)
  common::ByteView SourceID;
  // The id that routes the datagram: for a short header, the first
  // `short_id_length` bytes after the first byte.
  common::ByteView DestinationID;
};

// None for a datagram too short for its header or with lengths out of
// bounds.
[[nodiscard]] std::optional<DatagramHeader> ParseHeader(common::ByteView datagram, size_t short_id_length);

enum class Route {
  Deliver,           // to the connection the id names
  Accept,            // a new connection: a client's first Initial
  NegotiateVersion,  // answer with the versions this side speaks
  Drop,
};

// QUIC version 1, the only one spoken here.
inline constexpr uint32_t kVersion1 = 1;
// The least a client's Initial datagram holds, and the least datagram this
// side answers with Version Negotiation (RFC 9000 14.1, 6.1).
inline constexpr size_t kMinInitialSize = 1200;

// `known`: the destination id names a connection; `accepting`: the endpoint
// takes new connections (and has room for another handshake).
[[nodiscard]] Route Classify(const std::optional<DatagramHeader>& header, size_t size, bool known, bool accepting);

}  // namespace velm::protocols::quic
