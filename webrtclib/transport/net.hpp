// The network seam of the WebRTC stack: how it lists the machine's
// interfaces and opens its UDP sockets.
//
// The stack never opens a socket by itself: every agent and shared socket
// gets a `Net`, so that the owner decides the receive buffer of UDP sockets
// (and can put a capture or a test network in between). `SystemNet` is the
// plain one, over the system's sockets:
//
//   transport::SystemNet net;
//   net.UDPReadBufferSize = 1 << 20;
//   auto s = net.ListenUDP(*Address::Parse("0.0.0.0", 8189));
//   auto ips = transport::HostAddresses(net, /*ipv6=*/false);
//
// A `Net` is used by many agents at once: implementations keep no state
// that calls change.
#pragma once

#include <vector>

#include "common/error.hpp"
#include "platform/network_interfaces.hpp"
#include "platform/udp_socket.hpp"
#include "webrtclib/address.hpp"

namespace webrtclib::transport {

class Net {
 public:
  virtual ~Net() = default;

  // The system's interfaces, listed afresh.
  [[nodiscard]] virtual common::Result<std::vector<velm::platform::NetworkInterface>> Interfaces() = 0;
  // A non-blocking UDP socket bound to `local` (see platform/udp_socket.hpp),
  // owned by the caller. Fails with the system's error; nothing stays open.
  [[nodiscard]] virtual common::Result<velm::platform::UDPSocket> ListenUDP(const Address& local) = 0;
};

class SystemNet final : public Net {
 public:
  // The receive buffer of every UDP socket, in bytes; 0 keeps the system's
  // default. A size the system does not grant fails the socket with
  // "unable to set UDP read buffer size to %d, got %d, check that the
  // operating system allows that".
  int UDPReadBufferSize = 0;

  [[nodiscard]] common::Result<std::vector<velm::platform::NetworkInterface>> Interfaces() override;
  [[nodiscard]] common::Result<velm::platform::UDPSocket> ListenUDP(const Address& local) override;
};

// The addresses of host candidates: every IPv4 address of the interfaces
// that are up, loopback included, and with `ipv6` their IPv6 addresses
// other than link-local ones (which need a scope a candidate cannot carry).
[[nodiscard]] common::Result<std::vector<Address>> HostAddresses(Net& net, bool ipv6);

[[nodiscard]] inline velm::platform::UDPAddress ToPlatform(const Address& a) { return {a.IP, a.Port}; }
[[nodiscard]] inline Address FromPlatform(const velm::platform::UDPAddress& a) { return {a.IP, a.Port}; }

}  // namespace webrtclib::transport
