// Network accesses for tests: a fixed list of interfaces, for the tests of
// what reads it, and the machine's loopback interface alone, for tests that
// connect peers.
#pragma once

#include <string>
#include <vector>

#include "internal/protocols/webrtc/net.hpp"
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

// The machine's network access limited to its IPv4 loopback addresses, so
// that connections stay on 127.0.0.1.
class LoopbackNet final : public webrtclib::transport::Net {
 public:
  common::Result<std::vector<velm::platform::NetworkInterface>> Interfaces() override {
    auto list = net_.Interfaces();
    if (!list) return list;
    std::vector<velm::platform::NetworkInterface> out;
    for (auto& i : *list) {
      if (!i.Loopback) continue;
      std::erase_if(i.Addresses, [](const auto& a) { return a.IP.size() != 4; });
      out.push_back(std::move(i));
    }
    return out;
  }
  common::Result<velm::platform::UDPSocket> ListenUDP(const webrtclib::Address& local) override {
    return net_.ListenUDP(local);
  }

 private:
  webrtc::Net net_;
};

}  // namespace velm::protocols::webrtc::testing
