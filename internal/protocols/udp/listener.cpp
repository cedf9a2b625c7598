/*
 * Reads UDP datagrams, unicast or IPv4 multicast, through a blocking call. Initialize resolves the
 * address, opens the socket through ListenPacket (wrapped in a capture if asked) and makes a wake
 * descriptor. Read then waits on both descriptors and receives straight from the socket's handle.
 * SetReadDeadline and Close may come from another thread: under mutex_ they change deadline_ or
 * closed_ and wake the pending read, and Close waits for it to leave before the descriptors are
 * closed. Initialize must succeed before Read, and one Read runs at a time, since reading_ is a
 * single flag.
 */
#include "internal/protocols/udp/listener.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/io_context.hpp>

#include "common/format.hpp"
#include "internal/protocols/udp/capture.hpp"
#include "internal/restrictnetwork/restrictnetwork.hpp"
#include "platform/errno_text.hpp"
#include "platform/ip_address.hpp"
#include "platform/readable_wait.hpp"
#include "rtsplib/multicast/single_conn.hpp"
#include "rtsplib/readbuffer/readbuffer.hpp"

namespace velm::protocols::udp {

// The executor the sockets are made on: reads go through their handles, so
// it never runs.
struct ListenerContext {
  boost::asio::io_context io;
};

namespace {

namespace mc = rivelka::multicast;

common::Error Errno(std::string_view op, int err) {
  return common::Error(common::Sprintf("%s: %s", op, platform::ErrnoText(err)));
}

// 4 bytes for an IPv4 address, also one written in its IPv4-mapped IPv6
// form; 16 bytes for another IPv6 address.
common::Bytes Unmap(common::Bytes ip) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (ip.size() == 16 && std::equal(kPrefix, kPrefix + 12, ip.begin())) return common::Bytes(ip.begin() + 12, ip.end());
  return ip;
}

common::Bytes SenderIP(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    const auto* b = reinterpret_cast<const uint8_t*>(&a->sin_addr);
    return common::Bytes(b, b + 4);
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    const auto* b = reinterpret_cast<const uint8_t*>(&a->sin6_addr);
    return Unmap(common::Bytes(b, b + 16));
  }
  return {};
}

// The sender's address as an endpoint (an unknown family gives an empty
// one).
mc::UDPEndpoint SenderEndpoint(const sockaddr_storage& ss) {
  // The address bytes stay in network order, as Asio's bytes_type wants them; only the port is
  // converted. Unlike SenderIP, this keeps an IPv4-mapped address as IPv6.
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    boost::asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &a->sin_addr, 4);
    return mc::UDPEndpoint(boost::asio::ip::address_v4(b), ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &a->sin6_addr, 16);
    return mc::UDPEndpoint(boost::asio::ip::address_v6(b), ntohs(a->sin6_port));
  }
  return {};
}

// The address with its host resolved to an IP (kept as written when it is
// one or empty).
common::Result<std::pair<common::Bytes, std::string>> Resolve(std::string_view address) {
  auto hp = restrictnetwork::SplitHostPort(address);
  if (!hp) return common::Fail(common::Sprintf("address %s: %s", address, hp.error().Message()));
  auto& [host, port] = *hp;
  // An empty host, as in ":8000", gives no IP bytes; IsMulticast4 is false for them, so Initialize
  // takes the ordinary listen.
  if (host.empty()) return std::pair{common::Bytes(), std::string(address)};
  if (auto ip = platform::ParseIPAddress(host); !ip.empty()) return std::pair{Unmap(ip), std::string(address)};
  // No address family is asked for and just the first answer is used, so a name may end as IPv6
  // and then needs brackets before the port.
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    return common::Fail(common::Sprintf("lookup %s: %s", host, rc != 0 ? gai_strerror(rc) : "no address"));
  }
  sockaddr_storage ss{};
  std::memcpy(&ss, res->ai_addr, std::min<size_t>(res->ai_addrlen, sizeof(ss)));
  freeaddrinfo(res);
  auto ip = SenderIP(ss);
  const auto text = platform::FormatIPAddress(ip);
  return std::pair{ip, ip.size() == 16 ? "[" + text + "]:" + port : text + ":" + port};
}

bool IsMulticast4(const common::Bytes& ip) { return ip.size() == 4 && (ip[0] & 0xF0) == 0xE0; }

}  // namespace

