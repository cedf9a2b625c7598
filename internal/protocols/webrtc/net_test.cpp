/*
 * Checks interface lookup, UDP socket creation and address filtering. The first two tests use the
 * real machine, so they take expected names and indexes from its own list and need a loopback
 * interface. The filtering test uses a fixed set of interfaces, which makes its expected lists
 * exact.
 */
#include "internal/protocols/webrtc/net.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/test_util.hpp"
#include "internal/protocols/webrtc/test_net.hpp"
#include "platform/udp_socket.hpp"

namespace velm::protocols::webrtc {
namespace {

using common::testing::ErrorOf;

TEST(Net, InterfaceNotFound) {
  Net net;
  auto list = net.Interfaces();
  ASSERT_TRUE(list);
  // Ends up one above the highest index in the list, so no listed interface can have it.
  int missing = 1;
  for (const auto& i : *list) missing = std::max(missing, i.Index + 1);

  auto by_index = net.InterfaceByIndex(missing);
  ASSERT_FALSE(by_index);
  EXPECT_TRUE(by_index.error().Is(ErrInterfaceNotFound));
  EXPECT_EQ(by_index.error().Message(), "interface not found: index=" + std::to_string(missing));

  auto by_name = net.InterfaceByName("nosuchif0");
  ASSERT_FALSE(by_name);
  EXPECT_TRUE(by_name.error().Is(ErrInterfaceNotFound));
  EXPECT_EQ(by_name.error().Message(), "interface not found: nosuchif0");

  // The loopback interface is found both ways.
  auto lo = std::find_if(list->begin(), list->end(), [](const auto& i) { return i.Loopback; });
  // Must stop the test here, as the lines below dereference the iterator.
  ASSERT_NE(lo, list->end());
  auto found = net.InterfaceByName(lo->Name);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Index, lo->Index);
  ASSERT_TRUE(net.InterfaceByIndex(lo->Index));
  EXPECT_EQ(net.InterfaceByIndex(lo->Index)->Name, lo->Name);
}

TEST(Net, ListenUDPReadBuffer) {
  Net net;
  net.UDPReadBufferSize = 64 * 1024;
  // Port 0 lets the system choose a free port, which is why the bound port is then expected to be
  // non-zero.
  auto s = net.ListenUDP(*webrtclib::Address::Parse("127.0.0.1", 0));
  ASSERT_EQ(ErrorOf(s), "");
  EXPECT_NE(s->Local.Port, 0);
  // On success the descriptor belongs to the caller. The failing call below needs no such close,
  // because ListenUDP has closed its socket itself.
  velm::platform::CloseSocket(s->FD);

  // More than the system grants without privileges (net.core.rmem_max).
  net.UDPReadBufferSize = 1 << 30;
  auto big = net.ListenUDP(*webrtclib::Address::Parse("127.0.0.1", 0));
  // rfind with position 0 tests for a prefix: 1 << 30 is 1073741824, while the size after "got "
  // depends on the system.
  EXPECT_EQ(ErrorOf(big).rfind("unable to set UDP read buffer size to 1073741824, got ", 0), 0u) << ErrorOf(big);
}

TEST(Net, InterfaceIPs) {
  testing::FixedNet net;
  net.Add("lo", {"127.0.0.1", "::1"});
  net.Add("eth0", {"192.0.2.10", "2001:db8::10", "fe80::1"});
  net.Add("eth1", {"198.51.100.3"});
  struct Case {
    std::vector<std::string> include;
    std::vector<std::string> exclude;
    std::vector<std::string> want;
  };
  // Expected addresses follow the order of the Add calls, not of the include list: {"eth1",
  // "eth0"} still gives eth0's first. An include name that matches no interface gives an empty
  // list, not an error.
  const Case cases[] = {
      {{}, {}, {"127.0.0.1", "::1", "192.0.2.10", "2001:db8::10", "fe80::1", "198.51.100.3"}},
      {{"eth1", "eth0"}, {}, {"192.0.2.10", "2001:db8::10", "fe80::1", "198.51.100.3"}},
      {{}, {"eth0"}, {"127.0.0.1", "::1", "198.51.100.3"}},
      // The exclusion wins over the inclusion.
      {{"eth0"}, {"eth0"}, {}},
      {{"wlan0"}, {}, {}},
  };
  for (const auto& c : cases) {
    auto ips = interfaceIPs(net, c.include, c.exclude);
    ASSERT_TRUE(ips);
    EXPECT_EQ(*ips, c.want);
  }
}

}  // namespace
}  // namespace velm::protocols::webrtc
