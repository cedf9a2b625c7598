/*
 * Sends and receives runs of UDP datagrams with few system calls, and converts socket addresses to
 * and from text. A send goes out as one segmented `sendmsg` where the kernel can do that, and
 * otherwise falls back to `sendmmsg` with one message per datagram. The choice rests on a
 * process-wide flag, filled by a probe on first need and cleared when a real send is refused.
 * Receiving spreads the caller's buffer over equal slots and reports where each datagram landed.
 */
#include "platform/udp_batch.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/format.hpp"
#include "platform/errno_text.hpp"
#include "platform/ip_address.hpp"

#ifndef UDP_SEGMENT
// Fallbacks for system headers that lack these names. Whether the running kernel knows the options
// is found out at run time.
#define UDP_SEGMENT 103
#endif
#ifndef SOL_UDP
#define SOL_UDP 17
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace velm::platform {

std::string SocketAddress::String() const {
  // `Size` alone tells the families apart, as the two structures differ in length. The bytes are
  // copied into a real structure instead of being cast, which avoids aliasing trouble.
  if (Size == sizeof(sockaddr_in)) {
    sockaddr_in a{};
    std::memcpy(&a, Bytes.data(), sizeof(a));
    return FormatIPAddress(common::ByteView(reinterpret_cast<const uint8_t*>(&a.sin_addr), 4)) + ":" +
           std::to_string(ntohs(a.sin_port));
  }
  if (Size == sizeof(sockaddr_in6)) {
    sockaddr_in6 a{};
    std::memcpy(&a, Bytes.data(), sizeof(a));
    std::string out = "[";
    out += FormatIPAddress(common::ByteView(reinterpret_cast<const uint8_t*>(&a.sin6_addr), 16));
    out += "]:";
    out += std::to_string(ntohs(a.sin6_port));
    return out;
  }
  return {};
}

SocketAddress SocketAddress::Parse(std::string_view text) {
  SocketAddress out;
  // Splits at the last colon, because an IPv6 host has colons of its own: "[::1]:443" gives the
  // host "[::1]" and the port "443".
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return out;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  // Five digits at most keep the sum below from overflowing: the largest is 99999, which the range
  // check then rejects.
  if (port_text.empty() || port_text.size() > 5) return out;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return out;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return out;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const common::Bytes ip = ParseIPAddress(host);
  if (ip.size() == 4) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&a.sin_addr, ip.data(), 4);
    std::memcpy(out.Bytes.data(), &a, sizeof(a));
    out.Size = sizeof(a);
  } else if (ip.size() == 16) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&a.sin6_addr, ip.data(), 16);
    std::memcpy(out.Bytes.data(), &a, sizeof(a));
    out.Size = sizeof(a);
  }
  return out;
}

common::Result<size_t> ReceiveBatch(int socket, std::span<uint8_t> buffer, size_t slot_size,
                                    std::span<ReceivedDatagram> out) {
  // The batch is bounded by the result entries, the whole slots that fit the buffer and the arrays
  // below. With 64 entries, a buffer of 16384 bytes and slots of 2048, n is 8. A slot size of 0
  // gives 0 without dividing by it.
  const size_t n = std::min({out.size(), slot_size == 0 ? size_t{0} : buffer.size() / slot_size, kMaxSegments * 4});
  if (n == 0) return size_t{0};
  std::array<mmsghdr, kMaxSegments * 4> msgs;
  std::array<iovec, kMaxSegments * 4> iov;
  std::array<sockaddr_in6, kMaxSegments * 4> from;
  // Room for the segment size of a coalesced datagram (UDP_GRO).
  union Control {
    // Never read; it gives the byte array the alignment that the CMSG macros need.
    cmsghdr align;
    char bytes[CMSG_SPACE(sizeof(int))];
  };
  std::array<Control, kMaxSegments * 4> control;
  for (size_t i = 0; i < n; ++i) {
    iov[i].iov_base = buffer.data() + i * slot_size;
    iov[i].iov_len = slot_size;
    msgs[i] = mmsghdr{};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &from[i];
    msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in6);
    msgs[i].msg_hdr.msg_control = control[i].bytes;
    msgs[i].msg_hdr.msg_controllen = sizeof(control[i].bytes);
  }
  int r = 0;
  do {
    r = ::recvmmsg(socket, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return common::Fail(common::Sprintf("recvmmsg: %s", SystemText(errno)));
  }
  for (int i = 0; i < r; ++i) {
    ReceivedDatagram& d = out[static_cast<size_t>(i)];
    d.Offset = static_cast<size_t>(i) * slot_size;
    d.Size = msgs[static_cast<size_t>(i)].msg_len;
    d.Truncated = (msgs[static_cast<size_t>(i)].msg_hdr.msg_flags & MSG_TRUNC) != 0;
    d.Segment = 0;
    msghdr& h = msgs[static_cast<size_t>(i)].msg_hdr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int segment = 0;
        std::memcpy(&segment, CMSG_DATA(c), sizeof(segment));
        // A segment size is kept only if it really divides the datagram. One of 1200 bytes with a
        // reported segment of 1200 is a single datagram and keeps 0.
        if (segment > 0 && static_cast<size_t>(segment) < d.Size) d.Segment = static_cast<size_t>(segment);
      }
    }
    const socklen_t len = msgs[static_cast<size_t>(i)].msg_hdr.msg_namelen;
    // Clears what an earlier batch left in the entry. Equality of addresses compares all 28 bytes,
    // so those behind a shorter IPv4 address have to be zero.
    d.From = SocketAddress{};
    if (len <= d.From.Bytes.size()) {
      std::memcpy(d.From.Bytes.data(), &from[static_cast<size_t>(i)], len);
      d.From.Size = len;
    }
  }
  return static_cast<size_t>(r);
}

