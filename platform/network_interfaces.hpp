// The system's network interfaces and their addresses, listed afresh on
// every call (interfaces come and go).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace velm::platform {

struct InterfaceAddress {
  common::Bytes IP;  // 4 or 16 bytes
  int PrefixLength = 0;
};

struct NetworkInterface {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  common::Bytes HardwareAddr;  // empty when the interface has none
  bool Up = false;
  bool Loopback = false;
  bool Multicast = false;
  bool PointToPoint = false;
  std::vector<InterfaceAddress> Addresses;  // in the system's order
};

// Every interface, in index order, with its addresses. Fails with "route
// ip+net: %s" (the system's text) when the list cannot be read.
[[nodiscard]] common::Result<std::vector<NetworkInterface>> ListInterfaces();

}  // namespace velm::platform
