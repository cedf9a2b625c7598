#include "internal/protocols/rtmp/player_queue.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "common/runtime.hpp"
#include "common/sync.hpp"
#include "common/test_util.hpp"
#include "rtmplib/rawmessage/writer.hpp"

namespace velm::protocols::rtmp {
namespace {

using namespace std::chrono_literals;

// A peer whose socket takes at once whatever is queued, and keeps what left
// in each send: "A<n>" for the audio frame numbered n, "V<n>" for a video one.
class TakingConn final : public marvoth::Conn {
 public:
  [[nodiscard]] uint64_t BytesReceived() const override { return 0; }
  [[nodiscard]] uint64_t BytesSent() const override { return 0; }
  common::Task<common::Result<marvoth::message::Message>> Read() override {
    co_await closed.Wait();
    co_return common::Fail(common::ErrEOF);
  }
  common::Task<common::Status> Write(marvoth::message::Message) override { co_return common::Ok(); }
  using marvoth::Conn::Queue;
  common::Status Queue(std::shared_ptr<const marvoth::rawmessage::Prepared> p) override {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(p));
    return common::Ok();
  }
  common::Result<bool> TryFlush() override {
    std::lock_guard lock(mutex_);
    std::string group;
    for (const auto& p : queued_) {
      group += p->Raw.Type == 8 ? 'A' : 'V';
      group += std::to_string(p->Raw.Body.View()[0]);
    }
    queued_.clear();
    if (!group.empty()) {
      groups_.push_back(group);
      changed_.notify_all();
    }
    return true;
  }
  common::Task<common::Status> Flush() override { co_return common::Ok(); }

  std::vector<std::string> Groups() {
    std::lock_guard lock(mutex_);
    return groups_;
  }
  void WaitGroups(size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return groups_.size() >= n; });
  }

  common::Signal closed;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<const marvoth::rawmessage::Prepared>> queued_;
  std::vector<std::string> groups_;
};

PlayerQueue::PreparedRef Frame(bool video, uint8_t n) {
  marvoth::rawmessage::Message m;
  m.ChunkStreamID = video ? 6 : 4;
  m.Type = video ? 9 : 8;
  m.MessageStreamID = 0x01000000;
  m.Body = common::SharedBytes(common::Bytes{n});
  return marvoth::rawmessage::Prepare(std::move(m), 4096);
}

// Held audio leaves with the next video frame, or alone once it has waited
// its bound less a tick on the queue's clock: the watch ticks every holdTick
// of that clock, and no tick before the bound sends anything.
TEST(PlayerQueue, HeldAudioLeavesAtTheBoundOfTheQueueClock) {
  // The runtime goes first, with whatever it still holds.
  common::ManualClock clock;
  TakingConn conn;
  common::Runtime rt(2);
  const auto strand = rt.MakeStrand();
  std::weak_ptr<PlayerQueue> gone;
  {
    auto q = std::make_shared<PlayerQueue>(strand, clock);
    q->writer = std::make_shared<marvoth::Writer>();
    q->writer->Conn = &conn;
    q->set_deadline = [](std::chrono::steady_clock::time_point) {};
    q->has_video = true;
    q->has_audio = true;
    q->hold = 40ms;
    boost::asio::post(strand, boost::asio::use_future([&] { q->Start(); })).get();

    ASSERT_TRUE(q->Send(Frame(true, 0), true));
    conn.WaitGroups(1);
    // Audio waits for the next video frame, which takes it along.
    ASSERT_TRUE(q->Send(Frame(false, 1), false));
    ASSERT_TRUE(q->Send(Frame(true, 2), true));
    conn.WaitGroups(2);

    // No video frame comes: the audio leaves alone at 30 ms (the bound, a
    // tick early), not before.
    ASSERT_TRUE(q->Send(Frame(false, 3), false));
    for (int ms = 10; ms < 30; ms += 10) {
      clock.AwaitArmed(1);
      EXPECT_EQ(clock.Advance(10ms), 1u) << ms;
    }
    // The tick at 20 ms has run once the watch waits again.
    clock.AwaitArmed(1);
    EXPECT_EQ(conn.Groups().size(), 2u);
    EXPECT_EQ(clock.Advance(10ms), 1u);
    conn.WaitGroups(3);
    EXPECT_EQ(conn.Groups(), (std::vector<std::string>{"V0", "A1V2", "A3"}));

    boost::asio::post(strand, boost::asio::use_future([&] { q->Stop(); })).get();
    gone = q;
    PlayerQueue::LetGo(std::move(q));
  }
  // The watch's next tick finds no player and ends its chain of waits,
  // which held it; the player lets it go when it goes.
  clock.AwaitArmed(1);
  EXPECT_EQ(clock.Advance(10ms), 1u);
  EXPECT_TRUE(common::testing::Eventually([&] { return gone.expired(); }));
}

}  // namespace
}  // namespace velm::protocols::rtmp
