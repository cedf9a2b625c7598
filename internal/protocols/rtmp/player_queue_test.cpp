#include "internal/protocols/rtmp/player_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "common/runtime.hpp"
#include "common/sync.hpp"
#include "common/test_util.hpp"
#include "internal/protocols/rtmp/handing_conn_test_util.hpp"
#include "rtmplib/rawmessage/writer.hpp"

namespace velm::protocols::rtmp {
namespace {

using namespace std::chrono_literals;

using testing::HandingConn;

// What left in each send: "A<n>" for the audio frame numbered n, "V<n>" for a
// video one.
std::string Numbered(const marvoth::rawmessage::Prepared& p) {
  return (p.Raw.Type == 8 ? "A" : "V") + std::to_string(p.Raw.Body.View()[0]);
}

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
  HandingConn conn(HandingConn::Socket::TakesAll, Numbered);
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

// At the end of the connection what is held leaves at once, without
// waiting for its bound, and then the owner may close the socket; frames
// after that are passed over.
TEST(PlayerQueue, FinishSendsWhatIsHeld) {
  common::ManualClock clock;
  HandingConn conn(HandingConn::Socket::TakesAll, Numbered);
  common::Runtime rt(2);
  const auto strand = rt.MakeStrand();
  auto q = std::make_shared<PlayerQueue>(strand, clock);
  q->writer = std::make_shared<marvoth::Writer>();
  q->writer->Conn = &conn;
  q->set_deadline = [](std::chrono::steady_clock::time_point) {};
  q->has_video = true;
  q->has_audio = true;
  q->video_hold = 120ms;
  boost::asio::post(strand, boost::asio::use_future([&] { q->Start(); })).get();

  // The first two video frames of a write, and audio between them: held.
  ASSERT_TRUE(q->Send(Frame(true, 0), true));
  ASSERT_TRUE(q->Send(Frame(false, 1), false));
  ASSERT_TRUE(q->Send(Frame(true, 2), true));
  EXPECT_TRUE(conn.Groups().empty());

  common::Signal finished;
  boost::asio::post(strand, [&] { q->Finish([&] { finished.Set(); }); });
  finished.WaitBlocking();
  EXPECT_EQ(conn.Groups(), (std::vector<std::string>{"V0A1V2"}));
  auto admitted = q->Admit(true, true);
  ASSERT_TRUE(admitted);
  EXPECT_FALSE(*admitted);

  boost::asio::post(strand, boost::asio::use_future([&] { q->Stop(); })).get();
  PlayerQueue::LetGo(std::move(q));
}

}  // namespace
}  // namespace velm::protocols::rtmp
