/*
 * Builds the interface list from getifaddrs, which yields a separate record for each address, so
 * one interface can turn up several times. Records are folded together by name, and the address
 * family decides whether a record adds an IP address or sets the hardware address. MTUs are
 * queried afterwards, and sorting by index comes last.
 */
#include "platform/network_interfaces.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/format.hpp"
#include "platform/errno_text.hpp"

namespace velm::platform {
namespace {

int PrefixOf(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const uint8_t* p = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += __builtin_popcount(p[i]);
  return bits;
}

// Finds the interface by name or appends it. The reference points into the vector and holds only
// until the next append, so the caller uses it within one pass of its loop.
NetworkInterface& Entry(std::vector<NetworkInterface>& list, const char* name, unsigned flags) {
  for (auto& i : list) {
    if (i.Name == name) return i;
  }
  NetworkInterface i;
  i.Name = name;
  i.Index = static_cast<int>(::if_nametoindex(name));
  i.Up = (flags & IFF_UP) != 0;
  i.Loopback = (flags & IFF_LOOPBACK) != 0;
  i.Multicast = (flags & IFF_MULTICAST) != 0;
  i.PointToPoint = (flags & IFF_POINTOPOINT) != 0;
  list.push_back(std::move(i));
  return list.back();
}

}  // namespace

common::Result<std::vector<NetworkInterface>> ListInterfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return common::Fail(common::Errorf("route ip+net: %s", ErrnoText(errno)));
  std::vector<NetworkInterface> list;
  for (ifaddrs* a = head; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    auto& i = Entry(list, a->ifa_name, a->ifa_flags);
    // Tested after Entry, so an interface without any address is still listed.
    if (a->ifa_addr == nullptr) continue;
    switch (a->ifa_addr->sa_family) {
      case AF_INET: {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
        i.Addresses.push_back({common::Bytes(b, b + 4), PrefixOf(a->ifa_netmask)});
        break;
      }
      case AF_INET6: {
        const auto* in = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
        const auto* b = reinterpret_cast<const uint8_t*>(&in->sin6_addr);
        i.Addresses.push_back({common::Bytes(b, b + 16), PrefixOf(a->ifa_netmask)});
        break;
      }
      case AF_PACKET: {
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        const size_t n = std::min<size_t>(ll->sll_halen, sizeof(ll->sll_addr));
        // An all-zero address, as loopback reports, counts as none; so does one of length 0, for
        // which all_of is true.
        const bool zero = std::all_of(ll->sll_addr, ll->sll_addr + n, [](uint8_t x) { return x == 0; });
        if (!zero) i.HardwareAddr.assign(ll->sll_addr, ll->sll_addr + n);
        break;
      }
      default: break;
    }
  }
  ::freeifaddrs(head);
  // The MTU is not in the address list: one query per interface.
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (auto& i : list) {
    ifreq req{};
    // req starts zeroed and the last byte is never written, so the name stays terminated.
    std::strncpy(req.ifr_name, i.Name.c_str(), IFNAMSIZ - 1);
    // A failed query leaves the MTU at 0 and keeps the interface.
    if (s >= 0 && ::ioctl(s, SIOCGIFMTU, &req) == 0) i.MTU = req.ifr_mtu;
  }
  if (s >= 0) ::close(s);
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.Index < b.Index; });
  return list;
}

}  // namespace velm::platform
