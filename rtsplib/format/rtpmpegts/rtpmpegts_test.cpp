/*
 * Checks how the encoder groups TS packets and numbers its RTP packets, and which payloads the
 * decoder cuts or refuses. The `TS` helper fills each packet with its own tag, so a single byte at
 * a known offset tells which packet landed there.
 */
#include <gtest/gtest.h>

#include <vector>

#include "common/test_util.hpp"
#include "rtsplib/format/rtpmpegts/decoder.hpp"
#include "rtsplib/format/rtpmpegts/encoder.hpp"

namespace rivelka::format::rtpmpegts {
namespace {

using common::testing::ErrorOf;

// A TS packet: the sync byte, then `tag` in every other byte.
common::SharedBytes TS(uint8_t tag) {
  // The fill also covers index 0, so the sync byte has to be written afterwards.
  common::Bytes b(TSPacketSize, tag);
  b[0] = SyncByte;
  return common::SharedBytes(std::move(b));
}

TEST(MPEGTSEncoder, SevenPerPacketByDefault) {
  Encoder e;
  e.SSRC = 5;
  e.InitialSequenceNumber = 1;
  ASSERT_TRUE(e.Init());
  EXPECT_EQ(e.PayloadMaxSize, 1316);

  std::vector<common::SharedBytes> ts;
  // Fifteen packets split as 7 + 7 + 1, which covers two full payloads and a short last one.
  for (uint8_t i = 0; i < 15; ++i) ts.push_back(TS(i));
  auto pkts = e.Encode(ts);
  ASSERT_TRUE(pkts);
  ASSERT_EQ(pkts->size(), 3u);
  const size_t sizes[] = {1316, 1316, 188};
  for (size_t i = 0; i < 3; ++i) {
    const auto& p = (*pkts)[i];
    EXPECT_EQ(p.Payload.size(), sizes[i]);
    EXPECT_EQ(p.PayloadType, 33);
    EXPECT_FALSE(p.Marker);
    EXPECT_EQ(p.Timestamp, 0u);
    EXPECT_EQ(p.SequenceNumber, 1 + i);
  }
  // Back to back, in order: the second packet starts with the eighth.
  EXPECT_EQ((*pkts)[1].Payload[1], 7);
  // The last byte of the last payload belongs to the fifteenth packet, tag 14.
  EXPECT_EQ((*pkts)[2].Payload[187], 14);

  EXPECT_TRUE(e.Encode({})->empty());
}

TEST(MPEGTSEncoder, RefusesPacketsOfOtherSizes) {
  Encoder e;
  e.InitialSequenceNumber = 1;
  ASSERT_TRUE(e.Init());
  // The valid packet comes first, so the test passes only if the whole list is checked before any
  // packet is made.
  auto r = e.Encode({TS(0), common::SharedBytes::Copy(std::vector<uint8_t>{SyncByte, 0})});
  EXPECT_EQ(ErrorOf(r), "invalid TS packet size: 2");
  // No sequence number was used.
  auto ok = e.Encode({TS(0)});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->front().SequenceNumber, 1);
}

TEST(MPEGTSEncoder, SmallPayloadMaxSizeStillCarriesOne) {
  Encoder e;
  // 100 / 188 is 0, which the encoder raises to one TS packet per RTP packet; the payloads are
  // then larger than `PayloadMaxSize`.
  e.PayloadMaxSize = 100;
  ASSERT_TRUE(e.Init());
  auto pkts = e.Encode({TS(0), TS(1)});
  ASSERT_TRUE(pkts);
  EXPECT_EQ(pkts->size(), 2u);
}

TEST(MPEGTSDecoder, Payloads) {
  struct Case {
    const char* name;
    common::Bytes payload;
    std::string error;
    size_t count;
  };
  auto cat = [](std::initializer_list<common::SharedBytes> parts) {
    common::Bytes b;
    for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
  };
  common::Bytes bad_second = cat({TS(1), TS(2)});
  // Offset 188 is the first byte of the second packet; the first stays valid, yet the whole
  // payload must be refused.
  bad_second[188] = 0x48;
  const Case cases[] = {
      {"two packets", cat({TS(1), TS(2)}), "", 2},
      {"empty", {}, "empty MPEG-TS payload", 0},
      {"one byte too many", [&] { auto b = cat({TS(1), TS(2)}); b.push_back(0); return b; }(),
       "payload length 377 is not a multiple of 188", 0},
      {"second packet without sync byte", bad_second, "missing sync byte at offset 188: got 0x48", 0},
  };
  for (const auto& c : cases) {
    Decoder d;
    ASSERT_TRUE(d.Init());
    rtp::Packet p;
    p.Payload = common::SharedBytes(c.payload);
    auto r = d.Decode(p);
    EXPECT_EQ(ErrorOf(r), c.error) << c.name;
    if (r) {
      ASSERT_EQ(r->size(), c.count) << c.name;
      // Comparing addresses, not contents, proves that the result is a slice of the payload and
      // not a copy. Index 1 exists because the one case that succeeds has two packets.
      EXPECT_EQ((*r)[1].data(), p.Payload.data() + 188) << c.name;
      EXPECT_EQ((*r)[1][5], 2) << c.name;
    }
  }
}

}  // namespace
}  // namespace rivelka::format::rtpmpegts
