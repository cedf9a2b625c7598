/*
 * Opens UDP sockets and lists interfaces through the platform layer, and turns that list into
 * addresses with port 0.
 */
#include "webrtclib/transport/net.hpp"

#include "platform/socket_options.hpp"

namespace webrtclib::transport {

common::Result<std::vector<velm::platform::NetworkInterface>> SystemNet::Interfaces() {
  return velm::platform::ListInterfaces();
}

common::Result<velm::platform::UDPSocket> SystemNet::ListenUDP(const Address& local) {
  auto s = velm::platform::OpenUDPSocket(ToPlatform(local));
  if (!s) return s;
  if (UDPReadBufferSize != 0) {
    if (auto st = velm::platform::SetReceiveBuffer(s->FD, UDPReadBufferSize); !st) {
      // The caller gets just the error, so the descriptor must be closed here.
      velm::platform::CloseSocket(s->FD);
      return common::Fail(st.error());
    }
  }
  return s;
}

common::Result<std::vector<Address>> HostAddresses(Net& net, bool ipv6) {
  auto list = net.Interfaces();
  if (!list) return common::Fail(list.error());
  std::vector<Address> out;
  for (const auto& i : *list) {
    if (!i.Up) continue;
    for (const auto& a : i.Addresses) {
      auto addr = Address::FromBytes(a.IP, 0);
      if (!addr) continue;
      if (!addr->IsV4()) {
        // Link-local is fe80::/10, so the second byte counts with its top two bits: fe9f:: matches
        // (0x9f & 0xc0 is 0x80), fec0:: does not.
        const bool link_local = addr->IP[0] == 0xfe && (addr->IP[1] & 0xc0) == 0x80;
        if (!ipv6 || link_local) continue;
      }
      out.push_back(*addr);
    }
  }
  return out;
}

}  // namespace webrtclib::transport
