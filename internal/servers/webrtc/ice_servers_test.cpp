#include "internal/servers/webrtc/ice_servers.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "common/random.hpp"

namespace velm::servers::webrtc {
namespace {

// A random source that hands out the given 64-bit values, big-endian, then
// zeros.
RandomSource Values(std::deque<uint64_t> values) {
  auto q = std::make_shared<std::deque<uint64_t>>(std::move(values));
  return [q](std::span<uint8_t> out) {
    uint64_t v = 0;
    if (!q->empty()) {
      v = q->front();
      q->pop_front();
    }
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(v >> (8 * (out.size() - 1 - i)));
  };
}

TEST(ICEServers, RandInt63n) {
  constexpr uint64_t top = uint64_t{1} << 63;
  struct Case {
    uint64_t n;
    std::deque<uint64_t> draws;
    uint64_t want;
  };
  const std::vector<Case> cases = {
      // The top bit is cleared.
      {36, {top | 37}, 1},
      // A power of two is a mask.
      {16, {0x1234}, 4},
      {1, {0xffff}, 0},
      // 2^63 mod 36 is 8: values above 2^63 - 1 - 8 are drawn again.
      {36, {top - 1, top - 8, 9223372036854775799}, 9223372036854775799 % 36},
      {36, {9223372036854775800, 72}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(randInt63n(c.n, Values(c.draws)), c.want) << c.n;
}

TEST(ICEServers, RandomTurnUser) {
  EXPECT_EQ(randomTurnUser(Values({})), std::string(20, 'a'));
  std::deque<uint64_t> draws;
  for (uint64_t i = 0; i < 20; ++i) draws.push_back(26 + i % 10);
  EXPECT_EQ(randomTurnUser(Values(draws)), "12345678901234567890");
}

TEST(ICEServers, Generate) {
  auto entry = [](std::string url, std::string user, std::string pass, bool client_only) {
    conf::WebRTCICEServer s;
    s.URL = std::move(url);
    s.Username = std::move(user);
    s.Password = std::move(pass);
    s.ClientOnly = client_only;
    return s;
  };
  const std::vector<conf::WebRTCICEServer> confs = {
      entry("stun:stun.example:3478", "", "", false),
      entry("turn:turn.example:3478", "AUTH_SECRET", "S", false),
      entry("turns:browsers.example:443", "u", "p", true),
  };
  const common::WallTime now{std::chrono::seconds(1704164645)};

  auto client = generateICEServers(confs, true, now, Values({}));
  ASSERT_TRUE(client);
  ASSERT_EQ(client->size(), 3u);
  EXPECT_EQ((*client)[0], (webrtclib::transport::ICEServer{{"stun:stun.example:3478"}, "", ""}));
  // The Unix time a day ahead, 20 characters; the base64 HMAC-SHA1 of that
  // user name keyed with the secret.
  EXPECT_EQ((*client)[1],
            (webrtclib::transport::ICEServer{
                {"turn:turn.example:3478"}, "1704251045:aaaaaaaaaaaaaaaaaaaa", "SwZKBPA3MdGXy8TTefS4+99CaTo="}));
  EXPECT_EQ((*client)[2], (webrtclib::transport::ICEServer{{"turns:browsers.example:443"}, "u", "p"}));

  // The server's own connections never get the entries for clients alone.
  auto own = generateICEServers(confs, false, now, common::RandomBytes);
  ASSERT_TRUE(own);
  ASSERT_EQ(own->size(), 2u);
  EXPECT_EQ((*own)[1].Username.substr(0, 11), "1704251045:");
  EXPECT_NE((*own)[1].Username, (*client)[1].Username);
}

}  // namespace
}  // namespace velm::servers::webrtc
