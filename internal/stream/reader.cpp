#include "internal/stream/reader.hpp"

#include <algorithm>
#include <cassert>
#include <span>

#include "common/actor.hpp"
#include "internal/stream/fanout.hpp"

namespace velm::stream {

// ---- ReaderState ----

common::Status ReaderState::Start(common::Runtime& runtime, std::atomic<uint64_t>* outbound_bytes, uint64_t queue_size,
                                  uint64_t ring_slots) {
  auto buffer = common::RingBuffer<Delivery>::New(queue_size, ring_slots);
  if (!buffer) return common::Fail(std::move(buffer.error()));
  runtime_ = &runtime;
  outbound_bytes_ = outbound_bytes;
  buffer_ = std::move(*buffer);
  started_ = true;
  // The task starts asleep: nothing can be queued before registration.
  Drain();
  return common::Ok();
}

void ReaderState::CloseQueue() { buffer_->Close(); }

std::optional<uint64_t> ReaderState::PushFlushMark() {
  // Numbered and pushed under the lock of the count of marks taken, so
  // that marks reach the queue in the order of their numbers (the drain
  // wakes on another thread: the push only posts it).
  std::optional<uint64_t> n;
  flushes_.Update([&] {
    if (buffer_->Closed() || !buffer_->Push(Delivery{})) return;
    n = ++marks_pushed_;
  });
  return n;
}

common::Task<void> ReaderState::AwaitFlushMark(uint64_t n) {
  auto self = shared_from_this();
  std::function<bool()> taken = [this, n] { return marks_taken_ >= n || ended_.IsSet(); };
  co_await flushes_.WaitUntil(std::move(taken));
}

void ReaderState::CountDiscarded() {
  std::lock_guard lock(discarded_mutex_);
  if (!discarded_ && !discarded_stopped_) {
    discarded_ = std::make_unique<counterdumper::Dumper>(*runtime_);
    discarded_->OnReport = [this](uint64_t n) {
      if (parent != nullptr) {
        parent->Log(logger::Level::Warn, "reader is too slow, discarding %d %s", n, n == 1 ? "frame" : "frames");
      }
    };
    discarded_->Start();
  }
  // After the stop, as a stopped counter would, it reports nothing more.
  if (discarded_) discarded_->Increase();
}

uint64_t ReaderState::Discarded() const {
  std::lock_guard lock(discarded_mutex_);
  return discarded_ ? discarded_->Get() : 0;
}

void ReaderState::StopCounter() {
  counterdumper::Dumper* d = nullptr;
  {
    std::lock_guard lock(discarded_mutex_);
    discarded_stopped_ = true;
    d = discarded_.get();
  }
  if (d != nullptr) d->Stop();
}

common::Task<void> ReaderState::AsyncStopCounter() {
  counterdumper::Dumper* d = nullptr;
  {
    std::lock_guard lock(discarded_mutex_);
    discarded_stopped_ = true;
    d = discarded_.get();
  }
  if (d != nullptr) co_await d->AsyncStop();
}

void ReaderState::Wake(void* self) {
  auto* r = static_cast<ReaderState*>(self);
  if (common::WakeBatch::Open()) {
    common::WakeBatch::Woken(readerWakes).push_back(r);
    return;
  }
  // Outside the pushes of a unit (the queue's Close): a post of its own.
  common::asio::post(r->runtime_->Context(), [r = r->shared_from_this()] { r->Drain(); });
}

void ReaderState::Drain() {
  Delivery d;
  while (true) {
    while (buffer_->TryPull(d)) {
      if (d.callback == nullptr) {
        // A flush mark: what was queued before it has run. Marks are taken
        // in the order they were numbered, so the count is the last one's.
        flushes_.Update([this] { ++marks_taken_; });
        continue;
      }
      // Counted before the callback runs, as the bytes are then on their way.
      if (!skip_outbound_bytes) outbound_bytes_->fetch_add(d.size, std::memory_order_relaxed);
      auto st = (*d.callback)(*d.unit, *d.info);
      d.unit.Reset();
      if (!st) {
        Finish(std::move(st.error()));
        return;
      }
    }
    if (buffer_->Closed()) {
      Finish(common::Error(common::ErrTerminated));
      return;
    }
    // After a successful Arm another thread may drain at once: nothing of
    // this one may be touched any more.
    if (buffer_->Arm(common::Waker{&Wake, this})) return;
  }
}

void ReaderState::Finish(common::Error err) {
  // The owner may destroy the reader as soon as ended_ is set.
  auto self = shared_from_this();
  err_ = std::move(err);
  ended_.Set();
  // A flush that waits for a mark the reader will never take ends too.
  flushes_.Update([] {});
}

// ---- Wake-ups ----

namespace {

// The readers of one batch, shared by its jobs. The writer posts the first
// job; job i posts jobs 2i+1 and 2i+2 before it starts draining, so that
// the writer pays for one wake-up of a pool thread and the others are woken
// by the pool itself, in a tree of small depth.
struct BatchJob : std::enable_shared_from_this<BatchJob> {
  common::Runtime* runtime = nullptr;
  std::vector<ReaderState*> readers;
  size_t jobs = 1;
  std::atomic<size_t> next{0};

