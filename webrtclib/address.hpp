// Transport addresses of the WebRTC stack: an IP address and a port, as a
// plain value that engines compare, hash and write without a socket library.
//
// IPv4 addresses are kept in their IPv4-mapped IPv6 form (::ffff:a.b.c.d),
// so one 16-byte key serves both families and an address compares equal
// whichever form the socket layer reported it in:
//
//   auto a = Address::Parse("127.0.0.1", 8189);     // nothing when the text is no IP address
//   a->String();                                     // "127.0.0.1:8189"
//   std::unordered_map<Address, Agent*, AddressHash> owners;
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.hpp"

namespace webrtclib {

// The transport protocol of a candidate or a socket.
enum class Transport : uint8_t { UDP, TCP };

// "udp" or "tcp".
[[nodiscard]] std::string_view String(Transport t);

struct Address {
  std::array<uint8_t, 16> IP{};  // IPv6, or IPv4-mapped IPv6
  uint16_t Port = 0;

  // From the 4 or 16 bytes of an address; nothing for another size.
  [[nodiscard]] static std::optional<Address> FromBytes(common::ByteView ip, uint16_t port);
  // From an IP address in text form (dotted quad, or IPv6 without brackets);
  // nothing when the text is not one.
  [[nodiscard]] static std::optional<Address> Parse(std::string_view ip, uint16_t port);

  [[nodiscard]] bool IsV4() const noexcept;
  [[nodiscard]] bool IsLoopback() const noexcept;
  [[nodiscard]] bool IsUnspecified() const noexcept;
  // The 4 bytes of an IPv4 address or the 16 of an IPv6 one.
  [[nodiscard]] common::ByteView IPBytes() const noexcept;
  // The address alone: "192.0.2.1", "2001:db8::1".
  [[nodiscard]] std::string IPString() const;
  // "192.0.2.1:5000", "[2001:db8::1]:5000".
  [[nodiscard]] std::string String() const;

  friend bool operator==(const Address&, const Address&) = default;
  friend auto operator<=>(const Address&, const Address&) = default;
};

struct AddressHash {
  size_t operator()(const Address& a) const noexcept;
};

}  // namespace webrtclib
