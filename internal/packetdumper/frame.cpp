#include "internal/packetdumper/frame.hpp"

#include <cstring>

#include "common/big_endian.hpp"

namespace velm::packetdumper {

namespace {

constexpr size_t kEthernet = 14;
constexpr size_t kIPv6 = 40;

using common::bigendian::Put16;
using common::bigendian::Put32;

// The Internet checksum (RFC 1071) of the upper-layer packet with the IPv6
// pseudo-header: source, destination, length and next header.
uint16_t Checksum(const Address& src, const Address& dst, uint8_t next_header, common::ByteView segment) {
  uint64_t sum = 0;
  auto add = [&sum](const uint8_t* p, size_t n) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t(p[i]) << 8) | p[i + 1];
    if (n % 2) sum += uint32_t(p[n - 1]) << 8;
  };
  add(src.IP.data(), 16);
  add(dst.IP.data(), 16);
  sum += static_cast<uint32_t>(segment.size()) >> 16;
  sum += static_cast<uint32_t>(segment.size()) & 0xFFFF;
  sum += next_header;
  add(segment.data(), segment.size());
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Ethernet and IPv6 headers in front of an upper-layer packet of `length`.
common::Bytes Headers(const Address& src, const Address& dst, uint8_t next_header, size_t length) {
  common::Bytes f(kEthernet + kIPv6 + length, 0);
  f[12] = 0x86;  // EtherType IPv6
  f[13] = 0xDD;
  uint8_t* ip = f.data() + kEthernet;
  ip[0] = 0x60;  // version 6, traffic class 0, flow label 0
  Put16(ip + 4, static_cast<uint16_t>(length));
  ip[6] = next_header;
  ip[7] = 64;  // hop limit
  std::memcpy(ip + 8, src.IP.data(), 16);
  std::memcpy(ip + 24, dst.IP.data(), 16);
  return f;
}

}  // namespace

Address Address::From(common::ByteView ip, uint16_t port) {
  Address a;
  a.Port = port;
  if (ip.size() == 4) {
    a.IP[10] = 0xFF;
    a.IP[11] = 0xFF;
    std::memcpy(a.IP.data() + 12, ip.data(), 4);
  } else if (ip.size() == 16) {
    std::memcpy(a.IP.data(), ip.data(), 16);
  }
  return a;
}

common::Bytes TCPFrame(const Address& src, const Address& dst, uint32_t seq, uint32_t ack, uint8_t flags,
                       uint16_t window, common::ByteView payload) {
  const size_t length = 20 + payload.size();
  common::Bytes f = Headers(src, dst, 6, length);
  uint8_t* t = f.data() + kEthernet + kIPv6;
  Put16(t, src.Port);
  Put16(t + 2, dst.Port);
  Put32(t + 4, seq);
  Put32(t + 8, ack);
  t[12] = 5 << 4;  // data offset: 5 words, no options
  t[13] = flags;
  Put16(t + 14, window);
  if (!payload.empty()) std::memcpy(t + 20, payload.data(), payload.size());
  Put16(t + 16, Checksum(src, dst, 6, common::ByteView(t, length)));
  return f;
}

common::Bytes UDPFrame(const Address& src, const Address& dst, common::ByteView payload) {
  const size_t length = 8 + payload.size();
  common::Bytes f = Headers(src, dst, 17, length);
  uint8_t* u = f.data() + kEthernet + kIPv6;
  Put16(u, src.Port);
  Put16(u + 2, dst.Port);
  Put16(u + 4, static_cast<uint16_t>(length));
  if (!payload.empty()) std::memcpy(u + 8, payload.data(), payload.size());
  uint16_t sum = Checksum(src, dst, 17, common::ByteView(u, length));
  if (sum == 0) sum = 0xFFFF;  // zero means "no checksum", which IPv6 forbids (RFC 8200 section 8.1)
  Put16(u + 6, sum);
  return f;
}

}  // namespace velm::packetdumper
