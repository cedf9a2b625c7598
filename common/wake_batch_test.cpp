#include "common/wake_batch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace common {
namespace {

// What the wake functions saw: "<kind>:<mode>:<items>". Kinds are woken in
// the order the thread first met them, so the tests compare sorted lists.
std::vector<std::string> g_woken;

std::vector<std::string> Woken() {
  auto w = g_woken;
  std::sort(w.begin(), w.end());
  return w;
}

std::string Items(const std::vector<void*>& woken) {
  std::string s;
  for (void* p : woken) s += *static_cast<const char*>(p);
  return s;
}

void Record(const char* kind, std::vector<void*>& woken, WakeBatch::Mode mode) {
  EXPECT_FALSE(WakeBatch::Open());  // the batch is closed by then
  g_woken.push_back(std::string(kind) + (mode == WakeBatch::Mode::Here ? ":here:" : ":pool:") + Items(woken));
}

void WakeA(std::vector<void*>& woken, WakeBatch::Mode mode) { Record("a", woken, mode); }
void WakeB(std::vector<void*>& woken, WakeBatch::Mode mode) { Record("b", woken, mode); }
const WakeBatch::Kind kA{&WakeA};
const WakeBatch::Kind kB{&WakeB};

char x = 'x', y = 'y', z = 'z';

class WakeBatchTest : public ::testing::Test {
 protected:
  void SetUp() override { g_woken.clear(); }
};

TEST_F(WakeBatchTest, OnlyTheOutermostWakesInItsMode) {
  EXPECT_FALSE(WakeBatch::Open());
  EXPECT_EQ(WakeBatch::CurrentMode(), WakeBatch::Mode::Pool);
  {
    WakeBatch outer(WakeBatch::Mode::Here);
    WakeBatch::Woken(kA).push_back(&x);
    {
      WakeBatch inner(WakeBatch::Mode::Pool);
      EXPECT_EQ(WakeBatch::CurrentMode(), WakeBatch::Mode::Here);
      WakeBatch::Woken(kB).push_back(&y);
      WakeBatch::Woken(kA).push_back(&z);
    }
    EXPECT_TRUE(g_woken.empty());
    EXPECT_TRUE(WakeBatch::Open());
  }
  EXPECT_EQ(Woken(), (std::vector<std::string>{"a:here:xz", "b:here:y"}));
  EXPECT_FALSE(WakeBatch::Open());

  // The next batch starts empty, in its own mode; a kind with nothing woken
  // is not called.
  g_woken.clear();
  {
    WakeBatch batch;
    WakeBatch::Woken(kB).push_back(&x);
  }
  EXPECT_EQ(Woken(), (std::vector<std::string>{"b:pool:x"}));
}

TEST_F(WakeBatchTest, WorkAtTheEndRunsFirstWithTheBatchOpen) {
  std::vector<std::string> order;
  {
    WakeBatch batch;
    WakeBatch::Woken(kA).push_back(&x);
    WakeBatch::AtEnd([&] {
      EXPECT_TRUE(WakeBatch::Open());
      order.push_back("first");
      // What the work wakes goes with the rest; it may hand over more.
      WakeBatch::Woken(kA).push_back(&y);
      WakeBatch::AtEnd([&] {
        order.push_back("second");
        WakeBatch::Woken(kB).push_back(&z);
      });
    });
    {
      // An inner batch's end runs nothing.
      WakeBatch inner;
    }
    EXPECT_TRUE(order.empty());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(Woken(), (std::vector<std::string>{"a:pool:xy", "b:pool:z"}));
}

void WakeEach(std::vector<void*>& woken, WakeBatch::Mode mode) {
  g_woken.push_back(std::string("e") + (mode == WakeBatch::Mode::Here ? ":here:" : ":pool:") + Items(woken));
}
const WakeBatch::Kind kEach{&WakeEach, WakeBatch::Wakes::EachBatch};

TEST_F(WakeBatchTest, AKindOfEachBatchIsWokenAtEveryEnd) {
  {
    WakeBatch outer(WakeBatch::Mode::Here);
    WakeBatch::Woken(kA).push_back(&x);
    {
      WakeBatch inner(WakeBatch::Mode::Here);
      WakeBatch::Woken(kEach).push_back(&y);
      WakeBatch::Woken(kA).push_back(&y);
    }
    // The inner end woke its own kind in mode Here (every open batch is),
    // the other kind waits for the outermost end.
    EXPECT_EQ(Woken(), (std::vector<std::string>{"e:here:y"}));
    {
      WakeBatch pool(WakeBatch::Mode::Pool);
      {
        WakeBatch inner(WakeBatch::Mode::Here);
        WakeBatch::Woken(kEach).push_back(&z);
      }
      // Inside a Pool batch, which may end under a lock: not here.
      EXPECT_EQ(Woken(), (std::vector<std::string>{"e:here:y", "e:pool:z"}));
      WakeBatch::Woken(kEach).push_back(&x);
    }
    EXPECT_EQ(Woken(), (std::vector<std::string>{"e:here:y", "e:pool:x", "e:pool:z"}));
    WakeBatch::Woken(kEach).push_back(&z);
  }
  EXPECT_EQ(Woken(), (std::vector<std::string>{"a:here:xy", "e:here:y", "e:here:z", "e:pool:x", "e:pool:z"}));
}

TEST_F(WakeBatchTest, AGatheringBatchWakesEveryKindAtItsEndOrAFlush) {
  {
    WakeBatch burst(WakeBatch::Mode::Here, WakeBatch::Inner::Gather);
    for (char* item : {&x, &y}) {
      WakeBatch unit(WakeBatch::Mode::Here);
      WakeBatch::Woken(kEach).push_back(item);
      WakeBatch::Woken(kA).push_back(item);
    }
    EXPECT_TRUE(g_woken.empty());
    std::vector<std::string> order;
    WakeBatch::AtEnd([&] {
      EXPECT_TRUE(WakeBatch::Open());
      order.push_back("work");
    });
    WakeBatch::Flush();
    // Everything so far, in the batch's mode, the work first; the batch
    // stays open and gathers anew.
    EXPECT_EQ(order, std::vector<std::string>{"work"});
    EXPECT_EQ(Woken(), (std::vector<std::string>{"a:here:xy", "e:here:xy"}));
    EXPECT_TRUE(WakeBatch::Open());
    EXPECT_EQ(WakeBatch::CurrentMode(), WakeBatch::Mode::Here);
    g_woken.clear();
    {
      WakeBatch unit(WakeBatch::Mode::Here);
      WakeBatch::Woken(kEach).push_back(&z);
    }
    EXPECT_TRUE(g_woken.empty());
    {
      // Under a Pool batch a flush does not wake here.
      WakeBatch locked(WakeBatch::Mode::Pool);
      WakeBatch::Woken(kA).push_back(&z);
      WakeBatch::Flush();
      EXPECT_EQ(Woken(), (std::vector<std::string>{"a:pool:z", "e:pool:z"}));
    }
    g_woken.clear();
    WakeBatch::Woken(kEach).push_back(&x);
  }
  EXPECT_EQ(Woken(), (std::vector<std::string>{"e:here:x"}));

  // Inner batches wake their EachBatch kinds again once the gathering one
  // has ended; a flush with no batch open does nothing.
  g_woken.clear();
  WakeBatch::Flush();
  {
    WakeBatch outer(WakeBatch::Mode::Here);
    {
      WakeBatch burst(WakeBatch::Mode::Here, WakeBatch::Inner::Gather);
      {
        WakeBatch unit(WakeBatch::Mode::Here);
        WakeBatch::Woken(kEach).push_back(&y);
      }
      EXPECT_TRUE(g_woken.empty());
    }
    EXPECT_EQ(Woken(), (std::vector<std::string>{"e:here:y"}));
  }
}

// A consumer's work run by a wake function may push into a fan-out of its
// own: it opens a batch, which wakes only what it collected.
const WakeBatch::Kind* g_nested_kind = nullptr;
void WakeNesting(std::vector<void*>& woken, WakeBatch::Mode mode) {
  Record("n", woken, mode);
  WakeBatch batch(WakeBatch::Mode::Pool);
  WakeBatch::Woken(*g_nested_kind).push_back(&z);
}
const WakeBatch::Kind kNesting{&WakeNesting};

TEST_F(WakeBatchTest, AWakeFunctionsOwnBatchWakesOnlyItsOwn) {
  g_nested_kind = &kB;
  {
    WakeBatch batch(WakeBatch::Mode::Here);
    WakeBatch::Woken(kNesting).push_back(&x);
    WakeBatch::Woken(kB).push_back(&y);
  }
  // The outer batch's share of kB is woken once, in its mode, apart from
  // the nested batch's.
  EXPECT_EQ(Woken(), (std::vector<std::string>{"b:here:y", "b:pool:z", "n:here:x"}));
}

}  // namespace
}  // namespace common
