// The PROXY protocol header (version 1, the text form, and version 2, the
// binary form) that load balancers put at the start of a TCP connection to
// tell the client's address.
//
//   version 1:  "PROXY TCP4 198.51.100.4 203.0.113.7 5000 8554\r\n" (at most
//               107 bytes; "PROXY UNKNOWN ...\r\n" carries no address)
//   version 2:  12-byte signature 0D 0A 0D 0A 00 0D 0A 51 55 49 54 0A,
//               version and command (0x20 LOCAL, 0x21 PROXY), family and
//               transport (0x11 TCP over IPv4, 0x21 TCP over IPv6, ...),
//               length of the rest (16 bits), then the addresses
//               (IPv4: source, destination, source port, destination port;
//               IPv6 the same with 16-byte addresses) and optional
//               type-length-value extensions, which are skipped.
//
// `ParseHeader` looks at the bytes buffered so far and tells whether more
// are needed, whether the stream does not start with a header at all, or
// where the header ends and what it says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace velm::protocols::proxy {

// The longest version-1 header, line end included.
inline constexpr size_t MaxV1Size = 107;

struct Address {
  common::Bytes IP;  // 4 or 16 bytes
  uint16_t Port = 0;
  friend bool operator==(const Address&, const Address&) = default;
};

struct Header {
  int Version = 0;  // 1 or 2
  // Absent for LOCAL, UNKNOWN and families without TCP addresses: the
  // connection keeps its own addresses.
  std::optional<Address> Source;
  std::optional<Address> Destination;
};

struct Parsed {
  enum Kind { NeedMore, NoHeader, Complete };
  Kind What = NeedMore;
  size_t Size = 0;  // bytes of the header (Complete)
  proxy::Header Header;
};

// Fails when the bytes begin like a header but are not a valid one
// ("invalid PROXY protocol header: <reason>").
[[nodiscard]] common::Result<Parsed> ParseHeader(common::ByteView buffered);

}  // namespace velm::protocols::proxy
