/*
 * Opens UDP sockets on an Asio executor behind the Conn interface, and uses the system's own calls
 * to list interfaces and set multicast options. ListenUDP gives a function that parses an address,
 * binds a socket and hands it over as a Conn. The option setters take a raw descriptor, which an
 * open Conn provides through NativeHandle. InterfaceAddrs finds its entries by the name stored in
 * an Interface.
 */
#include "rtsplib/multicast/conn.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "common/format.hpp"
#include "rtsplib/conn/net_conn.hpp"

namespace rivelka::multicast {
namespace {

namespace asio = boost::asio;

common::Error Errno(std::string_view op) { return common::Error(common::Sprintf("%s: %s", op, std::strerror(errno))); }

// from_chars stops at the first character that is not a digit, so comparing end with the end of
// the text is what refuses "554x". Signs are not accepted, a number too large for unsigned sets
// ec, and 65536 fails the range check. Port 0 passes, and binding to it lets the system pick a
// port.
common::Result<uint16_t> ParsePort(std::string_view address, std::string_view port) {
  unsigned v = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || v > 65535) {
    return common::Fail(common::Sprintf("address %s: invalid port", address));
  }
  return static_cast<uint16_t>(v);
}

// An Asio UDP socket as a Conn.
class UDPConn final : public Conn {
 public:
  explicit UDPConn(asio::ip::udp::socket s) : socket_(std::move(s)) {}

  common::Status Close() override {
    boost::system::error_code ec;
    socket_.close(ec);
    if (ec) return common::Fail(ec.message());
    return common::Ok();
  }

  // The error is dropped: on a closed socket the result is a default endpoint, not an exception.
  UDPEndpoint LocalAddr() const override {
    boost::system::error_code ec;
    return socket_.local_endpoint(ec);
  }

  // r lives in the coroutine frame, so r.From stays valid while the receive is pending; the memory
  // behind buf is the caller's and must last as long. as_tuple turns a failure, such as a close
  // during the wait, into a value instead of an exception.
  common::Task<common::Result<ReadResult>> ReadFrom(std::span<uint8_t> buf) override {
    ReadResult r;
    auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf.data(), buf.size()), r.From,
                                                       asio::as_tuple(asio::use_awaitable));
    if (ec) co_return common::Fail(ec.message());
    r.N = n;
    co_return r;
  }

  common::Status SetReadBuffer(int bytes) override {
    boost::system::error_code ec;
    socket_.set_option(asio::socket_base::receive_buffer_size(bytes), ec);
    if (ec) return common::Fail(ec.message());
    return common::Ok();
  }

  // The descriptor stays owned by socket_, so callers may set options on it but must not close it.
  int NativeHandle() override { return socket_.native_handle(); }

  // The send is synchronous and does not suspend a coroutine, so a full send buffer can hold up
  // the calling thread.
  common::Result<size_t> WriteTo(common::ByteView data, const UDPEndpoint& to) override {
    boost::system::error_code ec;
    const size_t n = socket_.send_to(asio::buffer(data.data(), data.size()), to, 0, ec);
    if (ec) return common::Fail(ec.message());
    return n;
  }

 private:
  asio::ip::udp::socket socket_;
};

}  // namespace

// The executor is copied into the returned function, and the sockets it opens run their
// asynchronous work there.
ListenPacketFunc ListenUDP(asio::any_io_executor ex) {
  return [ex](std::string_view network, std::string_view address) -> common::Result<std::unique_ptr<Conn>> {
    auto fail = [&](std::string_view reason) {
      return common::Fail(common::Sprintf("listen %s %s: %s", network, address, reason));
    };
    if (network != "udp4" && network != "udp") return fail("unknown network");
    std::string host;
    std::string port_text;
    if (auto ok = conn::SplitHostPort(address, host, port_text); !ok) return common::Fail(ok.error());
    auto port = ParsePort(address, port_text);
    if (!port) return common::Fail(port.error());

    asio::ip::address ip;
    // An empty host means the wildcard address: IPv4 for "udp4", IPv6 for "udp".
    if (host.empty()) {
      ip = network == "udp4" ? asio::ip::address(asio::ip::address_v4::any())
                             : asio::ip::address(asio::ip::address_v6::any());
    } else {
      boost::system::error_code ec;
      // Only literal addresses are parsed here, so a host name fails instead of being looked up.
      ip = asio::ip::make_address(host, ec);
      if (ec) return fail("invalid IP address");
      if (network == "udp4" && !ip.is_v4()) return fail("not an IPv4 address");
    }

    asio::ip::udp::socket s(ex);
    boost::system::error_code ec;
    const UDPEndpoint ep(ip, *port);
    // The protocol follows the address family, so "udp" with an IPv4 literal opens an IPv4 socket.
    // From here a step runs only while ec is clear, which keeps the first error for the message;
    // on failure s closes the socket as it goes out of scope.
    s.open(ep.protocol(), ec);
    // Lets the IPv6 wildcard socket take IPv4 traffic as well. This has to be set before the bind.
    if (!ec && ip.is_v6() && ip.is_unspecified()) s.set_option(asio::ip::v6_only(false), ec);
    // Also needed before the bind: it allows several sockets to listen on the same group and port.
    if (!ec && ip.is_multicast()) s.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) s.bind(ep, ec);
    if (ec) return fail(ec.message());
    return std::unique_ptr<Conn>(std::make_unique<UDPConn>(std::move(s)));
  };
}

