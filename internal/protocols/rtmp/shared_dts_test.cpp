#include "internal/protocols/rtmp/shared_dts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "medialib/bits/bit_writer_test_util.hpp"
#include "medialib/codecs/h264/dts_extractor.hpp"

namespace velm::protocols::rtmp {
namespace {
namespace shared_dts_test {

using pelkora::bits::testing::BitWriter;
using Extractor = pelkora::h264::DTSExtractor;
using Shared = SharedDTS<Extractor>;

// A 320x240 Main-profile SPS, pic_order_cnt_type 0, 8 bits of POC.
common::Bytes SPS() {
  BitWriter b;
  b.U(77, 8).U(0, 8).U(30, 8).UE(0);
  b.UE(0).UE(0).UE(4);
  b.UE(2).Flag(false);
  b.UE(19).UE(14);
  b.Flag(true);
  b.Flag(true).Flag(false).Flag(false);
  return b.NALU(0x67);
}

common::Bytes Slice(bool idr, uint32_t poc) {
  BitWriter b;
  b.UE(0).UE(idr ? 7 : 5).UE(0).U(0, 4);
  if (idr) b.UE(0);
  b.U(poc, 8);
  b.U(0x5A5A, 16);
  return b.NALU(idr ? 0x65 : 0x41);
}

struct Unit {
  std::vector<common::SharedBytes> nalus;
  int64_t pts = 0;
  bool random_access = false;
};

// GOPs of x264's b-pyramid (I P B b B P B b B ...; POC 0, 8, 4, 2, 6, 16,
// 12, 10, 14, ...), each starting with an IDR with its parameter sets; the
// unit at `broken` (if any) has a slice header cut short.
std::vector<Unit> Stream(int gops, int per_gop, int broken = -1) {
  const common::SharedBytes sps(SPS());
  const common::SharedBytes pps(common::Bytes{0x68, 0xCE, 0x3C, 0x80});
  std::vector<Unit> out;
  const int64_t t = 3000;
  int64_t first = 0;
  for (int g = 0; g < gops; ++g) {
    Unit idr;
    idr.nalus = {common::SharedBytes(common::Bytes{0x09, 0xF0}), sps, pps, common::SharedBytes(Slice(true, 0))};
    idr.pts = first + t;
    idr.random_access = true;
    out.push_back(idr);
    // Pictures by display index 1..per_gop in the pyramid's decode order.
    const int order[] = {4, 2, 1, 3};
    for (int k = 0; k + 4 <= per_gop; k += 4) {
      for (const int o : order) {
        const int index = k + o;
        Unit u;
        u.nalus = {common::SharedBytes(common::Bytes{0x09, 0xF0}),
                   common::SharedBytes(Slice(false, static_cast<uint32_t>(2 * index)))};
        u.pts = first + t + index * t;
        out.push_back(u);
      }
    }
    first += (per_gop + 1) * t;
  }
  if (broken >= 0) {
    out[broken].nalus.back() = common::SharedBytes(common::Bytes{0x41, 0x80});
  }
  return out;
}

std::vector<common::ByteView> Views(const Unit& u) { return {u.nalus.begin(), u.nalus.end()}; }

UnitKey KeyOf(const Unit& u) { return {u.nalus.front(), u.nalus.size(), u.pts}; }

// What a player gets for a unit: its decode time, or nothing (not
// started, or refused).
using Out = std::optional<int64_t>;

// A player with an extractor of its own, as each player had it: made at
// its first random-access unit, dropped when it refuses a unit.
struct OwnPlayer {
  std::optional<Extractor> ex;
  Out Take(const Unit& u) {
    if (!ex) {
      if (!u.random_access) return std::nullopt;
      ex.emplace();
      ex->Initialize();
    }
    auto d = ex->Extract(Views(u), u.pts);
    if (!d) {
      ex.reset();
      return std::nullopt;
    }
    return *d;
  }
};

struct SharedPlayer {
  Shared::Cursor c;
  Out Take(Shared& s, const Unit& u) {
    if (!c.Active()) {
      if (!u.random_access) return std::nullopt;
      c.Begin(s, KeyOf(u));
    }
    return c.Extract(KeyOf(u), Views(u), u.pts);
  }
};

// A player of a scenario: the units it gets (by index, in order) and how
// many it takes per round.
struct Feed {
  std::vector<int> units;
  int speed = 1;
};

std::vector<int> Range(int from, int to, std::vector<int> skip = {}) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) {
    if (std::find(skip.begin(), skip.end(), i) == skip.end()) v.push_back(i);
  }
  return v;
}

// Every player of a scenario gets, for every unit it is fed, what an
// extractor of its own gives, whatever the order in which the players
// take their units.
TEST(SharedDTS, EveryPlayerGetsWhatItsOwnExtractorGives) {
  struct Case {
    std::string name;
    int broken;
    std::vector<Feed> feeds;
    size_t max_runs;  // runs alive at the end (players that reach a unit far apart start their own)
  };
  const int n = 13 * 4;  // four GOPs of 13 pictures: IDRs at 0, 13, 26, 39
  const std::vector<Case> cases = {
      {"same start, in step", -1, {{Range(0, n)}, {Range(0, n)}, {Range(0, n)}}, 1},
      {"same start, one lagging", -1, {{Range(0, n), 3}, {Range(0, n), 1}, {Range(0, n), 2}}, 1},
      {"joining at later IDRs and mid-GOP", -1, {{Range(0, n)}, {Range(5, n)}, {Range(13, n)}, {Range(20, n)}}, 3},
      {"a player loses units", -1, {{Range(0, n)}, {Range(0, n, {7, 8})}, {Range(0, n)}}, 1},
      {"the first of the run loses units", -1, {{Range(0, n, {3}), 4}, {Range(0, n)}, {Range(0, n)}}, 1},
      {"the lagging one loses units", -1, {{Range(0, n), 5}, {Range(0, n, {30}), 1}}, 1},
      {"a unit refused", 16, {{Range(0, n)}, {Range(0, n), 2}, {Range(10, n)}}, 2},
  };
  const auto units = Stream(4, 12);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stream = c.broken >= 0 ? Stream(4, 12, c.broken) : units;
    ASSERT_EQ(stream.size(), static_cast<size_t>(n));
    Shared shared;
    std::vector<OwnPlayer> own(c.feeds.size());
    std::vector<SharedPlayer> players(c.feeds.size());
    std::vector<size_t> at(c.feeds.size(), 0);
    int refused = 0;
    for (bool more = true; more;) {
      more = false;
      for (size_t p = 0; p < c.feeds.size(); ++p) {
        for (int k = 0; k < c.feeds[p].speed && at[p] < c.feeds[p].units.size(); ++k) {
          const int i = c.feeds[p].units[at[p]++];
          const Out want = own[p].Take(stream[i]);
          const Out got = players[p].Take(shared, stream[i]);
          ASSERT_EQ(got, want) << "player " << p << ", unit " << i;
          if (!want && stream[i].random_access == false && i == c.broken) ++refused;
        }
        more = more || at[p] < c.feeds[p].units.size();
      }
    }
    if (c.broken >= 0) {
      EXPECT_GT(refused, 0);
    }
    EXPECT_LE(shared.Runs(), c.max_runs);
  }
}

