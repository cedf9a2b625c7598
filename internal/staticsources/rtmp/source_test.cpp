#include "internal/staticsources/rtmp/source.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "common/test_util.hpp"
#include "common/url.hpp"

namespace velm::staticsources::rtmp {
namespace {

using common::testing::Collected;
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
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(ServerAddress(*u), c.address) << c.url;
  }
}

class Path final : public Parent {
 public:
  [[nodiscard]] bool Enabled(logger::Level) const override { return true; }
  void LogText(logger::Level, std::string_view text) override { lines.Add(std::string(text)); }
  common::Task<common::Result<defs::PathSourceStaticSetReadyRes>> StaticSourceHandlerSetReady(
      defs::PathSourceStaticSetReadyReq) override {
    co_return defs::PathSourceStaticSetReadyRes{};
  }
  common::Task<void> StaticSourceHandlerSetNotReady() override { co_return; }
  Collected<std::string> lines;
};

// A server that accepts connections (the kernel completes them) and never
// answers: the set-up is given up after the read time-out, the run fails
// with the time-out error and no counters are shown.
TEST(RTMPSource, SilentServerTimesOut) {
  common::Runtime rt(2);
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const int port = silent.local_endpoint().port();

  SourceFactories factories;
  Register(factories, [](marvoth::Reader&, stream::SubStream**) {
    return common::Result<std::vector<std::shared_ptr<rivelka::description::Media>>>(common::Fail("unused"));
  });
  Path path;
  common::ManualClock clock;
  Handler h;
  auto conf = std::make_shared<conf::Path>(conf::Path::WithDefaults());
  conf->Source = "rtmp://127.0.0.1:" + std::to_string(port) + "/live#x";
  h.Conf = conf;
  h.ReadTimeout = 200ms;
  h.WriteTimeout = 200ms;
  h.Parent = &path;
  h.Runtime = &rt;
  h.Factories = &factories;
  h.Clock = &clock;
  h.Initialize();
  EXPECT_EQ(h.APISourceDescribe(), (defs::APIPathSource{"rtmpSource", ""}));
  h.Start(false, "");
  ASSERT_EQ(clock.AwaitArmed(1), 1u);
  auto item = h.APIItem();
  EXPECT_EQ(item.State, "error");
  EXPECT_EQ(item.LastError, "i/o timeout");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(item.TypeSpecific));
  EXPECT_EQ(path.lines.Now(), (std::vector<std::string>{"[RTMP source] started", "[RTMP source] connecting",
                                                        "[RTMP source] i/o timeout"}));
  boost::asio::co_spawn(rt.MakeStrand(), h.Stop("done"), boost::asio::use_future).get();
}

}  // namespace
}  // namespace velm::staticsources::rtmp
