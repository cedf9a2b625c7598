// The hand-over between a muxer that writes from a thread of its own and
// the request task that sends its output: a bounded queue of chunks. The
// muxer's thread waits while the queue is full and its writes fail once the
// client has gone; the task takes chunks until the muxer has finished.
//
//   auto bridge = std::make_shared<GetBridge>();
//   std::thread muxing([bridge] { (void)WriteMP4ClipLen(*bridge, ...); bridge->Finish(); });
//   while (auto chunk = co_await bridge->Next()) if (!co_await w.Write(*chunk)) bridge->ClientGone();
//   muxing.join();
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "common/io.hpp"
#include "common/sync.hpp"

namespace velm::playback {

inline constexpr size_t kGetQueueChunks = 16;
// The muxer's small writes gather into chunks of this size.
inline constexpr size_t kGetChunkBytes = 256 << 10;

class GetBridge final : public common::Writer {
 public:
  GetBridge() : chunks_(kGetQueueChunks) {}

  // Muxer side. Small writes (a box, a sample) gather into one chunk: one
  // hand-over between the threads per kGetChunkBytes, not per write.
  common::Status Write(common::ByteView data) override {
    if (data.empty()) return common::Ok();
    pending_.append(reinterpret_cast<const char*>(data.data()), data.size());
    if (pending_.size() < kGetChunkBytes) return common::Ok();
    return push();
  }
  // Muxer side, once it has returned: what is gathered goes, then the end.
  void Finish() {
    if (!pending_.empty()) (void)push();
    chunks_.Close();
  }

  // Task side.
  common::Task<std::optional<std::string>> Next() {
    auto c = co_await chunks_.Receive();
    {
      std::lock_guard lock(mu_);
      ++taken_;
    }
    cv_.notify_all();
    co_return c;
  }
  void ClientGone() {
    {
      std::lock_guard lock(mu_);
      gone_ = true;
    }
    cv_.notify_all();
  }

 private:
  // Hands the gathered bytes over, waiting while the queue is full; fails
  // once the client has gone.
  common::Status push() {
    std::string chunk = std::move(pending_);
    pending_.clear();
    while (true) {
      uint64_t seen = 0;
      {
        std::lock_guard lock(mu_);
        if (gone_) return common::Fail("client has gone");
        seen = taken_;
      }
      if (chunks_.TrySend(chunk)) return common::Ok();
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return gone_ || taken_ != seen; });
    }
  }

  common::Channel<std::string> chunks_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t taken_ = 0;
  bool gone_ = false;
  std::string pending_;  // the muxer thread's only
};

}  // namespace velm::playback
