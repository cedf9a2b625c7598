// A network access with a fixed list of interfaces, for the tests of what
// reads it.
#pragma once

#include <string>
#include <vector>

#include "webrtclib/address.hpp"
#include "webrtclib/transport/net.hpp"

namespace velm::protocols::webrtc::testing {

class FixedNet final : public webrtclib::transport::Net {
 public:
  std::vector<velm::platform::NetworkInterface> List;

  // Adds an interface with these addresses (text form).
  void Add(std::string name, std::vector<std::string> ips) {
    velm::platform::NetworkInterface i;
    i.Index = static_cast<int>(List.size()) + 1;
    i.Name = std::move(name);
    i.Up = true;
    for (const auto& ip : ips) {
      auto a = webrtclib::Address::Parse(ip, 0);
      auto b = a->IPBytes();
      i.Addresses.push_back({common::Bytes(b.begin(), b.end()), a->IsV4() ? 24 : 64});
    }
    List.push_back(std::move(i));
  }

  common::Result<std::vector<velm::platform::NetworkInterface>> Interfaces() override { return List; }
  common::Result<velm::platform::UDPSocket> ListenUDP(const webrtclib::Address&) override {
    return common::Fail("not here");
  }
};

}  // namespace velm::protocols::webrtc::testing
