// Synthetic Ethernet frames of the packet dumper: Ethernet II (both hardware
// addresses zero), IPv6 (an IPv4 address written in its IPv4-mapped form
// ::ffff:a.b.c.d), then TCP without options or UDP, with every length and
// checksum (RFC 8200 section 8.1 pseudo-header) filled in.
#pragma once

#include <array>
#include <cstdint>

#include "common/bytes.hpp"

namespace velm::packetdumper {

struct Address {
  std::array<uint8_t, 16> IP{};  // IPv6, or IPv4-mapped
  uint16_t Port = 0;

  // From 4 or 16 address bytes.
  static Address From(common::ByteView ip, uint16_t port);
};

enum TCPFlags : uint8_t { FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10 };

// The largest payload of one frame (the IPv6 payload length is 16 bits).
inline constexpr size_t kMaxTCPPayload = 65535 - 20;
inline constexpr size_t kMaxUDPPayload = 65535 - 8;

[[nodiscard]] common::Bytes TCPFrame(const Address& src, const Address& dst, uint32_t seq, uint32_t ack,
                                     uint8_t flags, uint16_t window, common::ByteView payload);
[[nodiscard]] common::Bytes UDPFrame(const Address& src, const Address& dst, common::ByteView payload);

}  // namespace velm::packetdumper
