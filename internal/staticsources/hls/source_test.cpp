#include "internal/staticsources/hls/source.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "common/clock.hpp"
#include "common/test_util.hpp"

namespace velm::staticsources::hls {
namespace {

using common::testing::Collected;
using namespace std::chrono_literals;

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

TEST(HLSSource, CapturePrefix) {
  EXPECT_EQ(CapturePrefix("https://h/i.m3u8"), "hlss_source_conn");
  EXPECT_EQ(CapturePrefix("http://h/i.m3u8"), "hls_source_conn");
}

// A server that accepts connections (the kernel completes them) and never
// answers: the playlist request is given up after the read time-out and
// the run fails with it. The URL's password never reaches the log.
TEST(HLSSource, SilentServer) {
  common::Runtime rt(2);
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string address = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());

  SourceFactories factories;
  Register(factories, rt);
  Path path;
  common::ManualClock clock;
  Handler h;
  auto conf = std::make_shared<conf::Path>(conf::Path::WithDefaults());
  conf->Source = "http://user:s3cret@" + address + "/live/index.m3u8";
  h.Conf = conf;
  h.ReadTimeout = 200ms;
  h.Parent = &path;
  h.Runtime = &rt;
  h.Factories = &factories;
  h.Clock = &clock;
  h.Initialize();
  EXPECT_EQ(h.APISourceDescribe(), (defs::APIPathSource{"hlsSource", ""}));
  h.Start(false, "");
  ASSERT_EQ(clock.AwaitArmed(1), 1u);
  auto item = h.APIItem();
  EXPECT_EQ(item.State, "error");
  EXPECT_EQ(item.LastError, "request timed out");
  EXPECT_EQ(path.lines.Now(),
            (std::vector<std::string>{"[HLS source] started",
                                      "[HLS source] downloading primary playlist http://user:xxxxx@" + address +
                                          "/live/index.m3u8",
                                      "[HLS source] request timed out"}));
  boost::asio::co_spawn(rt.MakeStrand(), h.Stop("done"), boost::asio::use_future).get();
}

}  // namespace
}  // namespace velm::staticsources::hls
