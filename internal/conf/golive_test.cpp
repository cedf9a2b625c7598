/*
 * Compares whole destination addresses, so a change in key order, escaping or rounding shows up.
 */
#include "internal/conf/golive.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/conf/conf_codec.hpp"

namespace velm::conf {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(GoLive, Dest) {
  Conf c = Conf::WithDefaults();
  c.GoLiveAddress = "golive.example";
  c.GoLiveSRTPort = 9890;
  c.GoLiveBuffer = Duration();
  c.GoLiveLatency = milliseconds(200);
  // The password "p w&" becomes "p+w%26", so its "&" cannot start a new query key.
  EXPECT_EQ(GoLiveDest(c, "live/program", "p w&"),
            "srt://golive.example:9890?latency=200&streamid=publish%3Alive%2Fprogram%3Acentral%3Ap+w%26");

  // 20500 microseconds are 20.5 ms, written as 20.
  c.GoLiveLatency = microseconds(20500);  // whole milliseconds, truncated
  EXPECT_EQ(GoLiveDest(c, "live/program4k", ""),
            "srt://golive.example:9890?latency=20&streamid=publish%3Alive%2Fprogram4k%3Acentral%3A");

  // The buffer replaces the latency set above: 5 s gives 5000, and the idle time 5000 + 20000 =
  // 25000.
  c.GoLiveBuffer = seconds(5);
  c.GoLiveAddress = "fd00::1";
  EXPECT_EQ(GoLiveDest(c, "live/program", "pw"),
            "srt://[fd00::1]:9890?fc=131072&latency=5000&peeridletimeo=25000&streamid="
            "publish%3Alive%2Fprogram%3Acentral%3Apw");
}

}  // namespace
}  // namespace velm::conf