Params URLToParams(const common::URL& u) {
  Params p;
  p.Address = u.Host;
  // A query that does not parse leaves Source and IntfName empty without an error: no sender
  // filter and the default interface.
  if (auto q = common::ParseQuery(u.RawQuery); q) {
    p.Source = common::QueryValue(*q, "source").value_or("");
    p.IntfName = common::QueryValue(*q, "interface").value_or("");
  }
  return p;
}

namespace detail {

// Finds the interface by asking the kernel for a route: the local address it picks for the group
// is looked up among the interfaces' IPv4 addresses.
common::Result<mc::Interface> DefaultInterfaceForMulticast(std::string_view group) {
  auto resolved = Resolve(group);
  if (!resolved) return common::Fail(resolved.error());
  const auto& ip = resolved->first;
  auto hp = restrictnetwork::SplitHostPort(group);
  if (ip.size() != 4 || !hp) return common::Fail(common::Sprintf("could not find any interface for using multicast address %s", group));

  sockaddr_in to{};
  to.sin_family = AF_INET;
  std::memcpy(&to.sin_addr, ip.data(), 4);
  to.sin_port = htons(static_cast<uint16_t>(std::atoi(hp->second.c_str())));
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::Fail(Errno("socket", errno));
  sockaddr_in local{};
  socklen_t len = sizeof(local);
  // connect on a datagram socket sends nothing; it fixes the route and with it the local address
  // that getsockname reads.
  int rc = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  // Kept before close, which may overwrite errno.
  int err = errno;
  if (rc == 0) {
    rc = getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    err = errno;
  }
  close(fd);
  if (rc != 0) return common::Fail(Errno(common::Sprintf("dial udp4 %s", group), err));

  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return common::Fail(Errno("route ip+net", errno));
  std::string name;
  for (ifaddrs* a = list; a != nullptr && name.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (in->sin_addr.s_addr == local.sin_addr.s_addr) name = a->ifa_name;
  }
  freeifaddrs(list);
  if (name.empty()) return common::Fail(common::Sprintf("could not find any interface for using multicast address %s", group));
  return mc::InterfaceByName(name);
}

}  // namespace detail

Listener::Listener() : ctx_(std::make_unique<ListenerContext>()) {}

Listener::~Listener() {
  (void)Close();
}

common::Status Listener::Initialize() {
  if (!ListenPacket) ListenPacket = mc::ListenUDP(ctx_->io.get_executor());
  if (!CapturePrefix.empty()) {
    // The callback holds this, so the Listener must stay where it is in memory. captured_ does not
    // own the wrapper; Read reports its datagrams there.
    ListenPacket = CaptureListenPacket(std::move(ListenPacket), CapturePrefix,
                                       [this](CapturedConn& c) { captured_ = &c; });
  }
  if (!Source.empty()) {
    // Source has to be an IP, since it is not looked up like Address; the check comes before a
    // socket is open, so failing here leaves nothing to close.
    source_ip_ = Unmap(platform::ParseIPAddress(Source));
    if (source_ip_.empty()) return common::Fail("invalid source IP");
  }
  auto resolved = Resolve(Address);
  if (!resolved) return common::Fail(resolved.error());
  const auto& [ip, address] = *resolved;

  if (IsMulticast4(ip)) {
    auto hp = restrictnetwork::SplitHostPort(address);
    const std::string group = platform::FormatIPAddress(ip) + ":" + hp->second;
    auto intf = IntfName.empty() ? detail::DefaultInterfaceForMulticast(group) : mc::InterfaceByName(IntfName);
    if (!intf) return common::Fail(intf.error());
    auto conn = mc::NewSingleConn(*intf, group, ListenPacket);
    if (!conn) return common::Fail(conn.error());
    conn_ = std::move(*conn);
  } else {
    const auto [network, addr] = restrictnetwork::Restrict("udp", address);
    auto conn = ListenPacket(network, addr);
    if (!conn) return common::Fail(conn.error());
    conn_ = std::move(*conn);
  }

  if (UDPReadBufferSize != 0) {
    if (auto st = rivelka::readbuffer::SetReadBuffer(*conn_, UDPReadBufferSize); !st) {
      (void)conn_->Close();
      conn_.reset();
      return st;
    }
  }
  auto wake = platform::NewWakeFD();
  if (!wake) {
    (void)conn_->Close();
    conn_.reset();
    return common::Fail(wake.error());
  }
  wake_ = *wake;
  return common::Ok();
}

