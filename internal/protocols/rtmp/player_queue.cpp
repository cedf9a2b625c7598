#include "internal/protocols/rtmp/player_queue.hpp"

#include <map>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include "common/sync.hpp"
#include "rtmplib/message/message.hpp"
#include "rtmplib/rawmessage/writer.hpp"

namespace velm::protocols::rtmp {

namespace asio = boost::asio;

// The bound of what players hold back: one watch per I/O context and clock
// looks at every holding player every holdTick and has what waited long
// enough sent, so that nothing waits longer than its player's bound even
// when no further frame comes. Its chain of waits runs while a holding
// player exists and holds the watch while it waits; it ends at the first
// tick that finds no player, and the next player to come starts it again.
class HoldWatch : public std::enable_shared_from_this<HoldWatch> {
 public:
  HoldWatch(const asio::any_io_executor& ex, common::Clock& clock) : ex_(ex), clock_(clock), timer_(ex, clock) {}

  // The watch of the executor's context and the clock.
  static std::shared_ptr<HoldWatch> For(const asio::any_io_executor& ex, common::Clock& clock) {
    const auto& ctx = asio::query(ex, asio::execution::context);
    // The timer runs on the context itself, not on the player's strand.
    asio::any_io_executor base = ex;
    if (const auto* strand = ex.target<common::Strand>()) base = strand->get_inner_executor();
    using Key = std::pair<const asio::execution_context*, const common::Clock*>;
    // Never destroyed: players may end after static destructors ran.
    static auto* mutex = new std::mutex;
    static auto* watches = new std::map<Key, std::weak_ptr<HoldWatch>>;
    std::lock_guard lock(*mutex);
    std::erase_if(*watches, [](const auto& e) { return e.second.expired(); });
    auto& slot = (*watches)[Key{&ctx, &clock}];
    if (auto w = slot.lock()) return w;
    auto w = std::make_shared<HoldWatch>(base, clock);
    slot = w;
    return w;
  }

  void Add(PlayerQueue* q) {
    std::lock_guard lock(mutex_);
    queues_.push_back(q);
    if (ticking_) return;
    ticking_ = true;
    asio::post(ex_, [self = shared_from_this()] { self->Arm(); });
  }
  void Remove(PlayerQueue* q) {
    std::lock_guard lock(mutex_);
    std::erase(queues_, q);
  }

 private:
  // One chain of waits at a time: only it touches the timer (ticking_ is
  // set while it runs).
  void Arm() {
    timer_.Reset(holdTick);
    timer_.AsyncWait([self = shared_from_this()] { self->Tick(); });
  }
  void Tick() {
    const auto now = clock_.Now();
    {
      std::lock_guard lock(mutex_);
      if (queues_.empty()) {
        ticking_ = false;
        return;
      }
      for (auto* q : queues_) q->SendHeld(now);
    }
    Arm();
  }

