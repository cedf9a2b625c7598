/*
 * Receives datagrams on one UDP socket, hands each to the reader registered for its sender, and
 * sends datagrams in batches. Initialize opens the socket and spawns the read loop on a strand;
 * the loop runs until a read fails, then releases the waiting drains and sets the signal that both
 * close forms wait for. The client table and the drain list have a mutex each, since other tasks
 * change them while the loop reads them. Sending takes neither mutex.
 */
#include "rtsplib/server/udp_listener.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/runtime.hpp"
#include "rtsplib/conn/net_conn.hpp"
#include "rtsplib/multicast/multi_conn.hpp"
#include "rtsplib/readbuffer/readbuffer.hpp"

namespace rivelka::detail {
namespace {

namespace asio = common::asio;

// The most datagrams handed to one sendmmsg call.
constexpr size_t kBatch = 64;

// A drain's marker: these eight bytes (no RTP or RTCP packet starts with a
// zero byte), then the drain's number. Only a datagram from the listener's
// own address counts as one.
constexpr std::array<uint8_t, 8> kMarker = {0, 'd', 'r', 'a', 'i', 'n', 0, 0};
constexpr size_t kMarkerSize = kMarker.size() + sizeof(uint64_t);

// The address of an endpoint as the socket layer takes it.
socklen_t ToSockaddr(const multicast::UDPEndpoint& to, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof(out));
  std::memcpy(&out, to.data(), to.size());
  return static_cast<socklen_t>(to.size());
}

}  // namespace

ClientAddr ClientAddrOf(const asio::ip::address& ip, int port) {
  ClientAddr a;
  a.Port = port;
  if (ip.is_v4()) {
    a.IP = asio::ip::make_address_v6(asio::ip::v4_mapped, ip.to_v4()).to_bytes();
  } else {
    a.IP = ip.to_v6().to_bytes();
  }
  return a;
}

ServerUDPListener::ServerUDPListener() = default;

ServerUDPListener::~ServerUDPListener() {
  if (started_ && !done_.IsSet()) Close();
}

common::Status ServerUDPListener::Initialize(common::Runtime& runtime) {
  common::Result<std::unique_ptr<multicast::Conn>> pc;
  if (Multicast) {
    pc = multicast::NewMultiConn(Address, false, ListenPacket);
  } else {
    pc = ListenPacket(conn::RestrictNetwork("udp", Address), Address);
  }
  if (!pc) return common::Fail(pc.error());
  if (ReadBufferSize != 0) {
    // On failure the socket is still a local and started_ is false, so a later Close or destructor
    // does nothing.
    if (auto ok = readbuffer::SetReadBuffer(**pc, ReadBufferSize); !ok) {
      (void)(*pc)->Close();
      return ok;
    }
  }
  pc_ = std::move(*pc);
  self_ = pc_->LocalAddr();
  // A wildcard address never appears as a datagram's sender, so Drained could not match it.
  // Loopback of the same family replaces it and the port stays.
  if (self_.address().is_unspecified()) {
    self_.address(self_.address().is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                                          : asio::ip::address(asio::ip::address_v4::loopback()));
  }
  strand_.emplace(runtime.MakeStrand());
  started_ = true;
  asio::co_spawn(
      *strand_, [this]() { return ReadLoop(); }, asio::detached);
  return common::Ok();
}

void ServerUDPListener::Close() {
  if (!started_) return;
  // The close runs on the read loop's strand, so it cannot overlap a step of the loop. Blocking on
  // that same strand would keep the loop from ever finishing.
  asio::dispatch(*strand_, [this] { (void)pc_->Close(); });
  done_.WaitBlocking();
}

common::Task<void> ServerUDPListener::AsyncClose() {
  if (!started_) co_return;
  asio::dispatch(*strand_, [this] { (void)pc_->Close(); });
  co_await done_.Wait();
}

common::Task<void> ServerUDPListener::ReadLoop() {
  common::Bytes buf(UDPReadBufferSize);
  while (true) {
    auto r = co_await pc_->ReadFrom({buf.data(), buf.size()});
    if (!r) break;
    // The length test comes first because Drained reads the full marker without checking the size
    // itself.
    if (r->N == kMarkerSize && Drained(r->From, {buf.data(), r->N})) continue;
    const ClientAddr key = ClientAddrOf(r->From.address(), r->From.port());
    bool kept = false;
    {
      // The lock is held through the reader call, so once RemoveClient returns, the removed reader
      // is no longer running. A reader must not add or remove clients itself, as that would
      // deadlock.
      std::shared_lock lock(clients_mutex_);
      auto it = clients_.find(key);
      if (it == clients_.end()) continue;
      kept = it->second(buf, r->N);
    }
    // The buffer is reused as it is, old bytes included, unless the reader kept it or changed its
    // size; hence readers must go by the length passed.
    if (kept || buf.size() != UDPReadBufferSize) buf.assign(UDPReadBufferSize, 0);
  }
  EndDrains();
  // Set last: a waiting Close may return now and the listener be destroyed.
  done_.Set();
}

