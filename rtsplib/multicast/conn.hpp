// IPv4 multicast UDP sockets of the RTSP library.
//
// `NewSingleConn` (single_conn.hpp) gives a socket that receives and sends a
// group on one chosen interface (client multicast reception, UDP listeners
// of sources on multicast addresses); `NewMultiConn` (multi_conn.hpp) gives
// one that receives a group on every multicast-capable interface and sends
// what is written out of each of them (the server's multicast delivery).
// Both answer a `Conn`, owned by the caller, who closes it.
//
// The caller supplies the function that opens each packet socket
// (`ListenPacketFunc`), so that packet captures and other wrappers can be
// put in between; `ListenUDP` is the plain one. Sockets live on the
// executor given to `ListenUDP` and are used from one strand: reads are
// coroutines, ended by cancellation or by `Close`; sends are immediate (a
// UDP send does not wait for the peer).
//
//   auto listen = multicast::ListenUDP(strand);
//   auto c = multicast::NewMultiConn("239.1.2.3:5004", false, listen);
//   if (!c) ...
//   (*c)->WriteTo(bytes, group_endpoint);
//   auto r = co_await (*c)->ReadFrom(buf);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/asio.hpp"
#include "common/bytes.hpp"
#include "common/error.hpp"

namespace rivelka::multicast {

using UDPEndpoint = boost::asio::ip::udp::endpoint;

struct ReadResult {
  size_t N = 0;
  UDPEndpoint From;
};

// The operations of a UDP socket that the library uses.
class Conn {
 public:
  virtual ~Conn() = default;

  // Closes the socket(s); a pending read ends with an error. Idempotent.
  virtual common::Status Close() = 0;
  [[nodiscard]] virtual UDPEndpoint LocalAddr() const = 0;
  // Reads one datagram into `buf`; a longer datagram is cut to the buffer.
  [[nodiscard]] virtual common::Task<common::Result<ReadResult>> ReadFrom(std::span<uint8_t> buf) = 0;
  // The operating system's plain setting of SO_RCVBUF, without the check of
  // readbuffer::SetReadBuffer.
  [[nodiscard]] virtual common::Status SetReadBuffer(int bytes) = 0;
  // The handle of the (receiving) socket.
  [[nodiscard]] virtual int NativeHandle() = 0;
  // Sends one datagram; returns the bytes sent.
  [[nodiscard]] virtual common::Result<size_t> WriteTo(common::ByteView data, const UDPEndpoint& to) = 0;
  // True when every datagram must go through WriteTo (a capture records
  // what it sends): the owner then never sends through NativeHandle.
  [[nodiscard]] virtual bool RecordsWrites() const { return false; }
};

// Opens a UDP socket bound to `address` ("host:port"; an empty host is any
// address) for `network` "udp4" (IPv4 only) or "udp".
using ListenPacketFunc =
    std::function<common::Result<std::unique_ptr<Conn>>(std::string_view network, std::string_view address)>;

// The plain listen function: Asio UDP sockets on `ex`. A socket bound to a
// multicast address allows others on the same address and port
// (SO_REUSEADDR). Fails with "listen <network> <address>: <reason>".
[[nodiscard]] ListenPacketFunc ListenUDP(boost::asio::any_io_executor ex);

// A network interface of the computer.
struct Interface {
  int Index = 0;
  std::string Name;
  bool Multicast = false;  // IFF_MULTICAST
  bool Up = false;         // IFF_UP
};

// The computer's interfaces in index order.
[[nodiscard]] common::Result<std::vector<Interface>> Interfaces();
// Fails with "no such network interface: %s".
[[nodiscard]] common::Result<Interface> InterfaceByName(std::string_view name);
// The IPv4 and IPv6 addresses of an interface (matched by name). Fails
// with "getifaddrs: <reason>" when the system's list cannot be read.
[[nodiscard]] common::Result<std::vector<boost::asio::ip::address>> InterfaceAddrs(const Interface& intf);

namespace detail {

// The group of an "address:port" text, resolved as IPv4 only. Fails with
// "address %s: missing port in address", "address %s: too many colons in
// address", "address %s: invalid port" or "lookup %s: <reason>".
[[nodiscard]] common::Result<UDPEndpoint> ResolveUDP4(std::string_view address);

// The address that a socket receiving the group binds. The system binds
// 224.0.0.0 on Windows; Linux delivers a group's datagrams only to sockets
// bound to the group itself or to the unspecified address, and binding the
// group keeps other groups' traffic on the same port out.
[[nodiscard]] std::string ListenAddress(const UDPEndpoint& group);

// IPv4 multicast options on a socket handle, the interface named by index.
[[nodiscard]] common::Status JoinGroup(int fd, const UDPEndpoint& group, int ifindex);
[[nodiscard]] common::Status SetMulticastInterface(int fd, int ifindex);
[[nodiscard]] common::Status SetMulticastTTL(int fd, int ttl);

}  // namespace detail

// The time-to-live of multicast datagrams sent by these sockets.
inline constexpr int MulticastTTL = 16;

}  // namespace rivelka::multicast
