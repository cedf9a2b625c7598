#include "internal/servers/hls/server.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <ostream>
#include <vector>

#include "common/runtime.hpp"
#include "internal/servers/hls/server_test_util.hpp"

namespace velm::servers::hls {
namespace {

using namespace hlstest;  // NOLINT

// The metrics registry as the server uses it: records each call, with
// whether it came from a pool thread.
class RecordingMetrics final : public ServerMetrics {
 public:
  struct Call {
    defs::APIHLSServer* server = nullptr;
    bool onPool = false;
    bool operator==(const Call&) const = default;
    friend void PrintTo(const Call& c, std::ostream* os) {
      *os << (c.server != nullptr ? "registered" : "unregistered")
          << (c.onPool ? " on a pool thread" : " off the pool");
    }
  };

  void SetHLSServer(defs::APIHLSServer* s) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({s, common::Runtime::OnPoolThread()});
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<Call> calls_;
};

// Closing unregisters the server from the metrics on the closing thread,
// outside the pool: only there does the registry wait for the scrapes that
// are still calling the server (they run on the pool) before it goes.
TEST(ServerClose, UnregistersFromMetricsOutsideThePool) {
  RecordingMetrics metrics;
  Fixture f({"cam"});
  f.server.Metrics = &metrics;
  f.Start();
  auto calls = metrics.Calls();
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].server, static_cast<defs::APIHLSServer*>(&f.server));

  f.server.Close();
  f.closed = true;
  calls = metrics.Calls();
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[1], (RecordingMetrics::Call{nullptr, false}));
}

}  // namespace
}  // namespace velm::servers::hls
