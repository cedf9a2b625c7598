#include "internal/staticsources/hls/source.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "common/test_util.hpp"
#include "internal/staticsources/test_support.hpp"

namespace velm::staticsources::hls {
namespace {

using namespace std::chrono_literals;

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

  staticsources::testing::TestHandler t(rt);
  Register(t.factories, rt);
  auto conf = std::make_shared<conf::Path>(conf::Path::WithDefaults());
  conf->Source = "http://user:s3cret@" + address + "/live/index.m3u8";
  t.Initialize(conf, 200ms);
  EXPECT_EQ(t.h.APISourceDescribe(), (defs::APIPathSource{"hlsSource", ""}));
  t.h.Start(false, "");
  ASSERT_EQ(t.clock.AwaitArmed(1), 1u);
  auto item = t.h.APIItem();
  EXPECT_EQ(item.State, "error");
  EXPECT_EQ(item.LastError, "request timed out");
  EXPECT_EQ(t.path.lines.Now(),
            (std::vector<std::string>{"[HLS source] started",
                                      "[HLS source] downloading primary playlist http://user:xxxxx@" + address +
                                          "/live/index.m3u8",
                                      "[HLS source] request timed out"}));
  t.Stop();
}

}  // namespace
}  // namespace velm::staticsources::hls
