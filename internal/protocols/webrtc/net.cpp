/*
 * Gives the WebRTC stack its interface list and UDP sockets, and picks the addresses usable as
 * host candidates. Both lookups search a fresh list from Interfaces and copy nothing between
 * calls, so a result describes the machine at that moment only. interfaceIPs works through the
 * abstract Net, so it accepts another source of interfaces as well.
 */
#include "internal/protocols/webrtc/net.hpp"

#include <algorithm>

#include "common/format.hpp"
#include "platform/socket_options.hpp"
#include "rtsplib/readbuffer/readbuffer.hpp"

namespace velm::protocols::webrtc {

namespace {

// Whole names only, case included: "eth" does not match "eth0".
bool Contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

common::Result<std::vector<velm::platform::NetworkInterface>> Net::Interfaces() {
  return velm::platform::ListInterfaces();
}

common::Result<velm::platform::NetworkInterface> Net::InterfaceByIndex(int index) {
  auto list = Interfaces();
  if (!list) return common::Fail(std::move(list).error());
  for (auto& i : *list) {
    if (i.Index == index) return std::move(i);
  }
  // Wrapping the kind lets callers test with Is while the message still names the index.
  return common::Fail(common::Errorf("%w: index=%d", common::Error(ErrInterfaceNotFound), index));
}

common::Result<velm::platform::NetworkInterface> Net::InterfaceByName(std::string_view name) {
  auto list = Interfaces();
  if (!list) return common::Fail(std::move(list).error());
  for (auto& i : *list) {
    if (i.Name == name) return std::move(i);
  }
  return common::Fail(common::Errorf("%w: %s", common::Error(ErrInterfaceNotFound), name));
}

common::Result<velm::platform::UDPSocket> Net::ListenUDP(const webrtclib::Address& local) {
  auto s = velm::platform::OpenUDPSocket(webrtclib::transport::ToPlatform(local));
  if (!s) return s;
  if (UDPReadBufferSize != 0) {
    if (auto st = rivelka::readbuffer::SetReadBufferRaw(s->FD, UDPReadBufferSize); !st) {
      // The descriptor is a plain handle that the caller never receives on this path, so it must
      // be closed here or it would leak.
      velm::platform::CloseSocket(s->FD);
      return common::Fail(std::move(st).error());
    }
  }
  return s;
}

common::Result<std::vector<std::string>> interfaceIPs(webrtclib::transport::Net& net,
                                                      const std::vector<std::string>& include,
                                                      const std::vector<std::string>& exclude) {
  auto list = net.Interfaces();
  if (!list) return common::Fail(std::move(list).error());
  std::vector<std::string> ips;
  for (const auto& intf : *list) {
    // Exclusion is tested first, so a name in both lists is left out.
    if (Contains(exclude, intf.Name)) continue;
    if (!include.empty() && !Contains(include, intf.Name)) continue;
    for (const auto& a : intf.Addresses) {
      // The port is a placeholder, since only the IP text is kept. An address that cannot be
      // converted is skipped without failing the call.
      auto addr = webrtclib::Address::FromBytes(a.IP, 0);
      if (addr) ips.push_back(addr->IPString());
    }
  }
  return ips;
}

}  // namespace velm::protocols::webrtc