void Listener::SetReadDeadline(std::optional<common::SteadyTime> at) {
  std::lock_guard lock(mutex_);
  deadline_ = at;
  if (reading_ && wake_ >= 0) platform::Wake(wake_);  // the pending read takes the new deadline
}

common::Status Listener::WaitReadable() {
  while (true) {
    std::optional<common::SteadyTime> deadline;
    {
      std::lock_guard lock(mutex_);
      // Checked anew on each round, since a wake says only that something changed, not what.
      if (closed_) return common::Fail(ErrClosed);
      deadline = deadline_;
    }
    auto end = platform::WaitReadable(conn_->NativeHandle(), wake_, deadline, ErrDeadlineExceeded);
    if (!end) return common::Fail(end.error());
    if (*end == platform::WaitEnd::Readable) return common::Ok();
    // woken: closed, or a new deadline
  }
}

common::Result<size_t> Listener::Read(std::span<uint8_t> buf) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || conn_ == nullptr) return common::Fail(ErrClosed);
    // Set under the same lock as the closed_ check: either Close sees the read and waits for it,
    // or the read sees closed_ and never touches the socket.
    reading_ = true;
  }
  // The lambda gives every return one way out, past the reset of reading_ below; a return that
  // skipped it would leave Close waiting forever.
  auto result = [&]() -> common::Result<size_t> {
    if (pending_pos_ < pending_.size()) return TakePending(buf);
    // A buffer smaller than the largest datagram receives through our own
    // buffer, so that what does not fit is handed out by the next reads
    // instead of being cut off.
    const bool direct = buf.size() >= kMaxDatagram;
    while (true) {
      if (auto st = WaitReadable(); !st) return common::Fail(st.error());
      sockaddr_storage from{};
      socklen_t len = sizeof(from);
      if (!direct) pending_.resize(kMaxDatagram);
      const std::span<uint8_t> into = direct ? buf : std::span<uint8_t>(pending_);
      const ssize_t n = recvfrom(conn_->NativeHandle(), into.data(), into.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) {
        // Readiness is no promise: the kernel may drop a datagram with a bad checksum after
        // reporting it. MSG_DONTWAIT turns that into EAGAIN, and the loop waits again under the
        // deadline instead of blocking where no wake is heard.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return common::Fail(Errno("read udp", errno));
      }
      if (captured_ != nullptr && n > 0) {
        captured_->Received(common::ByteView(into.data(), static_cast<size_t>(n)), SenderEndpoint(from));
      }
      if (n == 0 && !buf.empty()) continue;  // an empty datagram is never handed out
      // SenderIP yields the same unmapped form as source_ip_, so the bytes compare directly.
      if (!source_ip_.empty() && SenderIP(from) != source_ip_) continue;
      if (direct) return static_cast<size_t>(n);
      pending_.resize(static_cast<size_t>(n));
      pending_pos_ = 0;
      return TakePending(buf);
    }
  }();
  {
    std::lock_guard lock(mutex_);
    reading_ = false;
  }
  idle_.notify_all();
  return result;
}

// Hands a 3000-byte datagram to a 1316-byte buffer as 1316, 1316 and 368 bytes; a call stops at
// the datagram's end, even with room left in buf.
size_t Listener::TakePending(std::span<uint8_t> buf) {
  const size_t n = std::min(buf.size(), pending_.size() - pending_pos_);
  std::memcpy(buf.data(), pending_.data() + pending_pos_, n);
  pending_pos_ += n;
  return n;
}

common::Status Listener::Close() {
  std::unique_lock lock(mutex_);
  if (closed_) return common::Ok();
  closed_ = true;
  if (wake_ >= 0) platform::Wake(wake_);
  // The wait releases mutex_, which the read needs to clear reading_. Closing the descriptors
  // earlier could let the kernel give their numbers to other files while the read still uses them.
  idle_.wait(lock, [this] { return !reading_; });
  if (conn_ != nullptr) (void)conn_->Close();
  if (wake_ >= 0) close(wake_);
  wake_ = -1;
  return common::Ok();
}

}  // namespace velm::protocols::udp