  const asio::any_io_executor ex_;
  common::Clock& clock_;
  common::Timer timer_;
  std::mutex mutex_;
  std::vector<PlayerQueue*> queues_;
  bool ticking_ = false;
};

// ---- HoldRule ----

HoldRule::HoldRule(bool has_video, bool has_audio, std::chrono::nanoseconds audio, std::chrono::nanoseconds video) {
  using Ticks = common::SteadyTime::duration;
  if (has_video && video > std::chrono::nanoseconds::zero()) {
    bound_ = std::chrono::duration_cast<Ticks>(video).count();
    video_ = true;
  } else if (has_video && has_audio && audio > std::chrono::nanoseconds::zero()) {
    bound_ = std::chrono::duration_cast<Ticks>(audio).count();
  }
}

bool HoldRule::Hold(bool video, int64_t now) {
  if (bound_ == 0) return false;
  // The video frame that held audio waits for, or the last of a write.
  if (video && (!video_ || video_held_ == videoFramesPerWrite - 1)) return false;
  const int64_t since = since_.load(std::memory_order_relaxed);
  if (since == 0) {
    since_.store(now, std::memory_order_relaxed);
  } else if (now - since >= bound_) {
    // Held long enough (the video frames did not come): it all goes now.
    return false;
  }
  if (video) ++video_held_;
  return true;
}

bool HoldRule::Due(int64_t now, int64_t early) const {
  const int64_t since = since_.load(std::memory_order_relaxed);
  return since != 0 && now - since >= bound_ - early;
}

void HoldRule::Clear() {
  since_.store(0, std::memory_order_relaxed);
  video_held_ = 0;
}

// ---- PlayerQueue ----

namespace {

// The watch sends what is held a tick before its bound, so that no wait
// exceeds it.
int64_t HoldWatchTick() { return std::chrono::duration_cast<common::SteadyTime::duration>(holdTick).count(); }

int64_t Ticks(common::SteadyTime t) { return t.time_since_epoch().count(); }

}  // namespace

PlayerQueue::PlayerQueue(const asio::any_io_executor& ex, common::Clock& clock) : ex_(ex), clock_(clock) {}

PlayerQueue::~PlayerQueue() {
  if (watch_) watch_->Remove(this);
}

common::Result<bool> PlayerQueue::Admit(bool video, bool random_access) {
  std::lock_guard lock(mutex_);
  if (err_) return common::Fail(*err_);
  if (finishing_) return false;
  if (queued_ >= maxQueuedFrames) {
    dropping_ = true;
    return false;
  }
  if (dropping_) {
    if (queued_ > maxQueuedFrames / 2) return false;
    if (has_video && !(video && random_access)) return false;
    dropping_ = false;
  }
  // With video, the peer starts with it: audio before the first video
  // frame would make players (GStreamer's FLV demuxer) settle on audio
  // alone.
  if (video) {
    video_started_ = true;
  } else if (has_video && !video_started_) {
    return false;
  }
  return true;
}

common::Result<PlayerQueue::PreparedRef> PlayerQueue::Prepare(marvoth::Writer::FrameKind kind,
                                                              const marvoth::TrackRef& track, marvoth::Duration pts,
                                                              marvoth::Duration dts, common::SharedBytes payload,
                                                              bool key) const {
  auto msg = writer->FrameMessage(kind, track, pts, dts, std::move(payload), key);
  if (!msg) return common::Fail(std::move(msg.error()));
  auto raw = marvoth::message::Marshal(*msg);
  if (!raw) return common::Fail(std::move(raw.error()));
  return marvoth::rawmessage::Prepare(std::move(*raw), marvoth::PreparedChunkSize);
}

common::Status PlayerQueue::Send(PreparedRef p, bool video) {
  bool kick = false;
  {
    std::lock_guard lock(mutex_);
    if (err_) return common::Fail(*err_);
    kick = idle_ && !kicked_;
    if (kick && watch_ && held_count_ < held_.size() && rule_.Hold(video, Ticks(clock_.Now()))) {
      held_[held_count_++] = std::move(p);
      ++queued_;
      return common::Ok();
    }
    // What was held goes first.
    if (!QueueHeld()) return common::Fail(*err_);
    if (auto st = writer->Queue(std::move(p)); !st) {
      err_ = st.error();
      return st;
    }
    ++queued_;
    if (kick) kicked_ = true;
  }
  if (kick) asio::dispatch(ex_, [self = shared_from_this()] { self->SendNow(); });
  return common::Ok();
}

void PlayerQueue::SendHeld(common::SteadyTime now) {
  if (!rule_.Due(Ticks(now), HoldWatchTick())) return;
  auto self = weak_from_this().lock();
  if (!self) return;  // on its way out
  {
    std::lock_guard lock(mutex_);
    // Otherwise it leaves with what is on its way.
    if (!idle_ || kicked_ || err_) return;
    if (!QueueHeld()) return;
    kicked_ = true;
  }
  asio::post(ex_, [self = std::move(self)] { self->SendNow(); });
}

void PlayerQueue::Start() {
  const HoldRule rule(has_video, has_audio, hold, video_hold);
  if (rule.Holds()) {
    watch_ = HoldWatch::For(ex_, clock_);
    watch_->Add(this);
  }
  std::lock_guard lock(mutex_);
  rule_ = rule;
  idle_ = true;
}

void PlayerQueue::LetGo(std::shared_ptr<PlayerQueue> q) {
  const auto ex = q->ex_;
  asio::post(ex, [q = std::move(q)] {});
}

void PlayerQueue::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (!err_) err_ = common::Error(common::ErrTerminated);
    DropHeld();
  }
  if (watch_) watch_->Remove(this);
  Finished();
}

