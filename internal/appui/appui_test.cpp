#include "internal/appui/appui.hpp"

#include <future>
#include <memory>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_future.hpp>

#include "common/runtime.hpp"
#include "common/test_util.hpp"

namespace velm::appui {
namespace {

namespace asio = boost::asio;

// One WaitRequest call on a strand of its own, which the test may cancel as
// the end of a long poll would.
class PendingWait {
 public:
  PendingWait(common::Runtime& rt, Bridge& bridge, int64_t after) : strand_(rt.MakeStrand()) {
    result_ = asio::co_spawn(strand_, bridge.WaitRequest(after),
                             asio::bind_cancellation_slot(cancel_.slot(), asio::use_future));
  }
  void Cancel() {
    std::promise<void> emitted;
    asio::post(strand_, [&] {
      cancel_.emit(asio::cancellation_type::terminal);
      emitted.set_value();
    });
    emitted.get_future().wait();
  }
  int64_t Get() { return result_.get(); }
  bool Ready() { return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

 private:
  common::asio::any_io_executor strand_;
  asio::cancellation_signal cancel_;
  std::future<int64_t> result_;
};

TEST(Bridge, WaitRequest) {
  enum class Then { kNothing, kRequest, kCancel };
  struct Case {
    const char* name;
    int before;  // requests posted before the waits
    int64_t after;
    int waiters;  // waits at once
    Then then;
    int64_t want;  // what every wait returns
  };
  const std::vector<Case> cases = {
      {"below the current number: at once", 2, 0, 1, Then::kNothing, 2},
      {"at the current number: the next request", 1, 1, 1, Then::kRequest, 2},
      {"before any request: the first", 0, 0, 1, Then::kRequest, 1},
      {"at the current number, the poll ends: the number given", 3, 3, 1, Then::kCancel, 3},
      {"above the current number, the poll ends: the number given", 1, 7, 1, Then::kCancel, 7},
      {"several waiters: all woken by one request", 0, 0, 3, Then::kRequest, 1},
  };
  common::Runtime rt(2);
  for (const auto& c : cases) {
    Bridge bridge;
    for (int i = 0; i < c.before; i++) bridge.RequestClose();
    std::vector<std::unique_ptr<PendingWait>> waits;
    for (int i = 0; i < c.waiters; i++) waits.push_back(std::make_unique<PendingWait>(rt, bridge, c.after));
    if (c.then != Then::kNothing) {
      // Every wait is queued, and stays so until something happens.
      ASSERT_TRUE(common::testing::Eventually([&] { return bridge.Waiting() == static_cast<size_t>(c.waiters); }))
          << c.name;
      for (auto& w : waits) EXPECT_FALSE(w->Ready()) << c.name;
    }
    if (c.then == Then::kRequest) bridge.RequestClose();
    if (c.then == Then::kCancel) {
      for (auto& w : waits) w->Cancel();
    }
    for (auto& w : waits) EXPECT_EQ(w->Get(), c.want) << c.name;
    EXPECT_EQ(bridge.Waiting(), 0u) << c.name;
  }
}

TEST(Bridge, CurrentAndChoose) {
  Bridge bridge;
  EXPECT_EQ(bridge.Current(), (std::pair<int64_t, bool>{0, false}));
  // No handler yet: the answer goes nowhere.
  bridge.Choose(1, "quit");

  bridge.SetTray(true);
  EXPECT_EQ(bridge.RequestClose(), 1);
  EXPECT_EQ(bridge.RequestClose(), 2);
  EXPECT_EQ(bridge.RequestClose(), 3);
  EXPECT_EQ(bridge.Current(), (std::pair<int64_t, bool>{3, true}));

  // The handler gets every answer unchanged, whatever its number, and may
  // call back into the bridge.
  std::vector<std::pair<int64_t, std::string>> got;
  bridge.SetHandler([&](int64_t seq, std::string answer) {
    got.emplace_back(seq, answer);
    if (answer == "background") bridge.SetTray(false);
    if (answer == "cancel") bridge.RequestClose();
  });
  bridge.Choose(3, "ack");
  bridge.Choose(1, "quit");
  bridge.Choose(3, "anything");
  bridge.Choose(3, "background");
  bridge.Choose(3, "cancel");
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, std::string>>{
                     {3, "ack"}, {1, "quit"}, {3, "anything"}, {3, "background"}, {3, "cancel"}}));
  EXPECT_EQ(bridge.Current(), (std::pair<int64_t, bool>{4, false}));

  // A new handler replaces the old one.
  int later = 0;
  bridge.SetHandler([&](int64_t, std::string) { later++; });
  bridge.Choose(4, "quit");
  EXPECT_EQ(later, 1);
  EXPECT_EQ(got.size(), 5u);
}

}  // namespace
}  // namespace velm::appui
