/*
 * Builds, classifies, prints and hashes addresses that are held as 16 bytes whatever their family.
 * Text goes through Parse to FromBytes, which alone decides the stored form. The family is not
 * stored: IsV4 derives it from the prefix, and the other predicates and the formatting depend on
 * that answer.
 */
#include "webrtclib/address.hpp"

#include <cstring>

#include "platform/ip_address.hpp"

namespace webrtclib {
namespace {

constexpr std::array<uint8_t, 12> kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

std::string_view String(Transport t) { return t == Transport::TCP ? "tcp" : "udp"; }

std::optional<Address> Address::FromBytes(common::ByteView ip, uint16_t port) {
  Address a;
  a.Port = port;
  if (ip.size() == 4) {
    std::memcpy(a.IP.data(), kV4Prefix.data(), kV4Prefix.size());
    std::memcpy(a.IP.data() + 12, ip.data(), 4);
    return a;
  }
  if (ip.size() == 16) {
    std::memcpy(a.IP.data(), ip.data(), 16);
    return a;
  }
  return std::nullopt;
}

std::optional<Address> Address::Parse(std::string_view ip, uint16_t port) {
  return FromBytes(velm::platform::ParseIPAddress(ip), port);
}

bool Address::IsV4() const noexcept { return std::memcmp(IP.data(), kV4Prefix.data(), kV4Prefix.size()) == 0; }

bool Address::IsLoopback() const noexcept {
  if (IsV4()) return IP[12] == 127;
  static constexpr std::array<uint8_t, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return IP == kLoopback;
}

bool Address::IsUnspecified() const noexcept {
  if (IsV4()) return IP[12] == 0 && IP[13] == 0 && IP[14] == 0 && IP[15] == 0;
  return IP == std::array<uint8_t, 16>{};
}

// The view points into this Address, so it must not outlive it or be taken from a temporary.
common::ByteView Address::IPBytes() const noexcept {
  return IsV4() ? common::ByteView(IP.data() + 12, 4) : common::ByteView(IP.data(), 16);
}

std::string Address::IPString() const { return velm::platform::FormatIPAddress(IPBytes()); }

std::string Address::String() const {
  if (IsV4()) return IPString() + ":" + std::to_string(Port);
  return "[" + IPString() + "]:" + std::to_string(Port);
}

size_t AddressHash::operator()(const Address& a) const noexcept {
  // FNV-1a over the 18 bytes: cheap, and spread well enough for the tables
  // of the shared sockets, whose keys differ mostly in the last bytes.
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : a.IP) h = (h ^ b) * 1099511628211ull;
  // The port goes in low byte first: 8189 (0x1ffd) adds 0xfd, then 0x1f.
  h = (h ^ (a.Port & 0xff)) * 1099511628211ull;
  h = (h ^ (a.Port >> 8)) * 1099511628211ull;
  return static_cast<size_t>(h);
}

}  // namespace webrtclib
