/*
 * Tests the reorderer through its public calls, mostly by comparing the group ids returned by each
 * push with a worked-out list. A table of push sequences covers gaps, late groups and the subgroup
 * limit, and separate tests cover replacement, the byte limit shared by two tracks, concurrent
 * delivery and a failing callback. The helpers build small subgroups and expected id lists. After
 * most scenarios the orchestrator's byte count is checked too, which shows whether stored and
 * released sizes balance.
 */
#include "internal/protocols/moq/reorderer/reorderer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "internal/stream/test_support.hpp"

namespace velm::protocols::moq::reorderer {
namespace {

using stream::testing::LogCapture;

// The default payload is one byte, so in the table test the pending bytes equal the number of
// pending subgroups.
subgroup::SubGroup Group(uint64_t id, common::SharedBytes payload = common::SharedBytes(common::Bytes{0x01})) {
  subgroup::SubGroup sg;
  sg.Header.GroupID = id;
  subgroup::Object o;
  o.Payload = std::move(payload);
  sg.Objects.push_back(std::move(o));
  return sg;
}

std::vector<uint64_t> Ids(const std::vector<subgroup::SubGroup>& sgs) {
  std::vector<uint64_t> ids;
  for (const auto& sg : sgs) ids.push_back(sg.Header.GroupID);
  return ids;
}

// Both ends are included: Range(2, 52) holds 51 ids.
std::vector<uint64_t> Range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> v;
  for (uint64_t i = from; i <= to; ++i) v.push_back(i);
  return v;
}

struct Step {
  uint64_t group;
  std::vector<uint64_t> ready;
  // Rows that expect no warning leave this out, and the test then checks that the push logged
  // nothing.
  const char* warning = "";  // logged by this push, or ""
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

// Joins literal steps with a generated run such as Held(2, 51), which cannot be spliced into a
// braced list.
std::vector<Step> Steps(std::initializer_list<Step> first, const std::vector<Step>& more = {},
                        std::initializer_list<Step> last = {}) {
  std::vector<Step> s(first);
  s.insert(s.end(), more.begin(), more.end());
  s.insert(s.end(), last);
  return s;
}

// Groups `from` to `to` pushed while held back.
std::vector<Step> Held(uint64_t from, uint64_t to) {
  std::vector<Step> s;
  for (uint64_t g = from; g <= to; ++g) s.push_back({g, {}});
  return s;
}

std::vector<uint64_t> Join(std::vector<uint64_t> a, const std::vector<uint64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Reorderer, Cases) {
  // The limit rows rest on the default of 50. After group 0, groups 2 to 51 are exactly 50 held
  // subgroups; 52 is the 51st and forces the flush, after which 1 is late and 53 continues the
  // run. In the next limit row 60 takes one of the 50 places and stays held, since the flush ends
  // at 52. In the last row 53 and 54 follow 52 directly and leave with it.
  const Case cases[] = {
      {"in order, then a gap filled", {{7, {7}}, {8, {8}}, {10, {}}, {9, {9, 10}}}},
      {"late and repeated groups",
       {{7, {7}}, {8, {8}}, {5, {}, "skipping out-of-order subgroup"}, {8, {}, "skipping out-of-order subgroup"}}},
      {"first group taken whatever it is", {{1000, {1000}}, {1001, {1001}}}},
      {"subgroup limit", Steps({{0, {0}}}, Held(2, 51),
                               {{52, Range(2, 52), "too many reordered subgroups, flushing"},
                                {1, {}, "skipping out-of-order subgroup"},
                                {53, {53}}})},
      {"two gaps filled one by one", {{0, {0}}, {3, {}}, {5, {}}, {4, {}}, {1, {1}}, {2, {2, 3, 4, 5}}}},
      {"a flush stops at the pushed group",
       Steps({{0, {0}}, {60, {}}}, Held(2, 50),
             {{52, Join(Range(2, 50), {52}), "too many reordered subgroups, flushing"}, {53, {53}}})},
      {"a flush takes what follows without a gap",
       Steps({{0, {0}}, {53, {}}, {54, {}}}, Held(2, 49),
             {{52, Join(Range(2, 49), {52, 53, 54}), "too many reordered subgroups, flushing"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Orchestrator o;
    o.Parent = &log;
    o.Initialize();
    Reorderer r;
    r.Parent = &o;
    r.Initialize();
    for (const auto& s : c.steps) {
      SCOPED_TRACE(s.group);
      // Taken before the push, so that a warning is matched to the step that logged it.
      const size_t before = log.Lines().size();
      EXPECT_EQ(Ids(r.Push(Group(s.group))), s.ready);
      const auto lines = log.Lines();
      if (*s.warning == '\0') {
        EXPECT_EQ(lines.size(), before);
      } else {
        // An assertion that ends the test, because back() needs at least one line.
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_EQ(lines.back(), std::string("WAR ") + s.warning);
      }
    }
    // Bytes held back are exactly those of the pending subgroups.
    EXPECT_EQ(o.PendingBytes(), static_cast<int64_t>(r.Pending()));
  }
}

// Two subgroups of one pending group: the second replaces the first, and
// only its bytes are counted.
TEST(Reorderer, ReplacedPending) {
  Orchestrator o;
  o.Initialize();
  Reorderer r;
  r.Parent = &o;
  r.Initialize();
  EXPECT_EQ(Ids(r.Push(Group(0))), std::vector<uint64_t>{0});
  EXPECT_TRUE(r.Push(Group(2, common::SharedBytes(common::Bytes(100)))).empty());
  EXPECT_EQ(o.PendingBytes(), 100);
  EXPECT_TRUE(r.Push(Group(2, common::SharedBytes(common::Bytes(30)))).empty());
  EXPECT_EQ(o.PendingBytes(), 30);
  // Group 1 closes the gap: it is flushed first, and group 2 then follows without a gap. The size
  // of 30 below shows that the replacement was kept.
  const auto ready = r.Push(Group(1));
  EXPECT_EQ(Ids(ready), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(ready[1].Objects[0].Payload.size(), 30u);
  EXPECT_EQ(o.PendingBytes(), 0);
}

// Past the default 100 MiB across tracks, the track whose push crossed it
// flushes up to its own group; the other track keeps what it holds.
TEST(Reorderer, ByteLimitAcrossTracks) {
  LogCapture log;
  Orchestrator o;
  o.Parent = &log;
  o.Initialize();
  Reorderer a, b;
  a.Parent = b.Parent = &o;
  a.Initialize();
  b.Initialize();
  // One buffer of 40 MiB shared by every payload: the accounting counts
  // each subgroup's length, not the memory.
  const common::SharedBytes big(common::Bytes(40 << 20));
  // A one-byte payload for the gap fillers, so that they stay well within the byte limit and the
  // flushes below come from filled gaps alone.
  const common::SharedBytes one = big.Slice(0, 1);
  ASSERT_EQ(Ids(a.Push(Group(0))), std::vector<uint64_t>{0});
  ASSERT_EQ(Ids(b.Push(Group(0))), std::vector<uint64_t>{0});
  EXPECT_TRUE(a.Push(Group(2, big)).empty());
  EXPECT_TRUE(a.Push(Group(4, big)).empty());
  EXPECT_TRUE(b.Push(Group(5, big.Slice(0, 20 << 20))).empty());
  EXPECT_EQ(o.PendingBytes(), 100 << 20);  // exactly the limit: still held
  EXPECT_TRUE(log.Lines().empty());

  // This push brings the total to 140 MiB. Track b releases its own 20 and 40 MiB, which leaves
  // the 80 MiB of track a, whose groups 2 and 4 are untouched.
  EXPECT_EQ(Ids(b.Push(Group(7, big))), (std::vector<uint64_t>{5, 7}));
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"WAR too many reordered bytes, flushing"});
  EXPECT_EQ(a.Pending(), 2u);
  EXPECT_EQ(o.PendingBytes(), 80 << 20);

  // Group 1 releases 2 but not 4, as 3 is still missing; pushing 3 then releases 4 and brings the
  // count back to zero.
  EXPECT_EQ(Ids(a.Push(Group(1, one))), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(Ids(a.Push(Group(3, one))), (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(o.PendingBytes(), 0);
}

// Eight tasks push 10,000 groups of one track, shuffled in small windows,
// with 1% lost (none in the last hundred, so that every gap is filled or
// given up): the deliveries see strictly increasing groups, and nothing
// stays held back.
TEST(Reorderer, ConcurrentPushesDeliverInOrder) {
  constexpr uint64_t kGroups = 10000;
  constexpr int kTasks = 8;
  // Parent stays null, so the warnings that gaps and late groups cause here are silently discarded
  // by Warn.
  Orchestrator o;
  o.Initialize();
  Reorderer r;
  r.Parent = &o;
  r.Initialize();

  std::mt19937_64 rng(105);
  std::vector<uint64_t> order;
  for (uint64_t g = 0; g < kGroups; ++g) {
    // The fixed seed makes the set of lost groups the same in each run. Group 0 is kept as the
    // start of the track.
    if (g > 0 && g < kGroups - 100 && rng() % 100 == 0) continue;
    order.push_back(g);
  }
  // Shuffling inside windows of 16 moves a group by at most 15 places, well below the 50 subgroups
  // that may be held. The min shortens the last window to what is left.
  for (size_t i = 0; i < order.size(); i += 16) {
    std::shuffle(order.begin() + static_cast<ptrdiff_t>(i),
                 order.begin() + static_cast<ptrdiff_t>(std::min(i + 16, order.size())), rng);
  }
  // Group 0 first, so that the track starts there.
  std::iter_swap(order.begin(), std::find(order.begin(), order.end(), uint64_t{0}));

  // Starts at 1 because order[0] is pushed before the threads exist. Otherwise whichever thread
  // came first would set the start of the track, and lower groups would be dropped.
  std::atomic<size_t> next = 1;
  std::mutex seen_mu;
  std::vector<uint64_t> seen;
  std::atomic<bool> in_order = true;
  const DeliverFunc deliver = [&](const subgroup::SubGroup& sg) -> common::Status {
    std::lock_guard lock(seen_mu);
    // Equality counts as a failure too, so a group delivered twice is caught.
    if (!seen.empty() && sg.Header.GroupID <= seen.back()) in_order = false;
    seen.push_back(sg.Header.GroupID);
    return common::Ok();
  };
  ASSERT_TRUE(r.PushAndDeliver(Group(order[0]), deliver));
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&] {
      // The atomic increment gives each index to one thread; a thread stops when its index is past
      // the end.
      for (size_t i = next++; i < order.size(); i = next++) {
        if (!r.PushAndDeliver(Group(order[i]), deliver)) in_order = false;
      }
    });
  }
  for (auto& t : tasks) t.join();

  EXPECT_TRUE(in_order);
  // Holds for any scheduling: a lost group has at least the last 100 groups behind it, twice the
  // limit of 50, so its gap is given up, and the final hundred have no losses to wait for.
  EXPECT_EQ(r.Pending(), 0u);
  EXPECT_EQ(o.PendingBytes(), 0);
  std::lock_guard lock(seen_mu);
  EXPECT_EQ(seen.back(), kGroups - 1);
  // A loose bound, since a thread that falls behind can push its group after the gap was given up,
  // and that group is dropped. How many are lost this way depends on scheduling.
  EXPECT_GT(seen.size(), order.size() / 2);
}

// A delivery error stops the delivery and is returned.
TEST(Reorderer, DeliveryError) {
  Orchestrator o;
  o.Initialize();
  Reorderer r;
  r.Parent = &o;
  r.Initialize();
  std::vector<uint64_t> seen;
  const DeliverFunc deliver = [&](const subgroup::SubGroup& sg) -> common::Status {
    // Recorded before the failure is returned, so group 2 appears in the expected list.
    seen.push_back(sg.Header.GroupID);
    if (sg.Header.GroupID == 2) return common::Fail("write failed");
    return common::Ok();
  };
  ASSERT_TRUE(r.PushAndDeliver(Group(0), deliver));
  // Groups 2 and 3 are held behind the missing 1: success here means that no callback failed, not
  // that the group was delivered.
  ASSERT_TRUE(r.PushAndDeliver(Group(2), deliver));
  ASSERT_TRUE(r.PushAndDeliver(Group(3), deliver));
  // Releases 1, 2 and 3 together. Group 1 is delivered, 2 fails and ends the loop, and 3 does not
  // reach the callback.
  auto st = r.PushAndDeliver(Group(1), deliver);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "write failed");
  EXPECT_EQ(seen, (std::vector<uint64_t>{0, 1, 2}));
}

}  // namespace
}  // namespace velm::protocols::moq::reorderer
