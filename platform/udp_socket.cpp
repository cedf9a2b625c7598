/*
 * Opens UDP sockets and moves batches of datagrams through them, together with the local address
 * each one arrived at or should leave from. Addresses are held in one 16-byte form, IPv4 as an
 * IPv4-mapped IPv6 address, and are converted to and from the kernel's structures at the edge of
 * each call. `OpenUDPSocket` switches on the packet information that `ReceiveMany` reads.
 * `SendSegmented` merges runs of equal-sized datagrams into single messages, and hands over to
 * `SendMany` once the system has refused that, which a process-wide flag remembers.
 */
#include "platform/udp_socket.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/format.hpp"
#include "platform/errno_text.hpp"
#include "platform/ip_address.hpp"

namespace velm::platform {
namespace {

constexpr std::array<uint8_t, 12> kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
// The most messages in one system call; it also sizes the arrays that the calls below keep on the
// stack.
constexpr size_t kBatch = 64;
// Room for the packet information of either family.
constexpr size_t kControl = CMSG_SPACE(sizeof(in6_pktinfo));
// And for the segment size of a segmented send.
constexpr size_t kSegmentedControl = kControl + CMSG_SPACE(sizeof(uint16_t));
// The payload of one segmented datagram at most (an IPv4 datagram's).
constexpr size_t kMaxSegmentedBytes = 65507;

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

// Set once the system refused a segmented send.
std::atomic<bool> segmentation_refused{false};

// `ipv4` is the family of the socket, not of the address. For an IPv4 socket the last four bytes
// are taken without looking at the prefix, so callers check `IsV4` first. An IPv6 socket takes an
// IPv4 destination in its mapped form, as stored.
socklen_t ToSockaddr(const UDPAddress& a, bool ipv4, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof(out));
  if (ipv4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    in->sin_port = htons(a.Port);
    std::memcpy(&in->sin_addr, a.IP.data() + 12, 4);
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(a.Port);
  std::memcpy(&in6->sin6_addr, a.IP.data(), 16);
  return sizeof(sockaddr_in6);
}

// A family other than these two leaves the address at its defaults.
UDPAddress FromSockaddr(const sockaddr_storage& s) {
  UDPAddress a;
  if (s.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&s);
    std::memcpy(a.IP.data(), kV4Prefix.data(), 12);
    std::memcpy(a.IP.data() + 12, &in->sin_addr, 4);
    a.Port = ntohs(in->sin_port);
  } else if (s.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&s);
    std::memcpy(a.IP.data(), &in6->sin6_addr, 16);
    a.Port = ntohs(in6->sin6_port);
  }
  return a;
}

// The local address of a received datagram, from its packet information.
void ReadPacketInfo(msghdr& h, UDPAddress& to) {
  // Only the IP is replaced. The packet information carries no port, so `to` must already hold the
  // socket's own. An IPv4 datagram ends up in the mapped form, whichever kind of socket it came
  // through.
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof(info));
      std::memcpy(to.IP.data(), kV4Prefix.data(), 12);
      std::memcpy(to.IP.data() + 12, &info.ipi_addr, 4);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof(info));
      std::memcpy(to.IP.data(), &info.ipi6_addr, 16);
    }
  }
}

// Sets the source address of a datagram to send.
socklen_t WritePacketInfo(const UDPAddress& from, bool ipv4, uint8_t* control) {
  // Writes one control message at the start of `control` and returns the space it takes, padding
  // included, so that another can follow. The buffer must be aligned for a `cmsghdr`. The
  // interface index stays zero, which leaves the choice of interface to the kernel.
  auto* c = reinterpret_cast<cmsghdr*>(control);
  if (ipv4) {
    in_pktinfo info{};
    std::memcpy(&info.ipi_spec_dst, from.IP.data() + 12, 4);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(info));
    std::memcpy(CMSG_DATA(c), &info, sizeof(info));
    return CMSG_SPACE(sizeof(info));
  }
  in6_pktinfo info{};
  std::memcpy(&info.ipi6_addr, from.IP.data(), 16);
  c->cmsg_level = IPPROTO_IPV6;
  c->cmsg_type = IPV6_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(info));
  std::memcpy(CMSG_DATA(c), &info, sizeof(info));
  return CMSG_SPACE(sizeof(info));
}