bool EnableReceiveCoalescing(int socket) {
  const int on = 1;
  return ::setsockopt(socket, SOL_UDP, UDP_GRO, &on, sizeof(on)) == 0;
}

namespace {

// 1: UDP_SEGMENT works; 0: it does not; -1: not probed yet.
std::atomic<int> g_segment_support{-1};

// Sets the option on a throwaway socket and sends nothing, so the caller's socket does not end up
// with a segment size of its own.
bool ProbeUDPSegment() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int size = 1200;
  const bool ok = ::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &size, sizeof(size)) == 0;
  ::close(fd);
  return ok;
}

// Sends one message per datagram, at most 64 per system call: 150 segments take three calls, of
// 64, 64 and 22. It returns the number of calls made, not of datagrams sent.
common::Result<size_t> SendEach(int socket, const SocketAddress& to, common::ByteView data, size_t segment_size) {
  std::array<mmsghdr, kMaxSegments> msgs;
  std::array<iovec, kMaxSegments> iov;
  size_t calls = 0;
  size_t offset = 0;
  while (offset < data.size()) {
    size_t n = 0;
    for (; n < msgs.size() && offset < data.size(); ++n) {
      const size_t len = std::min(segment_size, data.size() - offset);
      iov[n].iov_base = const_cast<uint8_t*>(data.data() + offset);
      iov[n].iov_len = len;
      msgs[n] = mmsghdr{};
      msgs[n].msg_hdr.msg_iov = &iov[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
      msgs[n].msg_hdr.msg_name = const_cast<uint8_t*>(to.Bytes.data());
      msgs[n].msg_hdr.msg_namelen = to.Size;
      offset += len;
    }
    int r = 0;
    do {
      r = ::sendmmsg(socket, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    ++calls;
    if (r < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // On the first call nothing has left yet, so the caller can retry the whole run. Later,
        // earlier groups are already out and a retry would send them twice, so it reports the
        // calls instead.
        if (calls == 1) return common::Fail(ErrWouldBlock);
        return calls;
      }
      return common::Fail(common::Sprintf("sendmmsg: %s", SystemText(errno)));
    }
    if (static_cast<size_t>(r) < n) return calls;  // the rest is dropped
  }
  return calls;
}

}  // namespace

bool UDPSegmentSupported() {
  int s = g_segment_support.load(std::memory_order_relaxed);
  // The flag guards no other data, so relaxed ordering is enough.
  if (s < 0) {
    s = ProbeUDPSegment() ? 1 : 0;
    g_segment_support.store(s, std::memory_order_relaxed);
  }
  return s == 1;
}

common::Result<size_t> SendSegments(int socket, const SocketAddress& to, common::ByteView data, size_t segment_size) {
  if (data.empty()) return size_t{0};
  if (segment_size == 0) segment_size = data.size();
  // Rounds up to count a shorter last datagram: 540 bytes in segments of 100 give (540 + 99) / 100
  // = 6.
  const size_t count = (data.size() + segment_size - 1) / segment_size;
  // A single datagram needs no segmentation, so it goes straight to `sendmsg` and does not trigger
  // the probe.
  if (count > 1 && (count > kMaxSegments || !UDPSegmentSupported())) {
    return SendEach(socket, to, data, segment_size);
  }
  iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
  msghdr m{};
  m.msg_name = const_cast<uint8_t*>(to.Bytes.data());
  m.msg_namelen = to.Size;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  alignas(cmsghdr) std::array<uint8_t, CMSG_SPACE(sizeof(uint16_t))> control{};
  // The control message tells the kernel where to cut this one send. Without it `msg_control`
  // stays null and the data leaves as one datagram.
  if (count > 1) {
    m.msg_control = control.data();
    m.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const auto seg = static_cast<uint16_t>(segment_size);
    std::memcpy(CMSG_DATA(c), &seg, sizeof(seg));
  }
  ssize_t r = 0;
  do {
    r = ::sendmsg(socket, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  if (r >= 0) return size_t{1};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return common::Fail(ErrWouldBlock);
  // Only a segmented send may switch the flag; for a single datagram the same errors have another
  // cause.
  if (count > 1 && (errno == EIO || errno == EINVAL)) {
    // The device or route cannot segment: send one by one from now on.
    g_segment_support.store(0, std::memory_order_relaxed);
    auto calls = SendEach(socket, to, data, segment_size);
    if (!calls) return calls;
    // Counts the refused `sendmsg` as well.
    return *calls + 1;
  }
  return common::Fail(common::Sprintf("sendmsg: %s", SystemText(errno)));
}

}  // namespace velm::platform
