#include "webrtclib/sctp/dcep.hpp"

#include <gtest/gtest.h>

#include "common/test_util.hpp"

namespace webrtclib::sctp::dcep {
namespace {

using common::testing::ErrorOf;
using common::testing::Hex;

TEST(DCEP, OpenRoundTrip) {
  // An unordered reliable channel "KLV" with no protocol, as this side opens
  // its metadata channel.
  const common::Bytes wire =
      Hex("03"        // DATA_CHANNEL_OPEN
          "80"        // reliable, unordered
          "0100"      // priority 256
          "00000000"  // reliability parameter
          "0003"      // label length
          "0000"      // protocol length
          "4b4c56");  // "KLV"
  auto m = Parse(wire);
  ASSERT_TRUE(m) << m.error().Message();
  const Open want{ChannelType::ReliableUnordered, 256, 0, "KLV", ""};
  EXPECT_EQ(std::get<Open>(*m), want);
  EXPECT_TRUE(Unordered(want.Type));
  EXPECT_EQ(Marshal(want), wire);

  // A browser's channel with an empty label and a protocol.
  const Open browser{ChannelType::PartialReliableRexmit, 0, 3, "", "chat"};
  EXPECT_EQ(std::get<Open>(*Parse(Marshal(browser))), browser);
  EXPECT_EQ(Marshal(Ack{}), common::Bytes{0x02});
  EXPECT_TRUE(std::holds_alternative<Ack>(*Parse(common::Bytes{0x02})));
}

TEST(DCEP, Malformed) {
  const common::Bytes open = Marshal(Open{ChannelType::Reliable, 0, 0, "ab", "c"});
  struct Case {
    common::Bytes data;
    std::string error;
  };
  std::vector<Case> cases = {
      {{}, "empty DCEP message"},
      {{0x07}, "unknown DCEP message type 7"},
      {{0x02, 0x00}, "DATA_CHANNEL_ACK of 2 bytes"},
      {Hex("0300000000000000"), "DATA_CHANNEL_OPEN too short"},
      {Hex("03030000000000000000000000"), "unknown channel type 3"},
  };
  // Every cut of a valid OPEN, and one byte more, lie about the lengths.
  for (size_t n = 12; n < open.size(); ++n) {
    cases.push_back({common::Bytes(open.begin(), open.begin() + static_cast<ptrdiff_t>(n)),
                     "DATA_CHANNEL_OPEN lengths do not match its size"});
  }
  common::Bytes longer = open;
  longer.push_back(0);
  cases.push_back({longer, "DATA_CHANNEL_OPEN lengths do not match its size"});
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(Parse(c.data)), c.error) << c.data.size();
}

}  // namespace
}  // namespace webrtclib::sctp::dcep