// Appends the segment size of a segmented send after `used` bytes of control data.
socklen_t WriteSegmentSize(uint16_t size, uint8_t* control, socklen_t used) {
  // `used` must be 0 or a sum of CMSG_SPACE values, so that the new header is aligned.
  auto* c = reinterpret_cast<cmsghdr*>(control + used);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(size));
  std::memcpy(CMSG_DATA(c), &size, sizeof(size));
  return used + static_cast<socklen_t>(CMSG_SPACE(sizeof(size)));
}

// How many of items, from the first, go as one segmented datagram: those
// to the same address from the same local address, all of the first one's
// size but the last, which may be shorter.
size_t RunLength(std::span<const SendItem> items, size_t max) {
  // `items` must not be empty. The kernel cuts a segmented message at every multiple of the
  // segment size, so each datagram but the last needs exactly that size for the cuts to fall
  // between items. Sizes of 1200, 1200, 500 and 1200 to one address give a run of 3: the 500 joins
  // and ends it, and the last item starts a new run.
  const SendItem& first = items[0];
  const size_t seg = first.Data.size();
  // An empty or oversized first datagram travels alone, as an ordinary message.
  if (seg == 0 || seg > MaxSegmentSize) return 1;
  size_t n = 1;
  size_t total = seg;
  while (n < items.size() && n < max) {
    const SendItem& next = items[n];
    const size_t size = next.Data.size();
    // A larger datagram cannot join, since it would be cut in two; an empty one would add no bytes
    // and vanish from the run.
    if (size == 0 || size > seg || total + size > kMaxSegmentedBytes || !(next.To == first.To) ||
        !(next.From == first.From)) {
      break;
    }
    total += size;
    ++n;
    if (size < seg) break;  // a shorter one ends the run
  }
  return n;
}

}  // namespace

std::optional<UDPAddress> UDPAddress::FromText(std::string_view ip, uint16_t port) {
  // The length of the parsed bytes decides the family; a result of any other length gives no
  // address.
  const auto b = ParseIPAddress(ip);
  UDPAddress a;
  a.Port = port;
  if (b.size() == 4) {
    std::memcpy(a.IP.data(), kV4Prefix.data(), 12);
    std::memcpy(a.IP.data() + 12, b.data(), 4);
    return a;
  }
  if (b.size() == 16) {
    std::memcpy(a.IP.data(), b.data(), 16);
    return a;
  }
  return std::nullopt;
}

bool UDPAddress::IsV4() const noexcept { return std::memcmp(IP.data(), kV4Prefix.data(), 12) == 0; }

common::Result<UDPSocket> OpenUDPSocket(const UDPAddress& local) {
  const bool ipv4 = local.IsV4();
  // Takes the error number as an argument, so `errno` is read before `close` can change it. It
  // closes the half-made socket and names the address in the message, with brackets around an IPv6
  // one.
  auto fail = [&](int fd, int err) {
    if (fd >= 0) ::close(fd);
    const auto ip = FormatIPAddress(ipv4 ? common::ByteView(local.IP.data() + 12, 4) : common::ByteView(local.IP));
    return common::Fail(common::Errorf(
        "listen udp %s: %s",
        ipv4 ? ip + ":" + std::to_string(local.Port) : "[" + ip + "]:" + std::to_string(local.Port), ErrnoText(err)));
  };
  const int fd = ::socket(ipv4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(-1, errno);
  const int on = 1;
  const int off = 0;
  if (ipv4) {
    // Asks for the packet information of each datagram, which is how `ReceiveMany` learns the
    // local address on a socket bound to all addresses.
    if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) != 0) return fail(fd, errno);
  } else {
    // An IPv6 socket bound to "::" also serves IPv4, as mapped addresses.
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) != 0 ||
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on)) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) != 0) {
      return fail(fd, errno);
    }
  }
  sockaddr_storage addr;
  const socklen_t len = ToSockaddr(local, ipv4, addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) return fail(fd, errno);
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof(bound);
  // Reads back the address actually bound: with port 0 the system picks a free port, and the
  // caller finds it in the returned socket.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) return fail(fd, errno);
  return UDPSocket{fd, ipv4, FromSockaddr(bound)};
}

