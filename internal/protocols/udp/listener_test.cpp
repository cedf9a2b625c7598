#include "internal/protocols/udp/listener.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "common/test_util.hpp"
#include "tests/support/free_port.hpp"

namespace velm::protocols::udp {
namespace {

using common::testing::ErrorOf;
using namespace std::chrono_literals;

// A loopback UDP port that no other test gets.
int FreePort() { return testsupport::FreePort(SOCK_DGRAM); }

// Sends one datagram from `from_ip` to `to_ip`:`port`, optionally out of a
// multicast interface.
void Send(const std::string& from_ip, const std::string& to_ip, int port, const std::string& data,
          int multicast_ifindex = 0) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, from_ip.c_str(), &a.sin_addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << std::strerror(errno);
  if (multicast_ifindex != 0) {
    ip_mreqn req{};
    req.imr_ifindex = multicast_ifindex;
    ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof(req)), 0);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, to_ip.c_str(), &to.sin_addr);
  ASSERT_EQ(sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
            static_cast<ssize_t>(data.size()))
      << std::strerror(errno);
  close(fd);
}

std::string ReadText(Listener& l) {
  l.SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  std::vector<uint8_t> buf(1500);
  auto n = l.Read(buf);
  if (!n) return "error: " + std::string(n.error().Message());
  return std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
}

TEST(UDPListener, URLToParams) {
  struct Case {
    std::string url;
    Params want;
  } cases[] = {
      {"udp://238.0.0.1:1234?source=10.0.0.5&interface=eth1", {"238.0.0.1:1234", "10.0.0.5", "eth1"}},
      {"udp+mpegts://127.0.0.1:9000", {"127.0.0.1:9000", "", ""}},
      {"udp://[::1]:9000?source=::1&source=::2", {"[::1]:9000", "::1", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto p = URLToParams(*common::ParseURL(c.url));
    EXPECT_EQ(p.Address, c.want.Address);
    EXPECT_EQ(p.Source, c.want.Source);
    EXPECT_EQ(p.IntfName, c.want.IntfName);
  }
}

TEST(UDPListener, InitializeErrors) {
  struct Case {
    std::string address, source, intf, want;
  } cases[] = {
      {"127.0.0.1:1234", "not-an-ip", "", "invalid source IP"},
      {"239.0.0.1:1234", "", "no-such-intf", "no such network interface: no-such-intf"},
      {"127.0.0.1", "", "", "address 127.0.0.1: missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + " " + c.source + " " + c.intf);
    Listener l;
    l.Address = c.address;
    l.Source = c.source;
    l.IntfName = c.intf;
    EXPECT_EQ(ErrorOf(l.Initialize()), c.want);
  }
}

// Datagrams of other senders and empty datagrams are never handed out.
TEST(UDPListener, SourceAndEmptyDatagrams) {
  const int port = FreePort();
  Listener l;
  l.Address = "127.0.0.1:" + std::to_string(port);
  l.Source = "127.0.0.5";
  ASSERT_TRUE(l.Initialize());
  Send("127.0.0.6", "127.0.0.1", port, "other sender");
  Send("127.0.0.5", "127.0.0.1", port, "");
  Send("127.0.0.5", "127.0.0.1", port, "first");
  Send("127.0.0.6", "127.0.0.1", port, "other again");
  Send("127.0.0.5", "127.0.0.1", port, "second");
  EXPECT_EQ(ReadText(l), "first");
  EXPECT_EQ(ReadText(l), "second");
}

// A datagram longer than the reader's buffer is handed out whole over
// several reads, before the next one.
TEST(UDPListener, LongDatagrams) {
  const int port = FreePort();
  Listener l;
  l.Address = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(l.Initialize());
  std::string big(3000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  Send("127.0.0.1", "127.0.0.1", port, big);
  Send("127.0.0.1", "127.0.0.1", port, "next");
  l.SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  std::string got;
  std::vector<uint8_t> buf(1316);
  for (size_t want : {1316u, 1316u, 368u}) {
    auto n = l.Read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, want);
    got.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
  EXPECT_EQ(got, big);
  EXPECT_EQ(ReadText(l), "next");
}

TEST(UDPListener, DeadlineAndClose) {
  Listener l;
  l.Address = "127.0.0.1:" + std::to_string(FreePort());
  l.UDPReadBufferSize = 64 * 1024;
  ASSERT_TRUE(l.Initialize());
  std::vector<uint8_t> buf(1500);
  l.SetReadDeadline(std::chrono::steady_clock::now());
  EXPECT_EQ(ErrorOf(l.Read(buf)), "i/o timeout");

  // A read without deadline ends when another thread closes the listener.
  l.SetReadDeadline(std::nullopt);
  std::string err;
  std::thread reader([&] { err = ErrorOf(l.Read(buf)); });
  ASSERT_TRUE(l.Close());
  reader.join();
  EXPECT_EQ(err, "use of closed network connection");
  EXPECT_EQ(ErrorOf(l.Read(buf)), "use of closed network connection");
  EXPECT_TRUE(l.Close());
}

// Runs `fn` on a thread of its own inside a new network namespace whose
// loopback interface is up and multicast-capable.
bool InNetworkNamespace(const std::function<void()>& fn) {
  bool entered = false;
  std::thread t([&] {
    if (unshare(CLONE_NEWNET) != 0) return;
    entered = true;
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    ASSERT_EQ(ioctl(fd, SIOCGIFFLAGS, &req), 0);
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_MULTICAST);
    ASSERT_EQ(ioctl(fd, SIOCSIFFLAGS, &req), 0);
    close(fd);
    fn();
  });
  t.join();
  return entered;
}

// A group joined on a named interface receives what is sent to it; without
// an interface name the one that reaches the group is looked up, and a
// computer without a route to the group has none.
TEST(UDPListener, Multicast) {
  const bool ran = InNetworkNamespace([] {
    const int port = FreePort();
    Listener l;
    l.Address = "239.1.2.3:" + std::to_string(port);
    l.IntfName = "lo";
    l.Source = "127.0.0.1";
    ASSERT_TRUE(l.Initialize());
    Send("127.0.0.1", "239.1.2.3", port, "to the group", static_cast<int>(if_nametoindex("lo")));
    EXPECT_EQ(ReadText(l), "to the group");

    Listener d;
    d.Address = "239.1.2.3:" + std::to_string(port);
    const auto err = ErrorOf(d.Initialize());
    EXPECT_TRUE(err.starts_with("dial udp4 239.1.2.3:")) << err;
  });
  if (!ran) GTEST_SKIP() << "the kernel refuses new network namespaces";
}

}  // namespace
}  // namespace velm::protocols::udp
