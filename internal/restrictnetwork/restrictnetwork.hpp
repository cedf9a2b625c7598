// Listening on "0.0.0.0" means IPv4 only.
//
// A dual-stack socket bound to the unspecified address takes IPv4 and IPv6
// clients alike; an address written as 0.0.0.0 is meant to take IPv4 only.
// Every listener passes its network ("tcp", "udp") and address through
// `Restrict` before it listens:
//
//   auto [network, address] = restrictnetwork::Restrict("tcp", "0.0.0.0:8554");   // "tcp4"
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"

namespace velm::restrictnetwork {

// The network with "4" appended when the address's host is exactly
// "0.0.0.0"; otherwise both unchanged (also for an address without port).
// The address is never changed.
[[nodiscard]] std::pair<std::string, std::string> Restrict(std::string_view network, std::string_view address);

// "host:port", "[v6host]:port" or ":port" split into host (without
// brackets) and port. Fails with "missing port in address",
// "too many colons in address" or "missing ']' in address".
[[nodiscard]] common::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

}  // namespace velm::restrictnetwork