void PlayerQueue::Finish(std::function<void()> then) {
  {
    std::lock_guard lock(mutex_);
    finishing_ = true;
    // Nothing is held back any more.
    rule_ = HoldRule();
    finished_ = std::move(then);
    // A flushing task, or a SendNow on its way, sends what is held too
    // and calls Finished at its end.
    if (!idle_ || kicked_) return;
    kicked_ = true;
  }
  SendNow();
}

void PlayerQueue::Finished() {
  std::function<void()> then;
  {
    std::lock_guard lock(mutex_);
    then = std::exchange(finished_, nullptr);
  }
  if (then) then();
}

// Under mutex_: queues what is held back on the connection, in order
// (false, with err_ set, when that fails).
bool PlayerQueue::QueueHeld() {
  for (size_t i = 0; i < held_count_; ++i) {
    if (auto st = writer->Queue(std::move(held_[i])); !st) {
      if (!err_) err_ = st.error();
      DropHeld();
      return false;
    }
  }
  held_count_ = 0;
  return true;
}

void PlayerQueue::DropHeld() {
  for (auto& p : held_) p.reset();
  held_count_ = 0;
}

// On the strand: hands everything queued to the socket if it takes it at
// once. Otherwise (the rest, or a failure) the flushing task takes over.
// `n` is the count of frames queued, read under the lock by the caller,
// which also ended any holding then.
PlayerQueue::Handed PlayerQueue::HandOver(size_t n) {
  auto sent = writer->Conn->TryFlush();
  std::lock_guard lock(mutex_);
  if (sent && *sent) {
    // Frames queued meanwhile may have left too; they are counted off by
    // the next send, which finds nothing more to write for them.
    queued_ -= n;
    return Handed::All;
  }
  if (!sent && !err_) err_ = sent.error();
  idle_ = false;
  return sent ? Handed::Rest : Handed::Failed;
}

// On the strand: sends what is queued if the socket takes it at once while
// no flushing task runs; otherwise starts one for the rest.
void PlayerQueue::SendNow() {
  size_t n = 0;
  {
    std::unique_lock lock(mutex_);
    kicked_ = false;
    // A flushing task runs: it calls Finished at its end.
    if (!idle_) return;
    if (err_ || !QueueHeld()) {
      lock.unlock();
      Finished();
      return;
    }
    n = queued_;
    rule_.Clear();
  }
  if (HandOver(n) == Handed::All) {
    Finished();
    return;
  }
  asio::co_spawn(ex_, Run(shared_from_this()), [self = shared_from_this()](const std::exception_ptr& e) {
    if (e) {
      std::lock_guard lock(self->mutex_);
      if (!self->err_) self->err_ = common::Error(common::ErrTerminated);
      self->queued_ = 0;
    }
    self->Finished();
  });
}

// The flushing task: runs while the socket does not take what is queued at
// once, and ends when the queue is empty (or the connection over).
common::Task<void> PlayerQueue::Run(std::shared_ptr<PlayerQueue> self) {
  while (true) {
    size_t n = 0;
    {
      std::lock_guard lock(self->mutex_);
      if (self->err_ || !self->QueueHeld()) {
        self->queued_ = 0;
        co_return;
      }
      n = self->queued_;
      // Set under the lock that Send takes: a frame queued from now on has
      // SendNow run on the strand, which starts a task again.
      if (n == 0) {
        self->idle_ = true;
        co_return;
      }
      self->rule_.Clear();
    }
    // What the socket takes at once needs no write operation.
    if (self->HandOver(n) != Handed::Rest) continue;
    // The socket's deadline is on the steady clock, whatever clock holds.
    self->set_deadline(common::SteadyClock().Now() + self->write_timeout);
    auto st = co_await self->writer->Conn->Flush();
    std::lock_guard lock(self->mutex_);
    self->queued_ -= n;
    if (!st && !self->err_) self->err_ = st.error();
  }
}

}  // namespace velm::protocols::rtmp
