// The Version Negotiation answer to a long header of a version this side
// does not speak (RFC 9000 6, 17.2.1).
#pragma once

#include "common/bytes.hpp"
#include "internal/protocols/quic/routing.hpp"

namespace velm::protocols::quic {

// The length of every connection id this side makes.
inline constexpr size_t kConnectionIDLength = 16;

// The packet listing version 1, with the client's ids swapped; empty when
// the ids do not fit.
[[nodiscard]] common::Bytes VersionNegotiation(const DatagramHeader& h);

}  // namespace velm::protocols::quic
