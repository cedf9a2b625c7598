// A player's peer for the tests of the RTMP write path (included by
// *_test.cpp files only).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/io.hpp"
#include "common/sync.hpp"
#include "rtmplib/conn.hpp"

namespace velm::protocols::rtmp::testing {

// A peer whose socket takes what is queued at once, or never, or two times
// out of four, or fails; it keeps the frames in the order they left and
// how.
class HandingConn final : public marvoth::Conn {
 public:
  enum class Socket { TakesAll, TakesNothing, Alternates, Fails };
  // How a frame is written down in a send's group. By default an AAC frame
  // (0xAF 0x01, then the frame) is "A" and its first byte as a digit ("A0"),
  // anything else is "V".
  using Describe = std::function<std::string(const marvoth::rawmessage::Prepared&)>;

  explicit HandingConn(Socket s, Describe describe = DescribeAACOrVideo) : socket(s), describe_(std::move(describe)) {}

  [[nodiscard]] uint64_t BytesReceived() const override { return 0; }
  [[nodiscard]] uint64_t BytesSent() const override { return 0; }
  common::Task<common::Result<marvoth::message::Message>> Read() override {
    co_await closed.Wait();
    co_return common::Fail(common::ErrEOF);
  }
  common::Task<common::Status> Write(marvoth::message::Message) override { co_return common::Ok(); }
  using marvoth::Conn::Queue;
  common::Status Queue(std::shared_ptr<const marvoth::rawmessage::Prepared> p) override {
    std::lock_guard lock(mutex);
    queued.push_back(std::move(p));
    return common::Ok();
  }
  common::Result<bool> TryFlush() override {
    std::lock_guard lock(mutex);
    ++tries;
    switch (socket) {
      case Socket::TakesAll: break;
      case Socket::TakesNothing: return false;
      case Socket::Alternates:
        if (tries % 4 >= 2) return false;
        break;
      case Socket::Fails: return common::Fail("connection reset by peer");
    }
    Take(false);
    return true;
  }
  common::Task<common::Status> Flush() override {
    {
      std::lock_guard lock(mutex);
      ++flushes;
      Take(true);
    }
    co_return common::Ok();
  }

  // The third byte of each frame sent (an AAC frame's first byte), and
  // whether it waited for Flush.
  std::vector<std::pair<uint8_t, bool>> Sent() {
    std::lock_guard lock(mutex);
    return sent;
  }
  void WaitSent(size_t n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return sent.size() >= n; });
  }
  std::vector<std::string> Groups() {
    std::lock_guard lock(mutex);
    return groups;
  }
  void WaitGroups(size_t n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return groups.size() >= n; });
  }

  static std::string DescribeAACOrVideo(const marvoth::rawmessage::Prepared& p) {
    const auto body = p.Raw.Joined();
    if (body.empty() || body[0] != 0xAF) return "V";
    return {'A', static_cast<char>('0' + (body.size() > 2 ? body[2] : 0))};
  }

  const Socket socket;
  common::Signal closed;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::shared_ptr<const marvoth::rawmessage::Prepared>> queued;
  std::vector<std::pair<uint8_t, bool>> sent;
  int tries = 0;
  int flushes = 0;

 private:
  void Take(bool later) {
    std::string group;
    for (const auto& p : queued) {
      const auto body = p->Raw.Joined();
      sent.emplace_back(body.size() > 2 ? body[2] : 0, later);
      group += describe_(*p);
    }
    if (!group.empty()) groups.push_back(group);
    queued.clear();
    changed.notify_all();
  }

  const Describe describe_;

 public:
  // What left in each send, each frame as Describe names it.
  std::vector<std::string> groups;
};

}  // namespace velm::protocols::rtmp::testing
