#include "internal/protocols/rtmp/shared_frames.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace velm::protocols::rtmp {
namespace {

using std::chrono::milliseconds;
using Ref = SharedFrames::PreparedRef;

// A cache of one part, so that every entry shares it, and what `Get`
// built: each call of a build counts, and makes a new message.
struct Frames {
  Frames(size_t per_part, milliseconds keep) : cache(1, per_part, keep) {}

  Ref Get(const SharedFrames::Key& k, const common::SharedBytes& src, SharedFrames::Clock::time_point now) {
    auto p = cache.Get(k, std::span<const common::SharedBytes>(&src, 1), now, [&]() -> common::Result<Ref> {
      ++builds;
      return std::make_shared<const marvoth::rawmessage::Prepared>();
    });
    EXPECT_TRUE(p);
    return p ? *p : nullptr;
  }

  SharedFrames cache;
  int builds = 0;
};

SharedFrames::Key KeyAt(int64_t pts_ms, uint8_t track = 1) {
  return {marvoth::Writer::FrameKind::H264AVCC, track, false, milliseconds(pts_ms), milliseconds(pts_ms)};
}

common::SharedBytes Buffer() { return common::SharedBytes(common::Bytes{1, 2, 3}); }

// A frame is built once while it stays in the cache, and again when its
// key or its buffers differ; entries leave by count and by age (when a new
// one enters), and the message of one that left is released.
TEST(SharedFrames, BuiltOnceWhileKept) {
  const auto t0 = SharedFrames::Clock::time_point() + std::chrono::hours(1);
  struct Case {
    const char* name;
    size_t per_part;
    // Gets in turn, with their time in ms: frames a, b and c; a' has a's
    // key and bytes in other buffers, a2 a's buffers on another track.
    std::vector<std::pair<std::string, int>> gets;
    int builds;
    // Frames whose last message the cache no longer holds at the end.
    std::vector<std::string> released;
  };
  const Case cases[] = {
      {"same frame", 3, {{"a", 0}, {"a", 10}, {"a", 90}}, 1, {}},
      {"other key or buffers", 3, {{"a", 0}, {"a2", 0}, {"a'", 0}, {"a", 0}}, 3, {}},
      {"by count", 2, {{"a", 0}, {"b", 0}, {"c", 0}, {"a", 0}}, 4, {"b"}},
      {"by age: kept within the bound", 3, {{"a", 0}, {"b", 80}, {"a", 90}}, 2, {}},
      {"by age: released when a new one enters", 3, {{"a", 0}, {"b", 40}, {"c", 150}}, 3, {"a", "b"}},
      {"by age: built again", 3, {{"a", 0}, {"c", 150}, {"a", 160}}, 3, {}},
      {"by age: found until a new one enters", 3, {{"a", 0}, {"a", 500}}, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frames f(c.per_part, milliseconds(100));
    const std::map<std::string, std::pair<SharedFrames::Key, common::SharedBytes>> frames = [] {
      const auto a = Buffer();
      return std::map<std::string, std::pair<SharedFrames::Key, common::SharedBytes>>{{"a", {KeyAt(1000), a}},
                                                                                      {"a'", {KeyAt(1000), Buffer()}},
                                                                                      {"a2", {KeyAt(1000, 2), a}},
                                                                                      {"b", {KeyAt(1033), Buffer()}},
                                                                                      {"c", {KeyAt(1066), Buffer()}}};
    }();
    std::map<std::string, Ref> last;
    std::map<std::string, std::weak_ptr<const marvoth::rawmessage::Prepared>> made;
    for (const auto& [name, ms] : c.gets) {
      const int before = f.builds;
      const auto& [key, src] = frames.at(name);
      Ref p = f.Get(key, src, t0 + milliseconds(ms));
      ASSERT_NE(p, nullptr);
      if (f.builds == before) {
        EXPECT_EQ(p, last[name]) << name << " at " << ms;
      } else {
        EXPECT_NE(p, last[name]) << name << " at " << ms;
      }
      last[name] = p;
      made[name] = p;
    }
    EXPECT_EQ(f.builds, c.builds);
    last.clear();
    for (const auto& [name, w] : made) {
      const bool released = std::find(c.released.begin(), c.released.end(), name) != c.released.end();
      EXPECT_EQ(w.expired(), released) << name;
    }
  }
}

// Players on several threads asking for the same frame at once all get the
// one message that was kept.
TEST(SharedFrames, OneMessageForConcurrentPlayers) {
  SharedFrames cache(8, 16, milliseconds(250));
  const auto src = Buffer();
  constexpr int threads = 4;
  for (int round = 0; round < 50; ++round) {
    std::vector<Ref> got(threads);
    std::latch start(threads);
    std::vector<std::thread> ts;
    for (int i = 0; i < threads; ++i) {
      ts.emplace_back([&, i] {
        start.arrive_and_wait();
        auto p =
            cache.Get(KeyAt(round), std::span<const common::SharedBytes>(&src, 1), SharedFrames::Clock::now(),
                      []() -> common::Result<Ref> { return std::make_shared<const marvoth::rawmessage::Prepared>(); });
        if (p) got[i] = *p;
      });
    }
    for (auto& t : ts) t.join();
    for (int i = 0; i < threads; ++i) {
      ASSERT_NE(got[i], nullptr) << round;
      EXPECT_EQ(got[i], got[0]) << round << " " << i;
    }
  }
}

// A failed build is returned and not kept: the next player builds again.
TEST(SharedFrames, FailedBuildNotKept) {
  SharedFrames cache(1, 4, milliseconds(250));
  const auto src = Buffer();
  const auto now = SharedFrames::Clock::now();
  int builds = 0;
  auto fail = [&]() -> common::Result<Ref> {
    ++builds;
    return common::Fail("no message");
  };
  auto ok = [&]() -> common::Result<Ref> {
    ++builds;
    return std::make_shared<const marvoth::rawmessage::Prepared>();
  };
  const std::span<const common::SharedBytes> s(&src, 1);
  EXPECT_FALSE(cache.Get(KeyAt(0), s, now, fail));
  auto p = cache.Get(KeyAt(0), s, now, ok);
  ASSERT_TRUE(p);
  auto q = cache.Get(KeyAt(0), s, now, ok);
  ASSERT_TRUE(q);
  EXPECT_EQ(*p, *q);
  EXPECT_EQ(builds, 2);
}

}  // namespace
}  // namespace velm::protocols::rtmp
