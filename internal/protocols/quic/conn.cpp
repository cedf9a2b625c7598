#include "internal/protocols/quic/conn.hpp"

#include <algorithm>
#include <cstring>

#include "common/format.hpp"
#include "common/wake_batch.hpp"
#include "internal/protocols/quic/endpoint.hpp"

namespace velm::protocols::quic {

namespace {

// Bytes a stream's writer may have waiting to leave before Write waits.
constexpr uint64_t kStreamBuffer = 1024 * 1024;
// Received datagrams nobody took yet; older ones are dropped.
constexpr size_t kMaxReceivedDatagrams = 256;

int64_t Nanos(common::SteadyTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The connections whose one-shot writes wait for the end of this thread's
// wake batch.
thread_local std::vector<std::shared_ptr<Conn>> t_deferred;

}  // namespace

// Stream

Stream::Stream(std::shared_ptr<Conn> conn, StreamID id) : conn_(std::move(conn)), id_(id) {}

std::optional<common::Error> Stream::ReadErrorLocked() const {
  if (st_.reset) {
    return common::Error(ErrStreamReset, common::Sprintf("stream reset by peer with code %d", *st_.reset));
  }
  if (st_.fin) return common::Error(common::ErrEOF);
  if (st_.ended) return *st_.ended;
  return std::nullopt;
}

common::Task<common::Result<size_t>> Stream::Read(std::span<uint8_t> buf) {
  if (buf.empty()) co_return size_t{0};
  co_await waiters_.WaitUntil(
      [this] { return !st_.chunks.empty() || st_.fin || st_.reset.has_value() || st_.ended.has_value(); });
  size_t n = 0;
  std::optional<common::Error> err;
  waiters_.Update([&] {
    while (n < buf.size() && !st_.chunks.empty()) {
      const common::Bytes& front = st_.chunks.front();
      const size_t take = std::min(buf.size() - n, front.size() - st_.front_offset);
      std::memcpy(buf.data() + n, front.data() + st_.front_offset, take);
      n += take;
      st_.front_offset += take;
      if (st_.front_offset == front.size()) {
        st_.chunks.pop_front();
        st_.front_offset = 0;
      }
    }
    if (n == 0) err = ReadErrorLocked();
  });
  if (n > 0) {
    conn_->Consumed(id_, n);
    co_return n;
  }
  co_return common::Fail(err ? *err : common::Error("stream read failed"));
}

common::Task<common::Status> Stream::ReadFull(std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await Read(buf.subspan(got));
    if (!n) {
      if (n.error().Is(common::ErrEOF)) co_return common::Fail(got == 0 ? common::ErrEOF : common::ErrUnexpectedEOF);
      co_return common::Fail(n.error());
    }
    got += *n;
  }
  co_return common::Ok();
}

common::Task<common::Result<common::Bytes>> Stream::ReadAll(size_t limit) {
  common::Bytes out;
  std::array<uint8_t, 16384> buf;
  while (true) {
    auto n = co_await Read(buf);
    if (!n) {
      if (n.error().Is(common::ErrEOF)) co_return out;
      co_return common::Fail(n.error());
    }
    if (out.size() + *n > limit) co_return common::Fail("stream too large");
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

size_t Stream::Peek(std::span<uint8_t> buf) {
  size_t n = 0;
  waiters_.Update([&] {
    size_t offset = st_.front_offset;
    for (const common::Bytes& chunk : st_.chunks) {
      if (n == buf.size()) break;
      const size_t take = std::min(buf.size() - n, chunk.size() - offset);
      std::memcpy(buf.data() + n, chunk.data() + offset, take);
      n += take;
      offset = 0;
    }
  });
  return n;
}

void Stream::Skip(size_t n) {
  size_t taken = 0;
  waiters_.Update([&] {
    while (taken < n && !st_.chunks.empty()) {
      const common::Bytes& front = st_.chunks.front();
      const size_t take = std::min(n - taken, front.size() - st_.front_offset);
      taken += take;
      st_.front_offset += take;
      if (st_.front_offset == front.size()) {
        st_.chunks.pop_front();
        st_.front_offset = 0;
      }
    }
  });
  if (taken > 0) conn_->Consumed(id_, taken);
}

bool Stream::Arrived() {
  bool arrived = false;
  waiters_.Update([&] { arrived = st_.fin || st_.reset.has_value() || st_.ended.has_value(); });
  return arrived;
}

void Stream::StopSending(uint64_t code) {
  std::lock_guard lock(conn_->mu_);
  if (!conn_->engine_) return;
  conn_->engine_->StopSending(id_, code);
  conn_->AfterLocked(conn_->clock_.Now());
}

common::Task<common::Status> Stream::Write(common::SharedBytes data) {
  co_return co_await Write(std::span<const common::SharedBytes>(&data, 1));
}

common::Task<common::Status> Stream::Write(std::span<const common::SharedBytes> data) { return Send(data, false); }

common::Task<common::Status> Stream::WriteAndClose(std::span<const common::SharedBytes> data) {
  return Send(data, true);
}

common::Task<common::Status> Stream::Send(std::span<const common::SharedBytes> data, bool fin) {
  {
    std::lock_guard lock(conn_->mu_);
    if (conn_->ended_flag_.load(std::memory_order_acquire)) co_return common::Fail(conn_->EndError());
    if (auto st = conn_->engine_->Send(id_, data, fin); !st) co_return st;
    const uint64_t unsent = conn_->engine_->Unsent(id_);
    waiters_.Update([&] { st_.unsent = unsent; });
    conn_->AfterLocked(conn_->clock_.Now());
  }
  co_await waiters_.WaitUntil(
      [this] { return st_.unsent <= kStreamBuffer || st_.ended.has_value() || st_.stop_sending.has_value(); });
  std::optional<common::Error> err;
  waiters_.Update([&] {
    if (st_.stop_sending) {
      err = common::Error(ErrStopSending, common::Sprintf("stream stopped by peer with code %d", *st_.stop_sending));
    } else if (st_.ended) {
      err = *st_.ended;
    }
  });
  if (err) co_return common::Fail(*err);
  co_return common::Ok();
}

common::Status Stream::Queue(common::SharedBytes data) {
  std::lock_guard lock(conn_->mu_);
  if (conn_->ended_flag_.load(std::memory_order_acquire)) return common::Fail(conn_->EndError());
  if (auto st = conn_->engine_->Send(id_, std::span<const common::SharedBytes>(&data, 1), false); !st) return st;
  const uint64_t unsent = conn_->engine_->Unsent(id_);
  waiters_.Update([&] { st_.unsent = unsent; });
  return common::Ok();
}

common::Status Stream::Close() {
  std::lock_guard lock(conn_->mu_);
  if (conn_->ended_flag_.load(std::memory_order_acquire)) return common::Fail(conn_->EndError());
  auto st = conn_->engine_->Send(id_, {}, true);
  conn_->AfterLocked(conn_->clock_.Now());
  return st;
}

void Stream::Reset(uint64_t code) {
  std::lock_guard lock(conn_->mu_);
  if (!conn_->engine_) return;
  conn_->engine_->Reset(id_, code);
  conn_->AfterLocked(conn_->clock_.Now());
}

// Conn

Conn::Conn(Private, common::Strand strand, common::Clock& clock, Endpoint* endpoint, bool server,
           platform::SocketAddress remote, int fd)
    : strand_(strand), clock_(clock), endpoint_(endpoint), server_(server), remote_(remote), fd_(fd) {}

Conn::~Conn() = default;

void Conn::Start() {
  std::lock_guard lock(mu_);
  started_ = true;
}

void Conn::Expire() {
  std::lock_guard lock(mu_);
  if (!engine_ || finished_) return;
  // Read under the lock: the engine's times never go back, and other
  // threads feed it datagrams and writes.
  const auto now = clock_.Now();
  engine_->HandleExpiry(now);
  AfterLocked(now);
}

void Conn::Receive(std::span<const std::pair<common::ByteView, platform::SocketAddress>> datagrams) {
  std::lock_guard lock(mu_);
  ReceiveLocked(datagrams);
}

bool Conn::TryReceive(std::span<const std::pair<common::ByteView, platform::SocketAddress>> datagrams) {
  if (!mu_.try_lock()) return false;
  std::lock_guard lock(mu_, std::adopt_lock);
  ReceiveLocked(datagrams);
  return true;
}

void Conn::ReceiveLocked(std::span<const std::pair<common::ByteView, platform::SocketAddress>> datagrams) {
  if (!engine_ || finished_) return;
  const auto now = clock_.Now();
  // Only the read loop and the strand's receive handler come here, and
  // both return to the pool at once: the tasks woken meanwhile may run on
  // this thread after them.
  receiving_ = true;
  for (const auto& [d, from] : datagrams) engine_->Receive(d, from, now);
  engine_->Received(now);
  AfterLocked(now);
  receiving_ = false;
}

void Conn::AfterLocked(common::SteadyTime now) {
  if (!engine_) return;
  // One-shot writes that waited for the lock or for credit, in order.
  while (true) {
    std::vector<common::SharedBytes> parts;
    {
      std::lock_guard lock(pending_mu_);
      if (pending_.empty()) break;
      parts = std::move(pending_.front());
      pending_.pop_front();
    }
    auto st = OneShotLocked(parts);
    if (!st && st.error().Is(ErrStreamLimit)) {
      std::lock_guard lock(pending_mu_);
      pending_.push_front(std::move(parts));
      break;
    }
  }
  FlushLocked(now);
  CheckEndLocked();
}

void Conn::FlushLocked(common::SteadyTime now) {
  flush_deferred_ = false;
  if (finished_) return;
  unannounced_credit_ = 0;
  unannounced_streams_ = 0;
  engine_->Write(now, [this](const platform::SocketAddress& to, common::ByteView packets, size_t segment) {
    auto calls = platform::SendSegments(fd_, to, packets, segment);
    if (endpoint_ != nullptr) endpoint_->Sent(calls ? *calls : 0, !calls);
  });
  // The endpoint's wheel keeps the engine's next expiry.
  if (started_ && endpoint_ != nullptr) {
    const auto e = engine_->Expiry();
    endpoint_->Schedule(*this, e ? (*e == common::SteadyTime::min() ? INT64_MIN : Nanos(*e)) : INT64_MAX,
                        engine_->AckHeld());
  }
}

void Conn::CheckEndLocked() {
  const EngineState state = engine_->State();
  if (state != EngineState::Open && state != EngineState::Handshaking && !ended_flag_.load(std::memory_order_relaxed)) {
    std::optional<CloseInfo> info = engine_->Closed();
    common::Error err = (!handshake_done_ && engine_->HandshakeError())
                            ? *engine_->HandshakeError()
                            : common::Error(ErrConnectionClosed, info ? info->String() : "connection closed");
    events_.Update(
        [&] {
          closed_ = info;
          end_error_ = err;
          ended_flag_.store(true, std::memory_order_release);
        },
        WakeLocked());
    for (auto& [id, s] : streams_) s->waiters_.Update([&, s = s.get()] { s->st_.ended = err; }, WakeLocked());
    std::lock_guard lock(pending_mu_);
    pending_.clear();
  }
  if (state == EngineState::Closed && !finished_) {
    finished_ = true;
    if (endpoint_ != nullptr) endpoint_->Ended(shared_from_this());
    ReleaseLocked();
  }
}

void Conn::ReleaseLocked() {
  // Streams hold their connection: the connection lets go of them, and of
  // the streams nobody accepted.
  streams_.clear();
  events_.Update(
      [&] {
        accept_bidi_.clear();
        accept_uni_.clear();
      },
      WakeLocked());
}

common::Error Conn::EndError() const {
  if (ended_flag_.load(std::memory_order_acquire) && end_error_) return *end_error_;
  return common::Error(ErrConnectionClosed, "connection closed");
}

void Conn::Consumed(StreamID id, uint64_t n) {
  std::lock_guard lock(mu_);
  if (!engine_ || finished_) return;
  engine_->Consumed(id, n);
  // The library announces more credit (MAX_STREAM_DATA, MAX_DATA) once the
  // increase reaches half a window, in whatever this side sends next (ACKs
  // included). A write of its own for every read mostly sent nothing: it
  // comes once a quarter of the smallest initial window was read since the
  // last one, so a peer that used up its credit always hears of more.
  unannounced_credit_ += n;
  if (unannounced_credit_ < credit_step_) return;
  unannounced_credit_ = 0;
  FlushLocked(clock_.Now());
}

common::Status Conn::OneShotLocked(std::span<const common::SharedBytes> parts) {
  if (ended_flag_.load(std::memory_order_acquire)) return common::Fail(EndError());
  // Nothing else keeps a record of the stream: the engine tells nothing of
  // it back (Conn::OnStreamSent and OnStreamClose had only looked it up in
  // streams_ in vain).
  auto id = engine_->SendStream(parts);
  if (!id) return common::Fail(id.error());
  return common::Ok();
}

common::Status Conn::WriteUniStream(std::span<const common::SharedBytes> parts) {
  if (ended_flag_.load(std::memory_order_acquire)) return common::Fail(EndError());
  if (mu_.try_lock()) {
    std::lock_guard lock(mu_, std::adopt_lock);
    bool waiting = false;
    {
      std::lock_guard p(pending_mu_);
      waiting = !pending_.empty();
    }
    if (!waiting && engine_) {
      auto st = OneShotLocked(parts);
      if (st && common::WakeBatch::Open()) {
        DeferFlushLocked();
        return st;
      }
      if (st || !st.error().Is(ErrStreamLimit)) {
        AfterLocked(clock_.Now());
        return st;
      }
    }
  }
  {
    std::lock_guard p(pending_mu_);
    if (pending_.size() >= MaxPendingWrites) return common::Fail(common::Error(ErrSendQueueFull));
    pending_.emplace_back(parts.begin(), parts.end());
  }
  if (!drain_posted_.exchange(true)) {
    common::asio::post(strand_, [self = shared_from_this()] { self->DrainOneShots(); });
  }
  return common::Ok();
}

void Conn::DeferFlushLocked() {
  // A fan-out writes each unit to every reader in turn, and a publisher's
  // read often brings several units (an audio packet's access units, the
  // end of a video frame): sent at once, each of them cost a send, a packet
  // and an acknowledgement of its own. A connection already on a list (this
  // thread's, or another thread's that is as near its batch's end) has this
  // write taken by that list's flush.
  if (flush_deferred_) return;
  flush_deferred_ = true;
  if (t_deferred.empty()) common::WakeBatch::AtEnd(&Conn::FlushDeferred);
  t_deferred.push_back(shared_from_this());
}

void Conn::FlushDeferred() {
  std::vector<std::shared_ptr<Conn>> conns;
  conns.swap(t_deferred);
  for (const auto& c : conns) {
    if (c->mu_.try_lock()) {
      std::lock_guard lock(c->mu_, std::adopt_lock);
      if (c->flush_deferred_ && c->engine_ && !c->finished_) c->AfterLocked(c->clock_.Now());
      c->flush_deferred_ = false;
    } else if (!c->drain_posted_.exchange(true)) {
      // Busy: its strand sends what waits (the batch's thread never waits).
      common::asio::post(c->strand_, [self = c] { self->DrainOneShots(); });
    }
  }
  conns.clear();
  if (t_deferred.empty()) t_deferred.swap(conns);  // keeps the room
}

void Conn::DrainOneShots() {
  drain_posted_.store(false);
  std::lock_guard lock(mu_);
  if (!engine_ || finished_) return;
  AfterLocked(clock_.Now());
}

common::Status Conn::SendDatagram(common::SharedBytes data) {
  std::lock_guard lock(mu_);
  if (ended_flag_.load(std::memory_order_acquire)) return common::Fail(EndError());
  auto st = engine_->SendDatagram(std::move(data));
  AfterLocked(clock_.Now());
  return st;
}

common::Task<common::Result<common::SharedBytes>> Conn::ReceiveDatagram() {
  while (true) {
    co_await events_.WaitUntil([this] { return !datagrams_.empty() || ended_flag_.load(std::memory_order_relaxed); });
    std::optional<common::SharedBytes> d;
    events_.Update([&] {
      if (!datagrams_.empty()) {
        d = std::move(datagrams_.front());
        datagrams_.pop_front();
      }
    });
    if (d) co_return std::move(*d);
    if (ended_flag_.load(std::memory_order_acquire)) co_return common::Fail(EndError());
  }
}

void Conn::CloseWithError(uint64_t code, std::string_view reason) {
  std::lock_guard lock(mu_);
  if (!engine_ || finished_) return;
  engine_->Close(code, reason);
  AfterLocked(clock_.Now());
}

common::Task<void> Conn::Wait() {
  co_await events_.WaitUntil([this] { return ended_flag_.load(std::memory_order_relaxed); });
}

std::optional<CloseInfo> Conn::Closed() const {
  if (!ended_flag_.load(std::memory_order_acquire)) return std::nullopt;
  return closed_;
}

std::string Conn::ALPN() const {
  std::lock_guard lock(mu_);
  return engine_ ? engine_->ALPN() : std::string();
}

Engine::Counters Conn::Stats() const {
  std::lock_guard lock(mu_);
  return engine_ ? engine_->Stats() : Engine::Counters{};
}

common::Task<common::Result<std::shared_ptr<Stream>>> Conn::OpenStream() { return Open(true); }
common::Task<common::Result<std::shared_ptr<Stream>>> Conn::OpenUniStream() { return Open(false); }
common::Task<common::Result<std::shared_ptr<Stream>>> Conn::AcceptStream() { return Accept(true); }
common::Task<common::Result<std::shared_ptr<Stream>>> Conn::AcceptUniStream() { return Accept(false); }

common::Task<common::Result<std::shared_ptr<Stream>>> Conn::Open(bool bidi) {
  while (true) {
    const uint64_t generation = credit_generation_.load(std::memory_order_acquire);
    common::Result<std::shared_ptr<Stream>> out = common::Fail(ErrStreamLimit);
    {
      std::lock_guard lock(mu_);
      if (ended_flag_.load(std::memory_order_acquire)) {
        out = common::Fail(EndError());
      } else if (auto id = engine_->OpenStream(bidi); id) {
        auto s = std::make_shared<Stream>(shared_from_this(), *id);
        streams_[*id] = s;
        out = s;
      } else {
        out = common::Fail(id.error());
      }
    }
    if (out || !out.error().Is(ErrStreamLimit)) co_return out;
    std::function<bool()> credit = [this, generation] {
      return credit_generation_.load(std::memory_order_acquire) != generation ||
             ended_flag_.load(std::memory_order_relaxed);
    };
    co_await events_.WaitUntil(std::move(credit));
  }
}

common::Task<common::Result<std::shared_ptr<Stream>>> Conn::Accept(bool bidi) {
  auto& queue = bidi ? accept_bidi_ : accept_uni_;
  while (true) {
    co_await events_.WaitUntil(
        [this, &queue] { return !queue.empty() || ended_flag_.load(std::memory_order_relaxed); });
    std::shared_ptr<Stream> s;
    events_.Update([&] {
      if (!queue.empty()) {
        s = std::move(queue.front());
        queue.pop_front();
      }
    });
    if (!s) {
      if (ended_flag_.load(std::memory_order_acquire)) co_return common::Fail(EndError());
      continue;
    }
    std::lock_guard lock(mu_);
    s->accepted_ = true;
    // A stream that already ended gives its credit back now. The engine
    // raises the peer's limit a quarter at a time, carried by the next
    // packet; a packet of its own goes every quarter of the stream limit (as
    // with read credit, a peer that used up its limit always hears of more)
    // or when the budget's end closes the connection.
    if (s->engine_closed_ && engine_ && !finished_) {
      engine_->AllowStreams(bidi, 1);
      EndUniBudgetLocked();
      if (++unannounced_streams_ >= stream_step_ || engine_->UniBudgetUsed()) AfterLocked(clock_.Now());
    }
    co_return s;
  }
}

// EngineHandler

void Conn::OnHandshakeDone() {
  const std::string alpn = engine_ ? engine_->ALPN() : std::string();
  events_.Update(
      [&] {
        handshake_done_ = true;
        alpn_ = alpn;
      },
      WakeLocked());
  if (endpoint_ != nullptr) endpoint_->HandshakeDone(shared_from_this());
}

void Conn::OnStreamOpen(StreamID id) {
  auto s = std::make_shared<Stream>(shared_from_this(), id);
  s->accepted_ = false;
  streams_[id] = s;
  const bool bidi = (id & 2) == 0;
  events_.Update([&] { (bidi ? accept_bidi_ : accept_uni_).push_back(s); }, WakeLocked());
}

void Conn::OnStreamData(StreamID id, common::ByteView data, bool fin) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  Stream& s = *it->second;
  s.waiters_.Update(
      [&] {
        if (!data.empty()) s.st_.chunks.emplace_back(data.begin(), data.end());
        if (fin) s.st_.fin = true;
      },
      WakeLocked());
}

void Conn::OnStreamReset(StreamID id, uint64_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  Stream& s = *it->second;
  s.waiters_.Update([&] { s.st_.reset = code; }, WakeLocked());
}

void Conn::OnStopSending(StreamID id, uint64_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  Stream& s = *it->second;
  s.waiters_.Update([&] { s.st_.stop_sending = code; }, WakeLocked());
}

void Conn::OnStreamClose(StreamID id, std::optional<uint64_t>) {
  const bool peer = ((id & 1) != 0) == !server_;
  const bool bidi = (id & 2) == 0;
  auto it = streams_.find(id);
  if (it == streams_.end()) {
    if (peer) engine_->AllowStreams(bidi, 1);
    return;
  }
  std::shared_ptr<Stream> s = std::move(it->second);
  streams_.erase(it);
  s->engine_closed_ = true;
  s->waiters_.Update([&] { s->st_.unsent = 0; }, WakeLocked());
  // A peer's stream gives its credit back once it is closed and accepted.
  if (peer && s->accepted_) engine_->AllowStreams(bidi, 1);
  EndUniBudgetLocked();
}

void Conn::EndUniBudgetLocked() {
  if (!engine_->UniBudgetUsed()) return;
  // The peer's last streams are handed out first: their data stays
  // readable after the end.
  bool waiting = false;
  events_.Update([&] { waiting = !accept_uni_.empty(); });
  if (!waiting) engine_->EndUniBudget();
}

void Conn::OnStreamCredit(bool) {
  credit_generation_.fetch_add(1, std::memory_order_acq_rel);
  events_.Update([] {}, WakeLocked());
}

void Conn::OnStreamSent(StreamID id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  Stream& s = *it->second;
  const uint64_t unsent = engine_->Unsent(id);
  s.waiters_.Update([&] { s.st_.unsent = unsent; }, WakeLocked());
}

void Conn::OnDatagram(common::ByteView data) {
  auto d = common::SharedBytes::Copy(data);
  events_.Update(
      [&] {
        if (datagrams_.size() >= kMaxReceivedDatagrams) datagrams_.pop_front();
        datagrams_.push_back(std::move(d));
      },
      WakeLocked());
}

void Conn::OnConnectionID(common::ByteView cid, bool added) {
  if (added) {
    routed_.emplace_back(cid.begin(), cid.end());
  } else {
    routed_.erase(
        std::remove_if(routed_.begin(), routed_.end(),
                       [&](const common::Bytes& b) { return std::equal(b.begin(), b.end(), cid.begin(), cid.end()); }),
        routed_.end());
  }
  if (endpoint_ != nullptr) endpoint_->Route(cid, shared_from_this(), added);
}

}  // namespace velm::protocols::quic
