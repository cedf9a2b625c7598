// The network access that the WebRTC stack of every peer connection goes
// through: the machine's interfaces, listed afresh on every call (addresses
// come and go while the server runs), and UDP sockets given the configured
// receive buffer.
//
//   webrtc::Net net;
//   net.UDPReadBufferSize = conf.UDPReadBufferSize;
//   pc.Net = &net;                     // one per server or client, shared by its connections
//   auto ips = webrtc::interfaceIPs(net, {"eth0"}, {});
//
// A `Net` keeps no state that calls change: many connections and stack
// tasks use it at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "webrtclib/transport/net.hpp"

namespace velm::protocols::webrtc {

// No interface has the index or name asked for.
inline constexpr common::ErrorKind ErrInterfaceNotFound{"interface not found"};

class Net final : public webrtclib::transport::Net {
 public:
  // The receive buffer of every UDP socket, in bytes; 0 keeps the system's.
  int UDPReadBufferSize = 0;

  // Every interface with its index, MTU, name, hardware address, flags and
  // addresses. Fails with the system's error.
  [[nodiscard]] common::Result<std::vector<velm::platform::NetworkInterface>> Interfaces() override;
  // The interface with this index from a fresh list; fails with the list's
  // error, or ErrInterfaceNotFound wrapped as "interface not found: index=%d".
  [[nodiscard]] common::Result<velm::platform::NetworkInterface> InterfaceByIndex(int index);
  // Likewise by exact name: "interface not found: %s".
  [[nodiscard]] common::Result<velm::platform::NetworkInterface> InterfaceByName(std::string_view name);
  // A UDP socket bound to `local`, with its receive buffer set and checked
  // (readbuffer::SetReadBuffer) when UDPReadBufferSize is not 0. Fails with
  // the socket's or the buffer's error; nothing stays open then.
  [[nodiscard]] common::Result<velm::platform::UDPSocket> ListenUDP(const webrtclib::Address& local) override;
};

// The IP addresses (standard text form) of the interfaces that may carry
// host candidates, in interface order then address order: an interface named
// in `exclude` never, and when `include` is not empty only those it names.
// Loopback and link-local addresses are not treated apart. Fails with the
// interface list's error.
[[nodiscard]] common::Result<std::vector<std::string>> interfaceIPs(webrtclib::transport::Net& net,
                                                                    const std::vector<std::string>& include,
                                                                    const std::vector<std::string>& exclude);

}  // namespace velm::protocols::webrtc