// Players that start at the same unit share one run and never need an
// extractor of their own; a run lets go of what every player has read.
TEST(SharedDTS, PlayersOfOneStartShareARun) {
  const auto stream = Stream(3, 12);
  Shared shared;
  std::vector<SharedPlayer> players(50);
  for (const auto& u : stream) {
    for (auto& p : players) ASSERT_TRUE(p.Take(shared, u));
  }
  EXPECT_EQ(shared.Runs(), 1U);
  for (const auto& p : players) EXPECT_FALSE(p.c.Alone());
  players.clear();
  EXPECT_EQ(shared.Runs(), 0U);
}

// A player further behind the first of its run than the run keeps units
// is ended; it starts again at the next random-access unit.
TEST(SharedDTS, PlayerTooFarBehindStartsAgain) {
  const int per_gop = 12;
  const auto stream = Stream(static_cast<int>(Shared::maxKept / (per_gop + 1)) + 3, per_gop);
  Shared shared;
  SharedPlayer a;
  SharedPlayer b;
  ASSERT_TRUE(a.Take(shared, stream[0]));
  ASSERT_TRUE(b.Take(shared, stream[0]));
  for (size_t i = 1; i <= Shared::maxKept + 1; ++i) ASSERT_TRUE(a.Take(shared, stream[i]));
  EXPECT_FALSE(b.Take(shared, stream[1]));
  EXPECT_FALSE(b.c.Active());
  // Not before the next random-access unit.
  EXPECT_FALSE(b.Take(shared, stream[2]));
  EXPECT_FALSE(b.c.Active());
  size_t next = 0;
  while (!stream[next].random_access || next <= Shared::maxKept + 1) ++next;
  OwnPlayer ref;
  for (size_t i = next; i < stream.size(); ++i) EXPECT_EQ(b.Take(shared, stream[i]), ref.Take(stream[i]));
}

// Players on several threads at once (each with the units it gets).
TEST(SharedDTS, PlayersOnThreads) {
  const auto stream = Stream(6, 12);
  std::vector<Out> want(stream.size());
  {
    OwnPlayer ref;
    for (size_t i = 0; i < stream.size(); ++i) want[i] = ref.Take(stream[i]);
  }
  Shared shared;
  std::vector<std::thread> threads;
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int p = 0; p < 20; ++p) {
        SharedPlayer player;
        for (size_t i = 0; i < stream.size(); ++i) {
          if (player.Take(shared, stream[i]) != want[i]) ++mismatches[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
  EXPECT_EQ(shared.Runs(), 0U);
}

}  // namespace shared_dts_test
}  // namespace
}  // namespace velm::protocols::rtmp
