#include "rtsplib/rtcpunmarshaler/unmarshal.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "common/test_util.hpp"

namespace rivelka::rtcpunmarshaler {
namespace {

using Bytes = std::vector<uint8_t>;
using common::testing::Concat;

const Bytes kReceiverReport = {
    0x80, 0xC9, 0x00, 0x01,  // V=2, RC=0; PT=201 (RR); length 1 word
    0x33, 0x33, 0x33, 0x33,  // sender SSRC
};

// One chunk whose CNAME item ends the packet without the end item.
const Bytes kSDESWithoutEnd = {
    0x81, 0xCA, 0x00, 0x02,  // V=2, SC=1; PT=202 (SDES); length 2 words
    0x11, 0x11, 0x11, 0x11,  // SSRC
    0x01, 0x02, 'a',  'b',   // CNAME "ab", then the packet ends
};

TEST(Unmarshal, AcceptsAChunkWithoutEndItem) {
  auto pkts = Unmarshal(Concat({kReceiverReport, kSDESWithoutEnd}));
  ASSERT_TRUE(pkts) << pkts.error().Message();
  ASSERT_EQ(pkts->size(), 2u);
  EXPECT_EQ(std::get<rtcp::ReceiverReport>((*pkts)[0]).SSRC, 0x33333333u);
  const auto& sdes = std::get<rtcp::SourceDescription>((*pkts)[1]);
  ASSERT_EQ(sdes.Chunks.size(), 1u);
  EXPECT_EQ(sdes.Chunks[0], (rtcp::SourceDescriptionChunk{0x11111111, {{rtcp::SDESType::CNAME, "ab"}}}));
}

TEST(Unmarshal, TwoChunksFailWithTheStrictError) {
  Bytes two = {
      0x82, 0xCA, 0x00, 0x04,  // V=2, SC=2; PT=202 (SDES); length 4 words
      0x11, 0x11, 0x11, 0x11,  // chunk 1: SSRC
      0x01, 0x02, 'a',  'b',   //   CNAME "ab"
      0x22, 0x22, 0x22, 0x22,  // (read as the next item of chunk 1)
      0x01, 0x02, 'c',  'd',   //
  };
  auto pkts = Unmarshal(Concat({kReceiverReport, two}));
  ASSERT_FALSE(pkts);
  auto strict = rtcp::Unmarshal(Concat({kReceiverReport, two}));
  ASSERT_FALSE(strict);
  EXPECT_EQ(pkts.error().Message(), strict.error().Message());
}

TEST(Unmarshal, ZeroBytesAfterTheEndItem) {
  const Bytes cases[] = {
      {
          0x81, 0xCA, 0x00, 0x03,  // V=2, SC=1; PT=202 (SDES); length 3 words
          0x11, 0x11, 0x11, 0x11,  // SSRC
          0x01, 0x03, 'a',  'b',   // CNAME "abc"
          'c',  0x00, 0x00, 0x00,  // end item, three zero bytes
      },
      {
          0x81, 0xCA, 0x00, 0x03,  // V=2, SC=1; PT=202 (SDES); length 3 words
          0x11, 0x11, 0x11, 0x11,  // SSRC
          0x01, 0x01, 'a',  0x00,  // CNAME "a", end item
          0x00, 0x00, 0x00, 0x00,  // a whole word of zeros more (the strict reader refuses it)
      },
  };
  for (const auto& c : cases) {
    auto pkts = Unmarshal(c);
    ASSERT_TRUE(pkts) << pkts.error().Message();
    ASSERT_EQ(pkts->size(), 1u);
    const auto& sdes = std::get<rtcp::SourceDescription>((*pkts)[0]);
    ASSERT_EQ(sdes.Chunks.size(), 1u);
    EXPECT_EQ(sdes.Chunks[0].Items.size(), 1u);
  }
  EXPECT_FALSE(rtcp::Unmarshal(cases[1]));
}

TEST(Unmarshal, MalformedInputFails) {
  const Bytes cases[] = {
      {},
      {0x80, 0xC9},
      {0x40, 0xC9, 0x00, 0x01, 0x33, 0x33, 0x33, 0x33},        // version 1
      {0x81, 0xCA, 0x00, 0x03, 0x11, 0x11, 0x11, 0x11},        // length beyond the input
      {0x81, 0xCA, 0x00, 0x01, 0x11, 0x11, 0x11, 0x11},        // SDES chunk with no item at all
      {0x81, 0xCA, 0x00, 0x02, 0x11, 0x11, 0x11, 0x11, 0x01, 0x03, 'a', 'b'},  // item beyond the packet
      {0x81, 0xCA, 0x00, 0x03, 0x11, 0x11, 0x11, 0x11, 0x01, 0x00, 0x00, 0x00, 0x05, 0, 0, 0},  // data after the end
      Concat({kSDESWithoutEnd, {0x81, 0xC9, 0x00, 0x01, 0x33}}),  // a truncated packet after it
  };
  for (const auto& c : cases) EXPECT_FALSE(Unmarshal(c)) << ::testing::PrintToString(c);
}

}  // namespace
}  // namespace rivelka::rtcpunmarshaler
