// UDP sockets for protocol stacks that read and write many datagrams at
// once (the shared ICE socket of every WebRTC session): opening and binding,
// batched reception with the local address each datagram came to, and
// batched sending from a chosen local address.
//
// Sockets are non-blocking; their owner waits for readability with its own
// event loop and then takes everything waiting:
//
//   auto s = platform::OpenUDPSocket(*platform::UDPAddress::FromText("127.0.0.1", 0));
//   ... when readable:
//   std::array<platform::ReceiveSlot, 64> slots;   // each with its Buffer
//   auto n = platform::ReceiveMany(s->FD, slots);  // 0: nothing waiting
//   platform::SendItem item{bytes, peer};
//   platform::SendMany(*s, {&item, 1});
//   platform::CloseSocket(s->FD);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace velm::platform {

// An IPv6 address, or an IPv4 address in its IPv4-mapped IPv6 form, and a port.
struct UDPAddress {
  std::array<uint8_t, 16> IP{};
  uint16_t Port = 0;

  // From an IP address text and a port; nothing when the text is no address.
  [[nodiscard]] static std::optional<UDPAddress> FromText(std::string_view ip, uint16_t port);
  [[nodiscard]] bool IsV4() const noexcept;
  friend bool operator==(const UDPAddress&, const UDPAddress&) = default;
};

struct UDPSocket {
  int FD = -1;
  bool IPv4 = false;  // an IPv4 socket; otherwise IPv6, dual-stack when bound to "::"
  UDPAddress Local;   // as bound (the port chosen when 0 was asked)
};

// Opens a non-blocking UDP socket bound to `local` (an unspecified address
// binds every address of its family, port 0 an ephemeral port) that
// reports the local address of each datagram. Fails with "listen udp %s:
// %s" (the address, the system's text); nothing stays open then.
[[nodiscard]] common::Result<UDPSocket> OpenUDPSocket(const UDPAddress& local);

void CloseSocket(int fd);

// One datagram of a batch: the caller's buffer, and what reception filled.
struct ReceiveSlot {
  std::span<uint8_t> Buffer;
  size_t Size = 0;         // bytes received (at most the buffer's size)
  bool Truncated = false;  // the datagram was longer than the buffer
  UDPAddress From;
  UDPAddress To;  // the local address it came to (the bound one when unknown)
};

// Receives up to slots.size() datagrams that are waiting, without waiting:
// how many slots were filled, 0 when nothing waits. Fails with the system's
// text when the socket fails.
[[nodiscard]] common::Result<size_t> ReceiveMany(const UDPSocket& socket, std::span<ReceiveSlot> slots);

struct SendItem {
  common::ByteView Data;
  UDPAddress To;
  // The local address to send from, for a socket bound to every address;
  // nothing lets the system choose.
  std::optional<UDPAddress> From;
};

// Sends the datagrams in order without waiting, with one system call per
// 64: how many the system took or refused for good (an unreachable
// destination, an address of the other family); it stops early only when
// the socket's buffer is full.
[[nodiscard]] size_t SendMany(const UDPSocket& socket, std::span<const SendItem> items);

// As SendMany, but each run of datagrams to the same address from the same
// local address, all of one size up to MaxSegmentSize but the last (which
// may be shorter), goes as one segmented datagram (UDP_SEGMENT, generic
// segmentation offload): the system walks its send path once per run, not
// once per datagram, and the peer receives the same datagrams. Should the
// system refuse segmentation (a device without checksum offload), the
// datagrams go as SendMany sends them, and so does every later call.
[[nodiscard]] size_t SendSegmented(const UDPSocket& socket, std::span<const SendItem> items);
// Datagrams longer than this are never joined into a run (their headers
// and this fit an Ethernet frame).
inline constexpr size_t MaxSegmentSize = 1400;
// Datagrams of one run at most.
inline constexpr size_t MaxSegments = 64;

}  // namespace velm::platform
