#include <gtest/gtest.h>

#include "common/test_util.hpp"
#include "rtsplib/format/rtpsimpleaudio/decoder.hpp"
#include "rtsplib/format/rtpsimpleaudio/encoder.hpp"

namespace rivelka::format::rtpsimpleaudio {
namespace {

using common::testing::ErrorOf;

TEST(SimpleAudioEncoder, OneFramePerPacketWhateverItsSize) {
  Encoder e;
  e.PayloadType = 111;
  e.SSRC = 0x01020304;
  e.InitialSequenceNumber = 65535;
  ASSERT_TRUE(e.Init());
  EXPECT_EQ(e.PayloadMaxSize, 1450);
  EXPECT_EQ(e.NextSequenceNumber(), 65535);

  // Above PayloadMaxSize, and sent whole without a copy.
  const common::SharedBytes big(common::Bytes(2000, 0xAB));
  auto a = e.Encode(big);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Payload.data(), big.data());
  EXPECT_EQ(a->Payload.size(), 2000u);
  EXPECT_EQ(a->PayloadType, 111);
  EXPECT_EQ(a->SSRC, 0x01020304u);
  EXPECT_EQ(a->SequenceNumber, 65535);
  EXPECT_EQ(a->Timestamp, 0u);
  EXPECT_FALSE(a->Marker);
  EXPECT_EQ(e.NextSequenceNumber(), 0);

  auto b = e.Encode(common::SharedBytes::Copy(std::vector<uint8_t>{1, 2, 3}));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->SequenceNumber, 0);
  EXPECT_EQ(e.NextSequenceNumber(), 1);
}

TEST(SimpleAudioEncoder, NextSequenceNumberAfterRandomStart) {
  Encoder e;
  ASSERT_TRUE(e.Init());
  EXPECT_EQ(e.NextSequenceNumber(), *e.InitialSequenceNumber);
}

TEST(SimpleAudioDecoder, PayloadIsTheFrame) {
  Decoder d;
  ASSERT_TRUE(d.Init());
  rtp::Packet p;
  EXPECT_EQ(ErrorOf(d.Decode(p)), "payload is too short");
  p.Payload = common::SharedBytes::Copy(std::vector<uint8_t>{0xFC, 1, 2});
  auto f = d.Decode(p);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data(), p.Payload.data());
  EXPECT_EQ(f->size(), 3u);
}

}  // namespace
}  // namespace rivelka::format::rtpsimpleaudio