void CloseSocket(int fd) {
  if (fd >= 0) ::close(fd);
}

common::Result<size_t> ReceiveMany(const UDPSocket& socket, std::span<ReceiveSlot> slots) {
  std::array<mmsghdr, kBatch> msgs;
  std::array<iovec, kBatch> iovs;
  std::array<sockaddr_storage, kBatch> names;
  alignas(cmsghdr) std::array<std::array<uint8_t, kControl>, kBatch> controls;
  // At most 64 slots are filled per call, however many are passed; the return value says how many
  // hold a datagram.
  const size_t n = std::min(slots.size(), kBatch);
  for (size_t i = 0; i < n; ++i) {
    iovs[i].iov_base = slots[i].Buffer.data();
    iovs[i].iov_len = slots[i].Buffer.size();
    msgs[i].msg_hdr = msghdr{};
    msgs[i].msg_hdr.msg_name = &names[i];
    msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = controls[i].data();
    // The kernel overwrites the name and control lengths with what it used, so they are set anew
    // for every call.
    msgs[i].msg_hdr.msg_controllen = kControl;
    msgs[i].msg_len = 0;
  }
  int r;
  do {
    r = ::recvmmsg(socket.FD, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
    // An earlier send's ICMP error (a peer that went away) is reported here
    // once; it says nothing about this socket.
  } while (r < 0 && (errno == EINTR || errno == ECONNREFUSED));
  if (r < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return common::Fail(common::Error(ErrnoText(errno)));
  }
  for (int i = 0; i < r; ++i) {
    auto& s = slots[static_cast<size_t>(i)];
    s.Size = msgs[i].msg_len;
    s.Truncated = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
    s.From = FromSockaddr(names[i]);
    // Starts from the bound address, which supplies the port and also serves if no packet
    // information came; the next line puts in the IP the datagram was sent to.
    s.To = socket.Local;
    ReadPacketInfo(msgs[i].msg_hdr, s.To);
  }
  return static_cast<size_t>(r);
}

// Returns how many items, from the first, are dealt with. Refused datagrams count too, so the
// caller must not send them again, while items past the returned number found no room and can be
// retried.
size_t SendMany(const UDPSocket& socket, std::span<const SendItem> items) {
  std::array<mmsghdr, kBatch> msgs;
  std::array<iovec, kBatch> iovs;
  std::array<sockaddr_storage, kBatch> names;
  alignas(cmsghdr) std::array<std::array<uint8_t, kControl>, kBatch> controls;
  size_t done = 0;
  while (done < items.size()) {
    const size_t n = std::min(kBatch, items.size() - done);
    size_t filled = 0;
    for (size_t i = 0; i < n; ++i) {
      const auto& item = items[done + i];
      // An IPv4 socket cannot reach an IPv6 address: such a datagram is refused.
      if (socket.IPv4 && !item.To.IsV4()) break;
      iovs[filled].iov_base = const_cast<uint8_t*>(item.Data.data());
      iovs[filled].iov_len = item.Data.size();
      auto& h = msgs[filled].msg_hdr;
      h = msghdr{};
      h.msg_name = &names[filled];
      h.msg_namelen = ToSockaddr(item.To, socket.IPv4, names[filled]);
      h.msg_iov = &iovs[filled];
      h.msg_iovlen = 1;
      // A source of the wrong family is left out, and the kernel chooses the address itself.
      if (item.From && (!socket.IPv4 || item.From->IsV4())) {
        h.msg_control = controls[filled].data();
        h.msg_controllen = WritePacketInfo(*item.From, socket.IPv4, controls[filled].data());
      }
      ++filled;
    }
    if (filled == 0) {
      ++done;  // refused for good
      continue;
    }
    const int r = ::sendmmsg(socket.FD, msgs.data(), static_cast<unsigned>(filled), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) {
      // `sendmmsg` may stop early. If a message failed, the next round starts with it and gets its
      // error.
      done += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) return done;
    // Stepping over it keeps one bad destination from blocking the rest and makes sure the loop
    // ends.
    ++done;  // the first datagram was refused (unreachable, too big): it is gone
  }
  return done;
}

size_t SendSegmented(const UDPSocket& socket, std::span<const SendItem> items) {
  // Once refused, segmentation is not tried again for the life of the process.
  if (segmentation_refused.load(std::memory_order_relaxed)) return SendMany(socket, items);
  std::array<mmsghdr, kBatch> msgs;
  // One array is shared by all messages of a call: each takes a consecutive stretch of it, so the
  // limit of 64 applies to datagrams, not messages.
  std::array<iovec, kBatch> iovs;  // the datagrams of every message of a call
  std::array<sockaddr_storage, kBatch> names;
  std::array<size_t, kBatch> counts;  // datagrams per message
  alignas(cmsghdr) std::array<std::array<uint8_t, kSegmentedControl>, kBatch> controls;
  size_t done = 0;
  while (done < items.size()) {
    size_t filled = 0;
    size_t used = 0;  // iovecs
    size_t next = done;
    while (next < items.size() && used < kBatch) {
      const auto& item = items[next];
      // An IPv4 socket cannot reach an IPv6 address: such a datagram is refused.
      if (socket.IPv4 && !item.To.IsV4()) break;
      // The limit is at least 1, since the loop runs only while `used` is below `kBatch`. A run
      // that does not fit the remaining iovecs is split, and the rest goes with the next call.
      const size_t n = RunLength(items.subspan(next), std::min(MaxSegments, kBatch - used));
      for (size_t i = 0; i < n; ++i) {
        iovs[used + i].iov_base = const_cast<uint8_t*>(items[next + i].Data.data());
        iovs[used + i].iov_len = items[next + i].Data.size();
      }
      auto& h = msgs[filled].msg_hdr;
      h = msghdr{};
      h.msg_name = &names[filled];
      h.msg_namelen = ToSockaddr(item.To, socket.IPv4, names[filled]);
      h.msg_iov = &iovs[used];
      h.msg_iovlen = n;
      socklen_t control = 0;
      if (item.From && (!socket.IPv4 || item.From->IsV4())) {
        control = WritePacketInfo(*item.From, socket.IPv4, controls[filled].data());
      }
      // `item` is the first of the run, so its size is the one the others were matched against. If
      // no source address was written, `control` is 0 and the segment size goes to the start of
      // the buffer.
      if (n > 1) control = WriteSegmentSize(static_cast<uint16_t>(item.Data.size()), controls[filled].data(), control);
      // Without control data both fields stay zero.
      if (control > 0) {
        h.msg_control = controls[filled].data();
        h.msg_controllen = control;
      }
      counts[filled] = n;
      ++filled;
      used += n;
      next += n;
    }
    if (filled == 0) {
      ++done;  // refused for good
      continue;
    }
    const int r = ::sendmmsg(socket.FD, msgs.data(), static_cast<unsigned>(filled), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) {
      // The kernel counts messages, `done` counts datagrams. With runs of 3, 1 and 2 and a result
      // of 2, `done` grows by 4.
      for (int i = 0; i < r; ++i) done += counts[static_cast<size_t>(i)];
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) return done;
    // Only a refused run can mean that segmentation is missing; for a lone datagram these errors
    // concern that datagram alone.
    if (counts[0] > 1 && r < 0 && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOPROTOOPT)) {
      // No segmentation here: everything goes one datagram a message.
      segmentation_refused.store(true, std::memory_order_relaxed);
      // None of the refused run was sent, so sending resumes at its first datagram. `SendMany`
      // counts from there, hence the sum.
      return done + SendMany(socket, items.subspan(done));
    }
    done += counts[0];  // the first message was refused (unreachable, too big): it is gone
  }
  return done;
}

}  // namespace velm::platform
