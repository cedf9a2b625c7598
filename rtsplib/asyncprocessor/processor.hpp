// The write queue of a session, a client or a multicast writer.
//
// Producers (the stream fan-out, the RTCP sender) wrap each outgoing write as
// a job and `Push` it without ever blocking: a full queue refuses the job,
// and the producer counts the packet as lost for this reader only. One task
// of the processor runs the jobs in push order; the first job that fails
// ends the queue, and its error goes to `OnError` once.
//
// The processor knows nothing of sockets. Jobs should not block: they gather
// what is to be sent (a connection appends the bytes of each packet to its
// pending buffers), and `OnFlush`, when set, runs after every run of jobs
// taken in one go, so that a connection writes everything queued with one
// scatter-gather write instead of one system call per packet. A job that
// does block still works; it only holds up the queue behind it.
//
//   asyncprocessor::Processor<> p;
//   p.BufferSize = 256;                       // a power of two
//   p.OnError = [this](common::Error e) { writer_errors_.TrySend(e); };
//   p.OnFlush = [this]() -> common::Task<common::Status> { co_return co_await FlushPending(); };
//   if (auto ok = p.Initialize(runtime); !ok) ...
//   p.Start();                                 // jobs pushed before run now
//   if (!p.Push([this, pkt] { return Gather(pkt); })) return liberrors::ErrClientWriteQueueFull{};
//   ...
//   p.Close();                                 // or co_await p.AsyncClose()
//
// A processor is used once: Initialize, optionally Start, Close, discard.
// `Close` drops the queued jobs, lets a running job or flush end (a flush
// waiting on a socket is cancelled like any wait of a closed actor) and
// returns once the task has ended; without `Start` it returns at once. A job
// pushed after `Close` is accepted and never run. Close before destroying.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "common/actor.hpp"
#include "common/error.hpp"
#include "common/ring_buffer.hpp"
#include "common/ring_buffer_async.hpp"
#include "common/runtime.hpp"

namespace rivelka::asyncprocessor {

// Job: a callable without arguments returning common::Status, default
// constructible (a function object; std::function by default).
template <typename Job = std::function<common::Status()>>
class Processor {
 public:
  // Capacity of the queue in jobs; a power of two. Set before Initialize.
  int BufferSize = 0;
  // The most jobs taken in one go before OnFlush; 0 for BufferSize. A
  // smaller run keeps what the flush gathers small.
  int MaxRun = 0;
  // Jobs kept in the lock-free part of the queue (a power of two; 0: the
  // ring buffer's default); the rest of BufferSize spills over under a lock.
  int RingSlots = 0;
  // Called once, from the processor's task, with the error of the first
  // failing job or flush, unless the processor is being closed by then.
  // Must not block.
  std::function<void(common::Error)> OnError;
  // Optional: runs after each run of jobs taken in one go (at most MaxRun
  // jobs); its error ends the queue as a job's does.
  std::function<common::Task<common::Status>()> OnFlush;

  Processor() = default;
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  // Creates the queue and the task's strand; starts nothing. Fails with
  // "size must be a power of two".
  [[nodiscard]] common::Status Initialize(common::Runtime& runtime) {
    auto buffer = common::RingBuffer<Job>::New(
        BufferSize < 0 ? 0 : static_cast<uint64_t>(BufferSize),
        RingSlots > 0 ? static_cast<uint64_t>(RingSlots) : common::RingBuffer<Job>::kRingSlots);
    if (!buffer) return common::Fail(buffer.error());
    buffer_ = std::move(*buffer);
    actor_.emplace(runtime);
    return common::Ok();
  }

  // Starts the task; the jobs pushed so far run first.
  void Start() {
    actor_->Spawn([this]() -> common::Task<void> { co_await Run(); });
  }

  // Never blocks. False when the queue is full: the job is dropped.
  bool Push(Job job) { return buffer_->Push(std::move(job)); }

  // Blocking form, for threads outside the runtime's pool.
  void Close() {
    if (!actor_) return;
    actor_->Cancel();
    buffer_->Close();
    actor_->Close();
  }

  // Any thread: whether Close has begun (no queued job runs from then on).
  [[nodiscard]] bool Closing() const { return buffer_ && buffer_->Closed(); }

  // For tasks.
  common::Task<void> AsyncClose() {
    if (!actor_) co_return;
    actor_->Cancel();
    buffer_->Close();
    co_await actor_->AsyncClose();
  }

 private:
  common::Task<void> Run() {
    const uint64_t batch = MaxRun > 0 ? static_cast<uint64_t>(MaxRun) : buffer_->Size();
    Job job;
    while (true) {
      uint64_t n = 0;
      while (n < batch && buffer_->TryPull(job)) {
        auto ok = job();
        job = Job();  // release what the job holds before waiting
        if (!ok) {
          Report(ok.error());
          co_return;
        }
        ++n;
      }
      if (n > 0 && OnFlush) {
        auto ok = co_await OnFlush();
        if (!ok) {
          Report(ok.error());
          co_return;
        }
      }
      if (n == batch) continue;
      if (buffer_->Closed()) co_return;
      co_await common::AsyncWaitReadable(*buffer_);
    }
  }

  void Report(const common::Error& e) {
    if (!actor_->Cancelled() && OnError) OnError(e);
  }

  std::unique_ptr<common::RingBuffer<Job>> buffer_;
  std::optional<common::Actor> actor_;
};

}  // namespace rivelka::asyncprocessor