common::Task<void> ServerUDPListener::Drain(common::Clock& clock, std::chrono::nanoseconds limit) {
  if (!started_ || Multicast || pc_->RecordsWrites()) co_return;
  auto done = std::make_shared<common::Signal>();
  uint64_t seq = 0;
  {
    // Numbering and registering share one lock with the drains_ended_ check, so no drain can join
    // after EndDrains. Registering precedes the send, or the loop could meet the marker before its
    // entry exists.
    std::lock_guard lock(drain_mutex_);
    if (drains_ended_) co_return;
    seq = ++drain_seq_;
    drainers_.push_back({seq, done});
  }
  std::array<uint8_t, kMarkerSize> marker{};
  std::copy(kMarker.begin(), kMarker.end(), marker.begin());
  std::memcpy(marker.data() + kMarker.size(), &seq, sizeof(seq));
  if (pc_->WriteTo(marker, self_)) {
    using namespace asio::experimental::awaitable_operators;
    common::Timer limit_timer(co_await asio::this_coro::executor, clock);
    limit_timer.Reset(limit);
    co_await (done->Wait() || limit_timer.Wait());
  }
  std::lock_guard lock(drain_mutex_);
  std::erase_if(drainers_, [seq](const Drainer& d) { return d.Seq == seq; });
}

bool ServerUDPListener::Drained(const multicast::UDPEndpoint& from, common::ByteView data) {
  if (!std::equal(kMarker.begin(), kMarker.end(), data.begin()) ||
      ClientAddrOf(from.address(), from.port()) != ClientAddrOf(self_.address(), self_.port())) {
    return false;
  }
  uint64_t seq = 0;
  std::memcpy(&seq, data.data() + kMarker.size(), sizeof(seq));
  std::vector<std::shared_ptr<common::Signal>> ended;
  {
    std::lock_guard lock(drain_mutex_);
    std::erase_if(drainers_, [&](Drainer& d) {
      // A marker also ends earlier drains: with 3, 4 and 5 waiting, marker 4 releases 3 and 4,
      // even if marker 3 was lost.
      if (d.Seq > seq) return false;
      ended.push_back(std::move(d.Done));
      return true;
    });
  }
  for (const auto& d : ended) d->Set();
  return true;
}

void ServerUDPListener::EndDrains() {
  std::vector<Drainer> ended;
  {
    std::lock_guard lock(drain_mutex_);
    drains_ended_ = true;
    ended.swap(drainers_);
  }
  for (const auto& d : ended) d.Done->Set();
}

void ServerUDPListener::AddClient(const asio::ip::address& ip, int port, ReadFunc f) {
  std::unique_lock lock(clients_mutex_);
  clients_[ClientAddrOf(ip, port)] = std::move(f);
}

void ServerUDPListener::RemoveClient(const asio::ip::address& ip, int port) {
  std::unique_lock lock(clients_mutex_);
  clients_.erase(ClientAddrOf(ip, port));
}

int ServerUDPListener::Port() const { return pc_ ? pc_->LocalAddr().port() : 0; }

common::Status ServerUDPListener::Write(common::ByteView data, const multicast::UDPEndpoint& to) {
  const UDPDatagram d{data, &to};
  return WriteMany(std::span<const UDPDatagram>(&d, 1));
}

common::Status ServerUDPListener::WriteMany(std::span<const UDPDatagram> datagrams) {
  if (Multicast || pc_->RecordsWrites()) {
    for (const auto& d : datagrams) {
      if (auto n = pc_->WriteTo(d.Data, *d.To); !n) return common::Fail(n.error());
    }
    return common::Ok();
  }
  std::array<sockaddr_storage, kBatch> addrs;
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iovs{};
  const int fd = pc_->NativeHandle();
  // One deadline covers the whole call, not each batch.
  const auto deadline = std::chrono::steady_clock::now() + WriteTimeout;
  size_t sent = 0;
  while (sent < datagrams.size()) {
    const size_t n = std::min(kBatch, datagrams.size() - sent);
    for (size_t i = 0; i < n; ++i) {
      const auto& d = datagrams[sent + i];
      iovs[i].iov_base = const_cast<uint8_t*>(d.Data.data());
      iovs[i].iov_len = d.Data.size();
      msgs[i].msg_hdr = msghdr{};
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_namelen = ToSockaddr(*d.To, addrs[i]);
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int r = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
    if (r > 0) {
      // The kernel may accept only part of a batch: after 40 of 64, the next round is rebuilt from
      // datagram 40.
      sent += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      // Less than a whole millisecond left counts as expired, so a zero WriteTimeout fails as soon
      // as the buffer is full.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return common::Fail("i/o timeout");
      continue;
    }
    return common::Fail(common::Error(std::strerror(errno)));
  }
  return common::Ok();
}

}  // namespace rivelka::detail
