// Batched datagram I/O on a UDP socket: many datagrams received with one
// system call, and a run of equal-sized datagrams sent with one.
//
// A QUIC endpoint reads what the socket holds with `ReceiveBatch` each time
// it becomes readable, and a connection hands every packet it has due to
// `SendSegments` at once:
//
//   std::vector<uint8_t> buf(64 * 2048);
//   std::array<platform::ReceivedDatagram, 64> got;
//   auto n = platform::ReceiveBatch(fd, buf, 2048, got);   // 0: nothing waiting
//   ...
//   platform::SendSegments(fd, to, packets, 1200);          // one datagram per 1200 bytes
//
// Neither call waits: both work on non-blocking sockets, and say so when
// the socket has nothing to give or no room to take.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace velm::platform {

// An IPv4 or IPv6 socket address (a sockaddr_in or sockaddr_in6) as bytes.
struct SocketAddress {
  alignas(8) std::array<uint8_t, 28> Bytes{};
  uint32_t Size = 0;

  // "ip:port", an IPv6 address in brackets; "" when empty.
  [[nodiscard]] std::string String() const;
  // Parses "ip:port" or "[ipv6]:port" (numeric only). Empty on failure.
  [[nodiscard]] static SocketAddress Parse(std::string_view text);
  friend bool operator==(const SocketAddress& a, const SocketAddress& b) noexcept {
    return a.Size == b.Size && a.Bytes == b.Bytes;
  }
};

// One datagram of a batch: where its bytes lie in the caller's buffer.
struct ReceivedDatagram {
  size_t Offset = 0;
  size_t Size = 0;
  SocketAddress From;
  // The datagram did not fit its slot and was cut (it should be dropped).
  bool Truncated = false;
  // On a socket with coalescing on: the size of each of the datagrams the
  // system joined into this one (the last may be shorter); 0 when it is a
  // single datagram.
  size_t Segment = 0;
};

// Receives up to out.size() datagrams without waiting (recvmmsg), datagram
// i into buffer[i * slot_size, (i + 1) * slot_size). Returns how many came,
// 0 when none is waiting. Fails with "recvmmsg: <the system's text>".
// With coalescing on, one of them may hold a run of datagrams of one sender
// (see ReceivedDatagram::Segment), and slots should hold kMaxCoalesced.
[[nodiscard]] common::Result<size_t> ReceiveBatch(int socket, std::span<uint8_t> buffer, size_t slot_size,
                                                  std::span<ReceivedDatagram> out);

// The kind of a send that found no room in the socket's buffer.
inline constexpr common::ErrorKind ErrWouldBlock{"would block"};

// Sends `data` to `to` as datagrams of `segment_size` bytes each (the last
// may be shorter), without waiting: with one sendmsg and UDP_SEGMENT where
// the system offers it, otherwise with one sendmmsg. Returns the number of
// system calls made (1 for a full send). Fails with ErrWouldBlock when the
// socket took nothing, or "sendmsg: <the system's text>" /
// "sendmmsg: <the system's text>"; datagrams that a partial send left out
// are dropped (the caller's protocol recovers).
[[nodiscard]] common::Result<size_t> SendSegments(int socket, const SocketAddress& to, common::ByteView data,
                                                  size_t segment_size);

// Whether sends use UDP_SEGMENT: probed once per process on a socket of its
// own, and turned off for good when the system refuses it on a send.
[[nodiscard]] bool UDPSegmentSupported();

// The most datagrams of one UDP_SEGMENT send (the kernel's limit).
inline constexpr size_t kMaxSegments = 64;

// Asks the system to hand runs of equal-sized datagrams from one sender to
// ReceiveBatch as one (UDP_GRO): a burst sent with UDP_SEGMENT is then
// received, and on loopback delivered, as one datagram instead of one per
// segment. False where the system does not offer it (nothing changes).
[[nodiscard]] bool EnableReceiveCoalescing(int socket);
// The largest datagram coalescing makes.
inline constexpr size_t kMaxCoalesced = 65536;

}  // namespace velm::platform
