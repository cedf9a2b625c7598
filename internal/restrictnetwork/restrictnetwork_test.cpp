/*
 * Runs tables and single addresses through Restrict and SplitHostPort, checking the network
 * chosen, the host and port split off, and the error text for malformed input.
 */
#include "internal/restrictnetwork/restrictnetwork.hpp"

#include <gtest/gtest.h>

namespace velm::restrictnetwork {
namespace {

TEST(Restrict, Networks) {
  struct Case {
    std::string network, address, want;
  };
  const std::vector<Case> cases = {
      {"tcp", "0.0.0.0:8554", "tcp4"},  {"udp", "0.0.0.0:8000", "udp4"}, {"tcp", "0.0.0.0:0", "tcp4"},
      {"tcp", ":8554", "tcp"},          {"tcp", "[::]:8554", "tcp"},      {"tcp", "127.0.0.1:8554", "tcp"},
      {"tcp", "0.0.0.0", "tcp"},        {"tcp", "localhost:80", "tcp"},
  };
  for (const auto& c : cases) {
    const auto [network, address] = Restrict(c.network, c.address);
    EXPECT_EQ(network, c.want) << c.address;
    EXPECT_EQ(address, c.address);
  }
}

TEST(SplitHostPort, Forms) {
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(*SplitHostPort("h:1"), (Pair{"h", "1"}));
  EXPECT_EQ(*SplitHostPort("[::1]:2"), (Pair{"::1", "2"}));
  EXPECT_EQ(*SplitHostPort(":3"), (Pair{"", "3"}));
  EXPECT_EQ(SplitHostPort("h").error().Message(), "missing port in address");
  EXPECT_EQ(SplitHostPort("::1:2").error().Message(), "too many colons in address");
  // The last colon leaves "[::1" as host, which opens a bracket but ends in "1".
  EXPECT_EQ(SplitHostPort("[::1:2").error().Message(), "missing ']' in address");
}

}  // namespace
}  // namespace velm::restrictnetwork
