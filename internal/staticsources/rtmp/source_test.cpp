/*
 * Tests the RTMP source from two sides: the pure address rule, and a whole run through the handler
 * against a local listener that stays silent. The second needs no RTMP server, since the run must
 * fail before any track is read.
 */
#include "internal/staticsources/rtmp/source.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "common/test_util.hpp"
#include "internal/staticsources/test_support.hpp"
#include "common/url.hpp"

namespace velm::staticsources::rtmp {
namespace {

using namespace std::chrono_literals;

TEST(RTMPSource, ServerAddress) {
  struct Case {
    std::string url;
    std::string address;
  };
  const Case cases[] = {
      {"rtmp://host/live#key", "host:1935"},
      {"rtmps://host/live#key", "host:1936"},
      {"rtmp://host:1940/live", "host:1940"},
      {"rtmps://[::1]/live", "[::1]:1936"},
      {"rtmp://[::1]:99/live", "[::1]:99"},
  };
  for (const auto& c : cases) {
    auto u = common::ParseURL(c.url);
    // Stops here if the URL does not parse, because the next line dereferences the result.
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(ServerAddress(*u), c.address) << c.url;
  }
}

// A server that accepts connections (the kernel completes them) and never
// answers: the set-up is given up after the read time-out, the run fails
// with the time-out error and no counters are shown.
TEST(RTMPSource, SilentServerTimesOut) {
  common::Runtime rt(2);
  boost::asio::io_context io;
  // Port 0 lets the kernel pick a free port, which is read back for the source URL.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const int port = silent.local_endpoint().port();

  staticsources::testing::TestHandler t(rt);
  // The run should never get as far as track conversion; if it did, "unused" would replace the
  // time-out text expected below.
  Register(t.factories, [](marvoth::Reader&, stream::SubStream**) {
    return common::Result<std::vector<std::shared_ptr<rivelka::description::Media>>>(common::Fail("unused"));
  });
  auto conf = std::make_shared<conf::Path>(conf::Path::WithDefaults());
  conf->Source = "rtmp://127.0.0.1:" + std::to_string(port) + "/live#x";
  t.Initialize(conf, 200ms);
  EXPECT_EQ(t.h.APISourceDescribe(), (defs::APIPathSource{"rtmpSource", ""}));
  t.h.Start(false, "");
  // The checks below need a run that has already failed, so the test waits for an armed timer on
  // its own clock and not for a fixed time.
  ASSERT_EQ(t.clock.AwaitArmed(1), 1u);
  auto item = t.h.APIItem();
  EXPECT_EQ(item.State, "error");
  EXPECT_EQ(item.LastError, "i/o timeout");
  // The client is stored only after a successful set-up, so Info has nothing to give.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(item.TypeSpecific));
  EXPECT_EQ(t.path.lines.Now(), (std::vector<std::string>{"[RTMP source] started", "[RTMP source] connecting",
                                                          "[RTMP source] i/o timeout"}));
  t.Stop();
}

}  // namespace
}  // namespace velm::staticsources::rtmp
