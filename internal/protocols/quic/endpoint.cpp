/*
 * Runs many QUIC connections over one UDP socket. The read loop receives batches of datagrams,
 * finds each one's connection by its destination id, and hands over runs of them directly or
 * through the connection's strand; an unknown id may instead start a server connection or draw a
 * version negotiation reply. A second loop on the same actor serves a time-ordered wheel holding
 * at most one expiry per connection. Connections call back into the endpoint with their own lock
 * held, so the endpoint's mutexes are taken after a connection's lock and not the other way round.
 * Closing ends the connections first, then both loops, and the socket last.
 */
#include "internal/protocols/quic/endpoint.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

#include "common/blocking.hpp"
#include "common/format.hpp"
#include "common/random.hpp"
#include "internal/protocols/quic/routing.hpp"
#include "internal/protocols/quic/version_negotiation.hpp"
#include "platform/socket_options.hpp"

namespace velm::protocols::quic {

namespace {

namespace ip = common::asio::ip;

// Datagrams of one receive, and the room of each (larger than any datagram
// we let the peer send, so that a cut one is seen); fewer but larger ones
// where the socket joins runs of datagrams.
constexpr size_t kSlots = 64;
constexpr size_t kSlotSize = 2048;
constexpr size_t kCoalescedSlots = 32;
// How late the wheel's timer may fire for an expiry that came before what
// it waits for, rather than being re-armed.
constexpr int64_t kWheelSlackNs = 1'000'000;

// Routing lookups use this view of the id and allocate nothing; entries stored in `routes_` need
// the owned copy that `Key` makes, because the receive buffer is reused.
std::string_view View(common::ByteView cid) {
  return std::string_view(reinterpret_cast<const char*>(cid.data()), cid.size());
}
std::string Key(common::ByteView cid) { return std::string(View(cid)); }

// Copies the raw socket address. One that doesn't fit leaves the result as constructed, without an
// error.
platform::SocketAddress FromEndpoint(const ip::udp::endpoint& ep) {
  platform::SocketAddress a;
  const size_t n = ep.size();
  if (n <= a.Bytes.size()) {
    std::memcpy(a.Bytes.data(), ep.data(), n);
    a.Size = static_cast<uint32_t>(n);
  }
  return a;
}

// "host:port" → host and port texts; the host without IPv6 brackets.
bool SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  // Splits at the last colon, since an IPv6 host has colons of its own: "[::1]:443" gives "::1"
  // and "443", and ":443" gives an empty host, which `Listen` takes as any IPv4 address.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  host.assign(address.substr(0, colon));
  port.assign(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !port.empty();
}

}  // namespace

// The socket, kept out of the header.
struct EndpointSocket {
  explicit EndpointSocket(common::asio::io_context& io) : socket(io) {}
  ip::udp::socket socket;
};

// The later initialisers read `config_`, not the parameter, which has been moved from by then. The
// reset secret is random for each endpoint and is shared by all its connections' engines.
Endpoint::Endpoint(EndpointConfig config)
    : config_(std::move(config)),
      clock_(config_.Clock != nullptr ? *config_.Clock : common::SteadyClock()),
      actor_(*config_.Runtime),
      wheel_timer_(actor_.GetStrand(), clock_),
      accepted_(config_.AcceptBacklog) {
  reset_secret_.resize(32);
  common::RandomBytes(reset_secret_);
}

Endpoint::~Endpoint() {
  // `closed_` is set by a finished close and also by the failure paths of `Listen`, where the
  // loops were never spawned and there is nothing to wait for.
  if (socket_ && !closed_.IsSet()) Close();
}

common::Result<std::unique_ptr<Endpoint>> Endpoint::Listen(EndpointConfig config) {
  std::string host;
  std::string port_text;
  if (!SplitHostPort(config.Address, host, port_text)) {
    return common::Fail(common::Sprintf("address %s: missing port in address", config.Address));
  }
  boost::system::error_code ec;
  const ip::address addr = host.empty() ? ip::address(ip::address_v4::any()) : ip::make_address(host, ec);
  if (ec) return common::Fail(common::Sprintf("listen udp %s: invalid address", config.Address));
  unsigned port = 0;
  for (char c : port_text) {
    // Testing `port` before it grows keeps it from overflowing on long input: it is at most 65535
    // here, so at most 655359 after the step. "99999" passes the loop and is caught by the check
    // after it.
    if (c < '0' || c > '9' || port > 65535)
      return common::Fail(common::Sprintf("listen udp %s: invalid port", config.Address));
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return common::Fail(common::Sprintf("listen udp %s: invalid port", config.Address));

  std::unique_ptr<Endpoint> ep(new Endpoint(std::move(config)));
  ep->socket_ = std::make_unique<EndpointSocket>(ep->config_.Runtime->Context());
  auto& s = ep->socket_->socket;
  const ip::udp::endpoint at(addr, static_cast<uint16_t>(port));
  s.open(at.protocol(), ec);
  if (!ec) s.non_blocking(true, ec);
  if (!ec) s.bind(at, ec);
  if (ec) {
    // Marks the endpoint closed so that its destructor, which runs on this return, doesn't start a
    // blocking close.
    ep->closed_.Set();
    return common::Fail(common::Sprintf("listen udp %s: %s", ep->config_.Address, ec.message()));
  }
  if (ep->config_.UDPReadBufferSize != 0) {
    if (auto st = platform::SetReceiveBuffer(s.native_handle(), ep->config_.UDPReadBufferSize); !st) {
      s.close(ec);
      ep->closed_.Set();
      return common::Fail(st.error());
    }
  }
  ep->fd_ = s.native_handle();
  // A peer's burst (sent with segmentation offload) then arrives as one
  // datagram: one receive and one wake-up of the connection's reader for it.
  ep->coalescing_ = platform::EnableReceiveCoalescing(ep->fd_);
  ep->local_ = FromEndpoint(s.local_endpoint(ec));
  // Both loops hold a plain pointer to the endpoint. That holds because the destructor closes the
  // endpoint first, and the close waits for the actor.
  ep->actor_.Spawn([e = ep.get()]() -> common::Task<> { co_await e->ReadLoop(); });
  ep->actor_.Spawn([e = ep.get()]() -> common::Task<> { co_await e->WheelLoop(); });
  return ep;
}

common::Task<void> Endpoint::WheelLoop() {
  std::vector<std::shared_ptr<Conn>> due;
  while (true) {
    co_await wheel_timer_.Wait();  // ends with the actor's close
    const auto now = clock_.Now();
    const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    {
      std::lock_guard lock(wheel_mu_);
      // The timer has fired, so no instant is armed; without this reset `ArmWheelLocked` would
      // turn down each later instant as not earlier than the old one.
      wheel_armed_ = INT64_MAX;
      // What is due, and the held acknowledgements that would be soon: they
      // leave now, within their connection's delay, rather than each with a
      // wake-up of the wheel of its own.
      const int64_t early_until = now_ns > INT64_MAX - kEarlyNs ? INT64_MAX : now_ns + kEarlyNs;
      for (auto it = wheel_.begin(); it != wheel_.end() && it->first <= early_until;) {
        // The wheel is ordered by time, so this range mixes entries already due with ones up to
        // `kEarlyNs` ahead. Of the latter only those flagged early are taken; the others stay for
        // their own time.
        if (it->first > now_ns && !it->second->wheel_early_) {
          ++it;
          continue;
        }
        // INT64_MAX means "not in the wheel". It must be set along with the erase, because
        // `wheel_entry_` is no longer valid afterwards and `Schedule` and `RemoveFromWheel` check
        // this value before using it.
        it->second->wheel_at_ = INT64_MAX;
        due.push_back(std::move(it->second));
        it = wheel_.erase(it);
      }
    }
    // Each puts itself back with its next expiry.
    for (auto& c : due) c->Expire();
    due.clear();
    std::lock_guard lock(wheel_mu_);
    if (!wheel_.empty()) {
      ArmWheelLocked(wheel_.begin()->first);
    } else if (wheel_armed_ == INT64_MAX) {
      // Nothing to wait for (a timer left at its past instant fires at once).
      wheel_timer_.Stop();
    }
  }
}

// Only ever moves the timer earlier; a later instant is ignored and picked up when the timer fires
// and the loop re-arms from the first entry. Call it on the actor's strand with `wheel_mu_` held.
void Endpoint::ArmWheelLocked(int64_t at) {
  if (at >= wheel_armed_) return;
  wheel_armed_ = at;
  wheel_timer_.ResetAt(at == INT64_MIN ? common::SteadyTime::min()
                                       : common::SteadyTime(std::chrono::duration_cast<common::SteadyTime::duration>(
                                             std::chrono::nanoseconds(at))));
}

// Sets, moves or, with `at` INT64_MAX, removes the connection's single wheel entry. Callable from
// any thread: off the actor's strand the timer itself is left to a posted task.
void Endpoint::Schedule(Conn& conn, int64_t at, bool early) {
  std::lock_guard lock(wheel_mu_);
  // Stored before the equality check, so a changed flag takes effect even when the instant stays
  // the same.
  conn.wheel_early_ = early;
  if (conn.wheel_at_ == at) return;
  if (at == INT64_MAX) {
    if (conn.wheel_at_ != INT64_MAX) wheel_.erase(conn.wheel_entry_);
    conn.wheel_at_ = at;
    return;
  }
  if (conn.wheel_at_ != INT64_MAX) {
    // Moved (nearly every packet sent moves the loss-detection instant):
    // the same entry under its new key, nothing allocated.
    auto node = wheel_.extract(conn.wheel_entry_);
    node.key() = at;
    conn.wheel_entry_ = wheel_.insert(std::move(node));
  } else {
    // The entry owns a reference, so a connection waiting in the wheel stays alive until it
    // expires or is removed.
    conn.wheel_entry_ = wheel_.emplace(at, conn.shared_from_this());
  }
  conn.wheel_at_ = at;
  // Fires in time, or at most the slack late: nothing to move.
  if (wheel_armed_ <= (at > INT64_MAX - kWheelSlackNs ? INT64_MAX : at + kWheelSlackNs)) return;
  if (actor_.GetStrand().running_in_this_thread()) {
    // The read loop or the wheel itself: in place.
    ArmWheelLocked(at);
    return;
  }
  // One pending task is enough for any number of callers: it reads the earliest entry when it
  // runs, so entries added in the meantime are covered.
  if (wheel_arm_posted_) return;
  wheel_arm_posted_ = true;
  actor_.Spawn([this]() -> common::Task<> {
    std::lock_guard lock(wheel_mu_);
    wheel_arm_posted_ = false;
    if (!wheel_.empty()) ArmWheelLocked(wheel_.begin()->first);
    co_return;
  });
}

void Endpoint::RemoveFromWheel(Conn& conn) {
  std::lock_guard lock(wheel_mu_);
  if (conn.wheel_at_ == INT64_MAX) return;
  wheel_.erase(conn.wheel_entry_);
  conn.wheel_at_ = INT64_MAX;
}

common::Task<void> Endpoint::ReadLoop() {
  const size_t slots = coalescing_ ? kCoalescedSlots : kSlots;
  const size_t slot_size = coalescing_ ? platform::kMaxCoalesced : kSlotSize;
  std::vector<platform::ReceivedDatagram> got(slots);
  // Allocated without zeroing, since receives overwrite what is later read. One buffer serves the
  // whole loop, which is why `Dispatch` must not leave views into it behind.
  const std::unique_ptr<uint8_t[]> buffer(new uint8_t[slots * slot_size]);
  const std::span<uint8_t> room(buffer.get(), slots * slot_size);
  while (true) {
    co_await socket_->socket.async_wait(ip::udp::socket::wait_read, common::asio::use_awaitable);
    while (true) {
      auto n = platform::ReceiveBatch(fd_, room, slot_size, got);
      if (!n || *n == 0) break;
      Dispatch(room, std::span(got.data(), *n));
      // A batch that fills fewer than all slots means the socket is drained; going back to the
      // wait saves a receive call that would find nothing.
      if (*n < slots) break;
    }
  }
}

std::shared_ptr<Conn> Endpoint::Lookup(common::ByteView cid) {
  std::shared_lock lock(routes_mu_);
  auto it = routes_.find(View(cid));
  // Returns an owning reference, so the connection outlives the lock even if its route is erased
  // right after.
  return it == routes_.end() ? nullptr : it->second;
}

// Groups neighbouring datagrams of the same connection into one hand-over. A batch for A, A, B, A
// makes three: two for A, one for B, one for A, so order within a connection is kept.
void Endpoint::Dispatch(std::span<uint8_t> buffer, std::span<const platform::ReceivedDatagram> got) {
  using Item = std::pair<common::ByteView, platform::SocketAddress>;
  std::shared_ptr<Conn> current;
  std::vector<Item> items;
  // A connection's datagrams are taken here, in this loop, when nothing
  // of it waits on its strand and its lock is free: no hand-off to another
  // thread for each batch. Otherwise they go, in order, to its strand.
  const auto post = [&] {
    if (!current || items.empty()) return;
    // A non-zero count means an earlier batch is still queued or being read on the strand; taking
    // this one here would overtake it.
    if (current->receives_posted_.load(std::memory_order_acquire) == 0 && current->TryReceive(items)) {
      items.clear();
      return;
    }
    // The strand reads its own copy: the buffer is reused at once.
    size_t size = 0;
    for (const auto& [d, from] : items) size += d.size();
    auto copy = std::make_shared<common::Bytes>(size);
    size_t at = 0;
    for (auto& [d, from] : items) {
      std::memcpy(copy->data() + at, d.data(), d.size());
      // The view is pointed at the copy, which the posted handler keeps alive together with the
      // items.
      d = common::ByteView(copy->data() + at, d.size());
      at += d.size();
    }
    // Counted before the post and taken back only after `Receive` returns, so that the direct path
    // stays shut for that whole time.
    current->receives_posted_.fetch_add(1, std::memory_order_acq_rel);
    common::asio::post(current->strand_, [conn = current, items = std::move(items), copy = std::move(copy)] {
      conn->Receive(items);
      conn->receives_posted_.fetch_sub(1, std::memory_order_acq_rel);
    });
    items = {};
  };
  const bool accepting = config_.GetCertificate && !closing_.load(std::memory_order_relaxed);
  for (const auto& g : got) {
    // The cut datagram can't be used; it counts as dropped but not in `datagrams_`.
    if (g.Truncated) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    // A coalesced run: datagrams of g.Segment bytes, the last shorter.
    const size_t step = g.Segment != 0 ? g.Segment : std::max<size_t>(g.Size, 1);
    // A run of 2500 bytes with segments of 1200 gives datagrams of 1200, 1200 and 100. The `off ==
    // 0` test lets an empty datagram through once, so that it is counted too.
    for (size_t off = 0; off == 0 || off < g.Size; off += step) {
      const common::ByteView d(buffer.data() + g.Offset + off, std::min(step, g.Size - off));
      datagrams_.fetch_add(1, std::memory_order_relaxed);
      const auto header = ParseHeader(d, kConnectionIDLength);
      std::shared_ptr<Conn> conn = header ? Lookup(header->DestinationID) : nullptr;
      switch (Classify(header, d.size(), conn != nullptr, accepting)) {
        case Route::Deliver: break;
        case Route::Accept: conn = NewServerConn(d, g.From); break;
        case Route::NegotiateVersion: {
          const common::Bytes vn = VersionNegotiation(*header);
          if (!vn.empty()) {
            negotiations_.fetch_add(1, std::memory_order_relaxed);
            auto calls = platform::SendSegments(fd_, g.From, vn, vn.size());
            Sent(calls ? *calls : 0, !calls);
          }
          continue;
        }
        case Route::Drop: break;
      }
      if (!conn) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      if (conn != current) {
        // Hands over the previous connection's run before switching, as `items` belongs to
        // `current` alone.
        post();
        current = conn;
      }
      items.emplace_back(d, g.From);
    }
  }
  post();
}

std::shared_ptr<Conn> Endpoint::NewServerConn(common::ByteView first, const platform::SocketAddress& from) {
  // A refusal counts twice in the statistics: here as refused, and in `Dispatch` as dropped,
  // because no connection comes back.
  if (handshakes_.load(std::memory_order_relaxed) >= config_.MaxHandshakes) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  auto creds = credentials_.For(config_.GetCertificate());
  if (!creds) return nullptr;
  auto conn = std::make_shared<Conn>(Conn::Private{}, config_.Runtime->MakeStrand(), clock_, this, true, from, fd_);
  {
    // Held while the engine is built and the connection's fields are filled in, so that no other
    // thread that takes the lock sees it half set up.
    std::lock_guard lock(conn->mu_);
    ServerParams p;
    p.Credentials = *creds;
    p.ALPN = config_.ALPN;
    p.Transport = config_.Transport;
    p.Local = local_;
    p.Remote = from;
    p.ResetSecret = reset_secret_;
    auto engine = Engine::NewServer(first, std::move(p), conn.get(), clock_.Now());
    if (!engine) {
      // Ids may have been routed to this connection while its engine was being built. They are
      // taken out again, or `routes_` would keep a connection without an engine.
      for (const auto& cid : conn->routed_) Route(cid, conn, false);
      conn->endpoint_ = nullptr;
      return nullptr;
    }
    conn->engine_ = std::move(*engine);
    // A quarter of the smaller window: 1,000,000 and 4,000,000 give 250,000. The stream step works
    // alike but is at least 1, since a limit below 4 would divide to 0.
    conn->credit_step_ = std::min(config_.Transport.StreamWindow, config_.Transport.ConnectionWindow) / 4;
    conn->stream_step_ =
        std::max<uint64_t>(1, std::min(config_.Transport.MaxStreamsUni, config_.Transport.MaxStreamsBidi) / 4);
    // Retransmitted Initials still carry the id the client chose.
    conn->OnConnectionID(conn->engine_->OriginalDestinationID(), true);
    conn->counted_handshake_ = true;
  }
  handshakes_.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(conns_mu_);
    conns_.insert(conn);
  }
  conn->Start();
  return conn;
}

void Endpoint::Route(common::ByteView cid, const std::shared_ptr<Conn>& conn, bool add) {
  std::unique_lock lock(routes_mu_);
  if (add) {
    routes_[Key(cid)] = conn;
  } else if (auto it = routes_.find(View(cid)); it != routes_.end() && it->second == conn) {
    routes_.erase(it);
  }
}

void Endpoint::HandshakeDone(const std::shared_ptr<Conn>& conn) {
  // The flag makes each counted handshake leave `handshakes_` once, whether it completes here or
  // the connection ends first in `Ended`.
  if (conn->counted_handshake_) {
    conn->counted_handshake_ = false;
    handshakes_.fetch_sub(1, std::memory_order_relaxed);
  }
  // A dialled connection isn't queued for `Accept`; `Dial` waits for its handshake itself.
  if (!conn->server_) return;
  // Nobody takes connections this fast: refuse the newest (under the
  // connection's lock, from inside its engine: only marks the close).
  if (!accepted_.TrySend(conn)) conn->engine_->Close(0, "server busy");
}

void Endpoint::Ended(const std::shared_ptr<Conn>& conn) {
  // Under the connection's lock.
  {
    std::unique_lock lock(routes_mu_);
    // Erases all ids under one lock instead of calling `Route` for each, which would take it anew
    // every time.
    for (const auto& cid : conn->routed_) {
      if (auto it = routes_.find(View(cid)); it != routes_.end() && it->second == conn) routes_.erase(it);
    }
  }
  if (conn->counted_handshake_) {
    conn->counted_handshake_ = false;
    handshakes_.fetch_sub(1, std::memory_order_relaxed);
  }
  RemoveFromWheel(*conn);
  std::lock_guard lock(conns_mu_);
  conns_.erase(conn);
}

void Endpoint::Sent(size_t calls, bool dropped) {
  send_calls_.fetch_add(calls, std::memory_order_relaxed);
  if (dropped) send_drops_.fetch_add(1, std::memory_order_relaxed);
}

common::Task<common::Result<std::shared_ptr<Conn>>> Endpoint::Accept() {
  auto c = co_await accepted_.Receive();
  // The queue gives nothing once `AsyncClose` has closed it, which ends waiting accepts with this
  // error.
  if (!c) co_return common::Fail("endpoint closed");
  co_return std::move(*c);
}

common::Task<common::Result<std::shared_ptr<Conn>>> Endpoint::Dial(std::string address, DialConfig config) {
  if (closing_.load()) co_return common::Fail("endpoint closed");
  platform::SocketAddress remote = platform::SocketAddress::Parse(address);
  std::string host;
  std::string port;
  if (!SplitHostPort(address, host, port))
    co_return common::Fail(common::Sprintf("address %s: missing port in address", address));
  if (remote.Size == 0) {
    // A name: resolve it, keeping the family of our socket.
    ip::udp::resolver resolver(co_await common::asio::this_coro::executor);
    auto [ec, results] =
        co_await resolver.async_resolve(host, port, common::asio::as_tuple(common::asio::use_awaitable));
    if (ec) co_return common::Fail(common::Sprintf("lookup %s: %s", host, ec.message()));
    // An IPv4 socket address takes 16 bytes and an IPv6 one 28, so the size of the local address
    // tells the socket's family.
    const bool v6 = local_.Size > 16;
    for (const auto& r : results) {
      if (r.endpoint().address().is_v6() == v6) {
        remote = FromEndpoint(r.endpoint());
        break;
      }
    }
    if (remote.Size == 0) co_return common::Fail(common::Sprintf("lookup %s: no suitable address", host));
    // Only a resolved name becomes the default server name; for a literal address the field stays
    // as the caller left it.
    if (config.ServerName.empty()) config.ServerName = host;
  }
  auto conn = std::make_shared<Conn>(Conn::Private{}, config_.Runtime->MakeStrand(), clock_, this, false, remote, fd_);
  {
    std::lock_guard lock(conn->mu_);
    ClientParams p;
    p.ServerName = config.ServerName;
    p.ALPN = config.ALPN;
    p.Pin = config.Pin;
    p.Transport = config_.Transport;
    p.Local = local_;
    p.Remote = remote;
    p.ResetSecret = reset_secret_;
    auto engine = Engine::NewClient(std::move(p), conn.get(), clock_.Now());
    if (!engine) {
      // As in `NewServerConn`, ids routed during the failed construction are withdrawn.
      for (const auto& cid : conn->routed_) Route(cid, conn, false);
      co_return common::Fail(engine.error());
    }
    conn->engine_ = std::move(*engine);
    conn->credit_step_ = std::min(config_.Transport.StreamWindow, config_.Transport.ConnectionWindow) / 4;
    conn->stream_step_ =
        std::max<uint64_t>(1, std::min(config_.Transport.MaxStreamsUni, config_.Transport.MaxStreamsBidi) / 4);
  }
  {
    std::lock_guard lock(conns_mu_);
    conns_.insert(conn);
  }
  conn->Start();
  {
    std::lock_guard lock(conn->mu_);
    conn->AfterLocked(clock_.Now());  // the Initial
  }
  // Also true when the connection ends early, so a failed handshake wakes the dial instead of
  // leaving it waiting; `handshake_done_` then tells the two apart.
  std::function<bool()> settled = [c = conn.get()] {
    return c->handshake_done_ || c->ended_flag_.load(std::memory_order_relaxed);
  };
  const bool waited = co_await conn->events_.TryWaitUntil(std::move(settled));
  if (!waited) {
    conn->CloseWithError(0, "");
    co_return common::Fail("dial cancelled");
  }
  bool done = false;
  conn->events_.Update([&] { done = conn->handshake_done_; });
  if (!done) co_return common::Fail(conn->EndError());
  co_return conn;
}

common::Task<void> Endpoint::AsyncClose() {
  // The first caller does the work; later ones wait until it has finished, so each caller returns
  // to a closed endpoint.
  if (closing_.exchange(true)) {
    co_await closed_.Wait();
    co_return;
  }
  accepted_.Close();
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(conns_mu_);
    // Works on a copy, because `Ended` takes `conns_mu_` with a connection's lock held; locking
    // connections under `conns_mu_` would reverse that order and could deadlock.
    conns.assign(conns_.begin(), conns_.end());
  }
  for (auto& c : conns) {
    std::lock_guard lock(c->mu_);
    if (!c->engine_ || c->finished_) continue;
    const auto now = clock_.Now();
    c->engine_->Close(0, "");
    // The close has to be flushed now, while the socket is still open.
    c->FlushLocked(now);
    c->CheckEndLocked();
    // Gone at once: no closing period once the socket closes.
    c->finished_ = true;
    // The application may hold the connection longer than the endpoint lives, so the pointer back
    // is cleared.
    c->endpoint_ = nullptr;
    RemoveFromWheel(*c);
    c->ReleaseLocked();
  }
  // Connections handshaken and never accepted.
  while (auto c = co_await accepted_.Receive()) (void)c;
  // Waits for the read and wheel loops to end before what they use, the wheel, the routes and the
  // socket, is taken down.
  co_await actor_.AsyncClose();
  {
    std::lock_guard lock(wheel_mu_);
    // Clearing the wheel invalidates each `wheel_entry_`; the reset marks connections that live on
    // as having no entry to erase.
    for (auto& [at, c] : wheel_) c->wheel_at_ = INT64_MAX;
    wheel_.clear();
  }
  {
    std::unique_lock lock(routes_mu_);
    routes_.clear();
  }
  {
    std::lock_guard lock(conns_mu_);
    conns_.clear();
  }
  boost::system::error_code ec;
  socket_->socket.close(ec);
  // Comes last: it releases the other callers of `AsyncClose` and tells the destructor that
  // nothing is left to do.
  closed_.Set();
}

void Endpoint::Close() {
  if (!socket_) return;
  // Blocks the calling thread until the asynchronous close has finished.
  common::RunBlocking(*config_.Runtime, AsyncClose());
}

// Each counter is read on its own, so under traffic the values may not belong to exactly the same
// moment.
EndpointStats Endpoint::Stats() const {
  EndpointStats s;
  s.Datagrams = datagrams_.load(std::memory_order_relaxed);
  s.Dropped = dropped_.load(std::memory_order_relaxed);
  s.RefusedHandshakes = refused_.load(std::memory_order_relaxed);
  s.VersionNegotiations = negotiations_.load(std::memory_order_relaxed);
  s.SendCalls = send_calls_.load(std::memory_order_relaxed);
  s.SendDrops = send_drops_.load(std::memory_order_relaxed);
  return s;
}

}  // namespace velm::protocols::quic