  void Post(size_t index) {
    common::asio::post(runtime->Context(), [self = shared_from_this(), index] { self->Run(index); });
  }

  void Run(size_t index) {
    for (size_t child = 2 * index + 1; child <= 2 * index + 2 && child < jobs; ++child) Post(child);
    for (size_t i = next.fetch_add(1, std::memory_order_relaxed); i < readers.size();
         i = next.fetch_add(1, std::memory_order_relaxed)) {
      readers[i]->Drain();
    }
  }
};

void PostJobs(common::Runtime& runtime, std::vector<ReaderState*> readers, size_t jobs) {
  auto job = std::make_shared<BatchJob>();
  job->runtime = &runtime;
  job->readers = std::move(readers);
  job->jobs = jobs;
  job->Post(0);
}

std::vector<ReaderState*> States(std::span<void* const> woken) {
  std::vector<ReaderState*> out;
  out.reserve(woken.size());
  for (void* p : woken) out.push_back(static_cast<ReaderState*>(p));
  return out;
}

// The readers of one runtime (a process has one; tests may have several):
// `pool` on pool jobs, `here` on this thread (a part of them).
void WakeOnRuntime(common::Runtime& runtime, std::span<void* const> pool, std::span<void* const> here) {
  if (!pool.empty()) {
    // As many jobs as threads (so that as many readers can block in a
    // callback before the others wait), but no more than readers.
    const size_t jobs = std::min<size_t>(std::max(1U, runtime.Threads()), pool.size());
    PostJobs(runtime, States(pool), jobs);
  }
  if (here.empty()) return;
  const size_t parts = (here.size() + inPlaceReaders - 1) / inPlaceReaders;
  const size_t mine = (here.size() + parts - 1) / parts;
  if (parts > 1) PostJobs(runtime, States(here.subspan(mine)), parts - 1);
  for (size_t i = 0; i < mine; ++i) static_cast<ReaderState*>(here[i])->Drain();
}

}  // namespace

void WakeReaders(std::vector<void*>& woken, common::WakeBatch::Mode mode) {
  const bool in_place = mode == common::WakeBatch::Mode::Here;
  auto runtime_of = [](void* p) { return &static_cast<ReaderState*>(p)->GetRuntime(); };
  auto blocks = [](void* p) { return !static_cast<ReaderState*>(p)->never_blocks; };
  // Run by run of readers of one runtime; in each, those that may block
  // first (the order of a batch's drains is free).
  for (auto from = woken.begin(); from != woken.end();) {
    common::Runtime* runtime = runtime_of(*from);
    auto to = std::find_if(from, woken.end(), [&](void* p) { return runtime_of(p) != runtime; });
    auto mid = in_place ? std::partition(from, to, blocks) : to;
    WakeOnRuntime(*runtime, {from, mid}, {mid, to});
    from = to;
  }
}

// ---- Reader ----

Reader::Reader() : state_(std::make_shared<ReaderState>()) {}

Reader::~Reader() {
  // A reader that was added is removed before it goes.
  assert(!state_->Started() || state_->Ended().IsSet());
}

void Reader::OnData(const std::shared_ptr<rivelka::description::Media>& media,
                    const std::shared_ptr<rivelka::format::Format>& format, OnDataFunc callback) {
  assert(!state_->Started());
  for (auto& r : state_->registrations) {
    if (r.media == media && r.format == format) {
      r.callback = std::move(callback);
      return;
    }
  }
  state_->registrations.push_back({media, format, std::move(callback)});
}

std::vector<std::shared_ptr<rivelka::format::Format>> Reader::Formats() const {
  std::vector<std::shared_ptr<rivelka::format::Format>> out;
  out.reserve(state_->registrations.size());
  for (const auto& r : state_->registrations) out.push_back(r.format);
  return out;
}

uint64_t Reader::OutboundFramesDiscarded() const { return state_->Discarded(); }

common::Task<common::Error> Reader::Error() {
  auto state = state_;
  co_await state->Ended().Wait();
  co_return state->Err();
}

common::Error Reader::ErrorBlocking() {
  state_->Ended().WaitBlocking();
  return state_->Err();
}

bool Reader::Ended() const noexcept { return state_->Ended().IsSet(); }

bool Reader::Removing() const { return state_->QueueClosed(); }

}  // namespace velm::stream
