// The cheapest consumer of a RingBuffer: a plain function called for every
// item, on the consumer's strand, without a coroutine.
//
//   RingBufferDrainer<UnitPtr> drainer(*queue, strand,
//       [&](UnitPtr& u) { Deliver(u); }, [&] { Ended(); });
//   drainer.Start();
//   ...
//   queue->Close();   // on_closed runs once on the strand, after the last item
//
// A wake-up is one post to the strand, whose memory the drainer owns (a
// sleeping consumer has at most one wake-up in flight), so a publisher that
// wakes many readers in a row allocates nothing. The drainer must outlive the
// call of on_closed.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/recycling_allocator.hpp>

#include "common/asio.hpp"
#include "common/ring_buffer.hpp"

namespace common {

template <typename T>
class RingBufferDrainer {
 public:
  RingBufferDrainer(RingBuffer<T>& buffer, Strand strand, std::function<void(T&)> on_item,
                    std::function<void()> on_closed)
      : buffer_(buffer), strand_(std::move(strand)), on_item_(std::move(on_item)), on_closed_(std::move(on_closed)) {}
  RingBufferDrainer(const RingBufferDrainer&) = delete;
  RingBufferDrainer& operator=(const RingBufferDrainer&) = delete;

  void Start() { Post(); }

 private:
  // Memory for the one post in flight.
  template <typename U>
  struct Allocator {
    using value_type = U;
    RingBufferDrainer* owner;
    explicit Allocator(RingBufferDrainer* o) noexcept : owner(o) {}
    template <typename V>
    Allocator(const Allocator<V>& other) noexcept : owner(other.owner) {}  // NOLINT
    U* allocate(size_t n) {
      if (!owner->memory_in_use_ && sizeof(U) * n <= sizeof(owner->memory_)) {
        owner->memory_in_use_ = true;
        return reinterpret_cast<U*>(owner->memory_);
      }
      return asio::recycling_allocator<U>().allocate(n);
    }
    void deallocate(U* p, size_t n) noexcept {
      if (reinterpret_cast<unsigned char*>(p) == owner->memory_) {
        owner->memory_in_use_ = false;
        return;
      }
      asio::recycling_allocator<U>().deallocate(p, n);
    }
    template <typename V>
    bool operator==(const Allocator<V>& other) const noexcept {
      return owner == other.owner;
    }
  };

  static void Wake(void* self) { static_cast<RingBufferDrainer*>(self)->Post(); }

  void Post() {
    asio::post(strand_, asio::bind_allocator(Allocator<void>(this), [this] { Drain(); }));
  }

  // On the strand: deliver what is queued, then sleep until the next push.
  void Drain() {
    T item;
    while (true) {
      while (buffer_.TryPull(item)) on_item_(item);
      if (buffer_.Closed()) {
        on_closed_();
        return;
      }
      if (buffer_.Arm(Waker{&Wake, this})) return;
    }
  }

  RingBuffer<T>& buffer_;
  Strand strand_;
  std::function<void(T&)> on_item_;
  std::function<void()> on_closed_;
  alignas(std::max_align_t) unsigned char memory_[128];
  bool memory_in_use_ = false;
};

}  // namespace common