common::Result<std::vector<Interface>> Interfaces() {
  struct if_nameindex* list = ::if_nameindex();
  if (list == nullptr) return common::Fail(Errno("if_nameindex"));
  // Nothing is sent on this socket; it only gives the flags ioctl a descriptor to work on.
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    if_freenameindex(list);
    return common::Fail(Errno("socket"));
  }
  std::vector<Interface> out;
  // The array ends with an entry whose index is 0 and whose name is null.
  for (struct if_nameindex* i = list; i->if_index != 0 && i->if_name != nullptr; ++i) {
    Interface intf;
    intf.Index = static_cast<int>(i->if_index);
    intf.Name = i->if_name;
    ifreq req{};
    // req starts zeroed and the last byte is never copied over, so the name stays terminated.
    std::strncpy(req.ifr_name, i->if_name, IFNAMSIZ - 1);
    // If the flags cannot be read, the interface is still listed, with the default values of
    // Multicast and Up.
    if (ioctl(fd, SIOCGIFFLAGS, &req) == 0) {
      intf.Multicast = (req.ifr_flags & IFF_MULTICAST) != 0;
      intf.Up = (req.ifr_flags & IFF_UP) != 0;
    }
    out.push_back(std::move(intf));
  }
  close(fd);
  if_freenameindex(list);
  std::sort(out.begin(), out.end(), [](const Interface& a, const Interface& b) { return a.Index < b.Index; });
  return out;
}

common::Result<Interface> InterfaceByName(std::string_view name) {
  auto all = Interfaces();
  if (!all) return common::Fail(all.error());
  for (auto& i : *all) {
    if (i.Name == name) return std::move(i);
  }
  return common::Fail(common::Sprintf("no such network interface: %s", name));
}

common::Result<std::vector<asio::ip::address>> InterfaceAddrs(const Interface& intf) {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return common::Fail(Errno("getifaddrs"));
  std::vector<asio::ip::address> out;
  for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface can have an entry without an address, so the null check must come before
    // sa_family is read.
    if (a->ifa_addr == nullptr || a->ifa_name == nullptr || intf.Name != a->ifa_name) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      // The system stores the address in network byte order, while address_v4 takes a number in
      // host order.
      out.emplace_back(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), in6->sin6_addr.s6_addr, b.size());
      out.emplace_back(asio::ip::address_v6(b));
    }
  }
  ::freeifaddrs(list);
  return out;
}

namespace detail {

// Unlike ListenUDP, this accepts host names; the lookup blocks the calling thread. An empty host
// gives the IPv4 wildcard address.
common::Result<UDPEndpoint> ResolveUDP4(std::string_view address) {
  std::string host;
  std::string port_text;
  if (auto ok = conn::SplitHostPort(address, host, port_text); !ok) return common::Fail(ok.error());
  auto port = ParsePort(address, port_text);
  if (!port) return common::Fail(port.error());
  if (host.empty()) return UDPEndpoint(asio::ip::address_v4::any(), *port);

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    return common::Fail(common::Sprintf("lookup %s: %s", host, rc != 0 ? gai_strerror(rc) : "no address"));
  }
  // The AF_INET hint makes this cast valid. The first result is used, and its address is copied
  // out before the list is freed.
  const auto* sin = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
  const asio::ip::address_v4 ip(ntohl(sin->sin_addr.s_addr));
  freeaddrinfo(res);
  return UDPEndpoint(ip, *port);
}

std::string ListenAddress(const UDPEndpoint& group) {
  return common::Sprintf("%s:%d", group.address().to_string(), group.port());
}

// The group must be an IPv4 address, since to_v4 throws for another kind. An ifindex of 0 leaves
// the choice of interface to the kernel.
common::Status JoinGroup(int fd, const UDPEndpoint& group, int ifindex) {
  ip_mreqn req{};
  req.imr_multiaddr.s_addr = htonl(group.address().to_v4().to_uint());
  req.imr_ifindex = ifindex;
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof(req)) != 0) return common::Fail(Errno("join group"));
  return common::Ok();
}

// Chooses the interface for outgoing multicast only; receiving depends on the memberships made by
// JoinGroup.
common::Status SetMulticastInterface(int fd, int ifindex) {
  ip_mreqn req{};
  req.imr_ifindex = ifindex;
  if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof(req)) != 0) {
    return common::Fail(Errno("set multicast interface"));
  }
  return common::Ok();
}

// Applies to multicast datagrams and leaves the unicast TTL as it is. A value of 1 keeps them on
// the local network.
common::Status SetMulticastTTL(int fd, int ttl) {
  if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0) {
    return common::Fail(Errno("set multicast TTL"));
  }
  return common::Ok();
}

}  // namespace detail
}  // namespace rivelka::multicast
