/*
 * Runs one network stream as two mostly independent halves that share the stream, the closed flag
 * and one timer. Reading pulls bytes into a buffer whose unread part is [start_, end_); Read looks
 * at two of them to pick a parser, and RunParser alternates between parsing and Fill. Writing
 * collects PendingWrites in writes_, moves them to batch_ as one gathered write, and Written
 * completes them and starts the next batch. Work happens on the strand, except that SendNow may
 * enter from another thread, which is why the send lock exists. A passed deadline closes the
 * stream, and a flag set beforehand turns the resulting failure into ErrTimeout.
 */
#include "rtsplib/conn/socket_conn.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>

#include "rtsplib/conn/tcp_stream_driver.hpp"

namespace rivelka::conn {
namespace {

namespace asio = boost::asio;

// The first and the largest size of the read buffer.
constexpr size_t kFirstReadBufferSize = 512;
// The largest frame, 4 + 65535 = 65539 bytes, does not fit; RunParser still reads it because the
// parser consumes it piece by piece.
constexpr size_t kReadBufferSize = 65536;

}  // namespace

std::shared_ptr<SocketConn> SocketConn::New(std::unique_ptr<NetConn> nc, common::Strand strand,
                                            std::chrono::nanoseconds write_timeout) {
  // The constructor is private, so std::make_shared cannot reach it.
  return std::shared_ptr<SocketConn>(new SocketConn(std::move(nc), std::move(strand), write_timeout));
}

// The initializers rely on the member order: nc_ is set before its addresses are read, and strand_
// before the timer that runs on it. The addresses are copied, so they outlive a replacement of
// nc_.
SocketConn::SocketConn(std::unique_ptr<NetConn> nc, common::Strand strand, std::chrono::nanoseconds write_timeout)
    : nc_(std::move(nc)),
      strand_(std::move(strand)),
      write_timeout_(write_timeout),
      remote_(nc_->RemoteAddr()),
      local_(nc_->LocalAddr()),
      buf_(new uint8_t[kFirstReadBufferSize]),
      cap_(kFirstReadBufferSize),
      timer_(strand_) {
  // The maximum stands for "no deadline", so that any real deadline compares as earlier in
  // ArmTimer.
  timer_.expires_at(Clock::time_point::max());
}

SocketConn::~SocketConn() = default;

// ---- Reading ----------------------------------------------------------------

common::Error SocketConn::ReadError(const common::Error& e) const {
  // Closing on a timeout makes the pending read fail with some other error; the flag restores the
  // real cause.
  if (read_timed_out_) return ErrTimeout;
  return e;
}

// Makes room behind end_ and checks that a read may start. Fill and StartFill both call it first
// and hand the same room to Filled afterwards.
common::Status SocketConn::PrepareFill(size_t& room) {
  if (closed_) return common::Fail(ReadError(ErrClosed));
  // Moves the unread bytes to the front so that all free space lies behind them. The ranges may
  // overlap, hence memmove.
  if (start_ > 0) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // Doubles when the last read used all its room, even if the parser has since emptied the buffer:
  // 512 bytes read into 512 make the next room up to 1024.
  if ((grow_ || end_ == cap_) && cap_ < kReadBufferSize) {
    const size_t cap = std::min(cap_ * 2, kReadBufferSize);
    std::unique_ptr<uint8_t[]> buf(new uint8_t[cap]);
    std::memcpy(buf.get(), buf_.get(), end_);
    buf_ = std::move(buf);
    cap_ = cap;
  }
  grow_ = false;
  // Reached only at the largest size with nothing consumed, where a read would have no room.
  if (end_ == cap_) return common::Fail("buffer full");
  // A deadline that passed while no read was pending does not make TimerFired close the
  // connection; it is caught here, before the next read starts.
  if (read_deadline_ && Clock::now() >= *read_deadline_) {
    read_timed_out_ = true;
    CloseOnStrand();
    return common::Fail(ErrTimeout);
  }
  reading_ = true;
  ArmTimer();
  room = cap_ - end_;
  return common::Ok();
}

common::Status SocketConn::Filled(const common::Result<size_t>& n, size_t room) {
  reading_ = false;
  if (!n) return common::Fail(ReadError(n.error()));
  grow_ = *n == room;
  received_.fetch_add(*n, std::memory_order_relaxed);
  // Asked after each successful read until the stream hands over its inner one. A write in flight
  // still uses nc_, so the exchange then waits for a later read; the lock keeps SendNow off nc_
  // meanwhile.
  if (unwrap_) {
    std::lock_guard lock(send_mutex_);
    if (!writing_) {
      if (auto inner = nc_->Unwrap()) {
        nc_ = std::move(inner);
        unwrap_ = false;
      }
    }
  }
  end_ += *n;
  return common::Ok();
}

common::Task<common::Status> SocketConn::Fill() {
  size_t room = 0;
  if (auto ok = PrepareFill(room); !ok) co_return ok;
  auto self = shared_from_this();
  auto n = co_await nc_->ReadSome({buf_.get() + end_, room});
  co_return Filled(n, room);
}

void SocketConn::StartFill(std::function<void(common::Status)> done) {
  size_t room = 0;
  if (auto ok = PrepareFill(room); !ok) {
    // Posted, since the caller must not see `done` run inside its own call.
    asio::post(strand_, [done = std::move(done), ok = std::move(ok)]() mutable { done(std::move(ok)); });
    return;
  }
  nc_->StartRead(strand_, {buf_.get() + end_, room},
                 [self = shared_from_this(), room, done = std::move(done)](common::Result<size_t> n) {
                   done(self->Filled(n, room));
                 });
}

bool SocketConn::FrameBegun() const noexcept {
  const size_t n = end_ - start_;
  if (n == 0 || buf_[start_] != base::InterleavedFrameMagicByte) return false;
  if (n < 4) return true;
  // The length is big-endian: bytes 0x01 0x90 give 400, so the frame is whole at 404 bytes.
  const size_t len = (size_t{buf_[start_ + 2]} << 8) | buf_[start_ + 3];
  // A length of 65532 gives exactly 65536 and can be held whole; 65533 cannot, so the answer is
  // false and Read must take the frame in pieces.
  return n < 4 + len && 4 + len <= kReadBufferSize;
}

template <typename P>
common::Task<common::Status> SocketConn::RunParser(P& p) {
  while (true) {
    size_t used = 0;
    auto done = p.Parse({buf_.get() + start_, end_ - start_}, used);
    // Advances even when the message is incomplete or bad: the parser keeps its own state, so the
    // same bytes must not be given to it twice.
    start_ += used;
    if (!done) co_return common::Fail(done.error());
    if (*done) co_return common::Ok();
    if (auto f = co_await Fill(); !f) co_return common::Fail(p.SourceError(f.error()));
  }
}

common::Task<common::Status> SocketConn::WaitMessage() {
  while (end_ - start_ < 2) {
    if (auto f = co_await Fill(); !f) co_return common::Fail(f.error());
  }
  co_return common::Ok();
}

base::InterleavedFrame* SocketConn::ReadBufferedFrame() {
  const size_t n = end_ - start_;
  if (n < 4 || buf_[start_] != base::InterleavedFrameMagicByte) return nullptr;
  const size_t len = (size_t{buf_[start_ + 2]} << 8) | buf_[start_ + 3];
  if (n < 4 + len) return nullptr;
  frame_.Reset();
  size_t used = 0;
  auto done = frame_.Parse({buf_.get() + start_, 4 + len}, used);
  // start_ has not moved yet, so the bytes stay in the buffer for Read.
  if (!done || !*done) return nullptr;
  start_ += used;
  return &frame_.Frame();
}

common::Task<common::Result<Message>> SocketConn::Read() {
  while (true) {
    if (end_ - start_ < 2) {
      if (auto w = co_await WaitMessage(); !w) co_return common::Fail(w.error());
    }
    const uint8_t a = buf_[start_];
    const uint8_t b = buf_[start_ + 1];
    if (a == base::InterleavedFrameMagicByte) {
      auto fr = co_await ReadInterleavedFrame();
      if (!fr) co_return common::Fail(fr.error());
      co_return Message(*fr);
    }
    // The second byte matters because requests such as RECORD also begin with 'R'.
    if (a == 'R' && b == 'T') {
      auto res = co_await ReadResponse();
      if (!res) co_return common::Fail(res.error());
      co_return Message(std::move(*res));
    }
    if (detail::IsRequestStart(a, b)) {
      auto req = co_await ReadRequest();
      if (!req) co_return common::Fail(req.error());
      co_return Message(std::move(*req));
    }
    // Skips one byte, not two, since the second may begin a message: in "z$" the '$' is tested
    // first next time.
    ++start_;
  }
}

common::Task<common::Result<base::Request>> SocketConn::ReadRequest() {
  base::RequestParser p;
  if (auto ok = co_await RunParser(p); !ok) co_return common::Fail(ok.error());
  co_return p.Take();
}

common::Task<common::Result<base::Response>> SocketConn::ReadResponse() {
  base::ResponseParser p;
  if (auto ok = co_await RunParser(p); !ok) co_return common::Fail(ok.error());
  co_return p.Take();
}

common::Task<common::Result<base::InterleavedFrame*>> SocketConn::ReadInterleavedFrame() {
  // Unlike the local request and response parsers, this one is a member used again for each frame,
  // so it must start clean.
  frame_.Reset();
  if (auto ok = co_await RunParser(frame_); !ok) co_return common::Fail(ok.error());
  co_return &frame_.Frame();
}

void SocketConn::SetReadDeadline(std::optional<Clock::time_point> deadline) {
  // A read already pending is held to the new value too, as TimerFired compares with the current
  // deadline.
  read_deadline_ = deadline;
  ArmTimer();
}

// ---- Writing ----------------------------------------------------------------

common::Task<common::Status> SocketConn::WriteRequest(base::Request& req) {
  // The bytes and the view live in this coroutine's frame, which outlasts the awaited write that
  // refers to them.
  const common::Bytes bytes = req.Marshal();
  const common::ByteView view(bytes);
  co_return co_await Write(std::span<const common::ByteView>(&view, 1));
}

common::Task<common::Status> SocketConn::WriteResponse(base::Response& res) {
  const common::Bytes bytes = res.Marshal();
  const common::ByteView view(bytes);
  co_return co_await Write(std::span<const common::ByteView>(&view, 1));
}

common::Task<common::Status> SocketConn::Write(std::span<const common::ByteView> bufs) {
  auto initiation = [](auto handler, std::shared_ptr<SocketConn> self, std::span<const common::ByteView> bufs) {
    using Handler = decltype(handler);
    // std::function needs a copyable callable and the handler may be move-only, so it is shared.
    auto shared = std::make_shared<Handler>(std::move(handler));
    PendingWrite w{bufs, [shared](common::Status st) {
                     auto ex = asio::get_associated_executor(*shared);
                     // Resumes the waiting task through its own executor instead of inside
                     // Written's loop.
                     asio::post(ex, [shared, st = std::move(st)]() mutable { std::move(*shared)(std::move(st)); });
                   }};
    // Copied first, because self is moved into the handler in the next statement.
    auto strand = self->strand_;
    asio::dispatch(strand, [self = std::move(self), w = std::move(w)]() mutable { self->Enqueue(std::move(w)); });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(common::Status)>(
      initiation, asio::use_awaitable, shared_from_this(), bufs);
}

bool SocketConn::Send(std::span<const common::ByteView> bufs, std::function<void(common::Status)> done) {
  if (closed_) return false;
  Enqueue(PendingWrite{bufs, std::move(done)});
  return true;
}

SocketConn::SendOutcome SocketConn::SendNow(std::span<const common::ByteView> bufs,
                                            std::function<void(common::Status)> done) {
  std::lock_guard lock(send_mutex_);
  if (closed_) return SendOutcome::Closed;
  // Writes are queued only while one is in flight (or about to start).
  if (writing_) {
    writes_.push_back(PendingWrite{bufs, std::move(done)});
    return SendOutcome::Queued;
  }
  size_t total = 0;
  for (const auto& b : bufs) total += b.size();
  size_t n = nc_->TryWrite(bufs);
  // Counts only what was taken now; Written adds the remainder, so no byte is counted twice.
  sent_.fetch_add(n, std::memory_order_relaxed);
  if (n >= total) return SendOutcome::Sent;
  rest_.clear();
  // Drops the bytes already taken. With "ab", "cd", "e" and n = 3, "ab" is skipped, n becomes 1,
  // and "d" and "e" remain.
  for (const auto& b : bufs) {
    if (n >= b.size()) {
      n -= b.size();
      continue;
    }
    rest_.push_back(b.subspan(n));
    n = 0;
  }
  writes_.push_back(PendingWrite{rest_, std::move(done)});
  if (strand_.running_in_this_thread()) {
    StartWrites();
  } else {
    // The writes that follow queue behind this one until the strand has
    // started it.
    writing_ = true;
    asio::post(strand_, [self = shared_from_this()] { self->StartQueued(); });
  }
  return SendOutcome::Queued;
}

void SocketConn::StartQueued() {
  std::unique_lock lock(send_mutex_);
  if (!closed_) {
    StartWrites();
    return;
  }
  writing_ = false;
  auto failed = std::move(writes_);
  writes_.clear();
  // Completions may call SendNow, which takes this non-recursive mutex, so it must be released
  // first.
  lock.unlock();
  for (auto& w : failed) w.complete(common::Fail(write_timed_out_ ? ErrTimeout : ErrClosed));
}

void SocketConn::Enqueue(PendingWrite w) {
  std::unique_lock lock(send_mutex_);
  if (closed_) {
    lock.unlock();
    w.complete(common::Fail(write_timed_out_ ? ErrTimeout : ErrClosed));
    return;
  }
  writes_.push_back(std::move(w));
  if (!writing_) StartWrites();
}

void SocketConn::StartWrites() {
  writing_ = true;
  // batch_ is empty here, as Written clears it before another batch starts; the swap hands its
  // storage to writes_.
  batch_.swap(writes_);
  all_.clear();
  batch_bytes_ = 0;
  for (const auto& w : batch_) {
    for (const auto& b : w.bufs) {
      all_.push_back(b);
      batch_bytes_ += b.size();
    }
  }
  if (write_timeout_.count() > 0) {
    write_deadline_ = Clock::now() + write_timeout_;
    ArmTimer();
  }
  // The connection stays alive while its socket writes.
  writing_self_ = shared_from_this();
  // The callback must not run inside this call: Written takes the send lock, which is held here.
  nc_->StartWrite(strand_, all_, [this](common::Status ok) { Written(std::move(ok)); });
}

void SocketConn::Written(common::Status ok) {
  // Breaks the ownership cycle, while the local copy keeps the object alive to the end of this
  // function.
  auto self = std::move(writing_self_);
  write_deadline_.reset();
  if (!ok && write_timed_out_) ok = common::Fail(ErrTimeout);
  if (ok) sent_.fetch_add(batch_bytes_, std::memory_order_relaxed);
  // A completion may queue the next write; it goes out with the next batch.
  // Without the send lock: a completion may queue the next write (from
  // here or, with SendNow, from another thread); it goes out with the next
  // batch.
  for (auto& w : batch_) w.complete(ok);
  batch_.clear();
  std::unique_lock lock(send_mutex_);
  if (!writes_.empty() && !closed_) {
    StartWrites();
    return;
  }
  // Any writes left at this point are there because the connection closed; they are failed below,
  // after the unlock.
  writing_ = false;
  auto rest = std::move(writes_);
  writes_.clear();
  // Idle: the lists sized by a burst (a key frame that the socket did not
  // take at once) go, so that a connection keeps only what it writes.
  ReleaseIfLarge(writes_);
  ReleaseIfLarge(rest_);
  lock.unlock();
  for (auto& w : rest) w.complete(common::Fail(write_timed_out_ ? ErrTimeout : ErrClosed));
  // Only the strand uses these two lists. A SendNow that slips in after the unlock merely posts
  // StartQueued, which runs after this function.
  ReleaseIfLarge(batch_);
  ReleaseIfLarge(all_);
}

// ---- Closing and deadlines --------------------------------------------------

void SocketConn::Close() {
  asio::dispatch(strand_, [self = shared_from_this()] { self->CloseOnStrand(); });
}

void SocketConn::CloseOnStrand() {
  {
    std::lock_guard lock(send_mutex_);
    if (closed_) return;
    closed_ = true;
    // Under the lock, so that the stream is not closed in the middle of another thread's TryWrite.
    nc_->Close();
  }
  // Wakes the watcher, which sees closed_ and lets go of its reference to the connection.
  timer_.cancel();
}

void SocketConn::ArmTimer() {
  std::optional<Clock::time_point> target = read_deadline_;
  if (write_deadline_ && (!target || *write_deadline_ < *target)) target = write_deadline_;
  if (!target || closed_) return;
  if (!watching_) {
    watching_ = true;
    timer_.expires_at(*target);
    WaitTimer();
    return;
  }
  // A later deadline lets the timer fire early; the watcher then re-arms.
  if (*target < timer_.expiry()) timer_.expires_at(*target);
}

// One wait of the timer, its handler on the strand (the timer's executor).
// The wait holds the connection, as a task would, until the connection is
// closed; a plain handler costs a connection far less than a task's frames.
void SocketConn::WaitTimer() {
  // The error code is ignored: moving the expiry cancels the wait, and TimerFired then simply
  // checks the clock and waits again.
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->TimerFired(); });
}

void SocketConn::TimerFired() {
  if (closed_) {
    watching_ = false;
    return;
  }
  const auto now = Clock::now();
  // Tested before the write, so when both deadlines have passed the read is the one that reports
  // ErrTimeout.
  if (reading_ && read_deadline_ && now >= *read_deadline_) {
    read_timed_out_ = true;
    watching_ = false;
    CloseOnStrand();
    return;
  }
  bool writing = false;
  {
    // SendNow may set writing_ from another thread.
    std::lock_guard lock(send_mutex_);
    writing = writing_;
  }
  if (writing && write_deadline_ && now >= *write_deadline_) {
    write_timed_out_ = true;
    watching_ = false;
    CloseOnStrand();
    return;
  }
  // Past deadlines are left out, or an expired one with no operation pending would fire the timer
  // again at once, endlessly. If the expiry was moved ahead meanwhile, it is kept.
  if (timer_.expiry() <= now) {
    auto next = Clock::time_point::max();
    if (read_deadline_ && *read_deadline_ > now) next = *read_deadline_;
    if (write_deadline_ && *write_deadline_ > now && *write_deadline_ < next) next = *write_deadline_;
    timer_.expires_at(next);
  }
  WaitTimer();
}

}  // namespace rivelka::conn
