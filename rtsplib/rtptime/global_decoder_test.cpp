#include "rtsplib/rtptime/global_decoder.hpp"

#include <gtest/gtest.h>

#include "rtsplib/format/h264.hpp"

namespace rivelka::rtptime {
namespace {

using namespace std::chrono_literals;

// A track whose packets anchor timing when their first payload byte is 1.
class Track : public GlobalDecoderTrack {
 public:
  explicit Track(int rate) : rate_(rate) {}
  int ClockRate() const override { return rate_; }
  bool PTSEqualsDTS(const rtp::Packet& pkt) const override { return !pkt.Payload.empty() && pkt.Payload[0] == 1; }

 private:
  int rate_;
};

rtp::Packet Pkt(uint32_t ts, bool anchor = true) {
  rtp::Packet p;
  p.Timestamp = ts;
  p.Payload = common::SharedBytes(common::Bytes{static_cast<uint8_t>(anchor ? 1 : 0)});
  return p;
}

class GlobalDecoderTest : public ::testing::Test {
 protected:
  GlobalDecoderTest() {
    dec.Clock = &clock;
    dec.Initialize();
  }
  common::ManualClock clock;
  GlobalDecoder dec;
};

TEST_F(GlobalDecoderTest, FirstAnchoringPacketIsZero) {
  Track video(90000);
  Track unknown(0);
  EXPECT_EQ(dec.Decode(unknown, Pkt(1000)), std::nullopt);
  EXPECT_EQ(dec.Decode(video, Pkt(5000, false)), std::nullopt);
  EXPECT_EQ(dec.Decode(video, Pkt(8000)), 0);
  EXPECT_EQ(dec.Decode(video, Pkt(11000, false)), 3000);
  // A timestamp below the previous one (B-frames) gives a smaller PTS.
  EXPECT_EQ(dec.Decode(video, Pkt(8000, false)), 0);
  EXPECT_EQ(dec.Decode(unknown, Pkt(1000)), std::nullopt);
}

TEST_F(GlobalDecoderTest, TimestampWrapGoesOnForward) {
  Track video(90000);
  const auto p = dec.Decode(video, Pkt(4'294'967'000));
  ASSERT_TRUE(p);
  EXPECT_EQ(dec.Decode(video, Pkt(200)), *p + 496);
  // A jump of more than 2^31 ticks reads as a jump back.
  EXPECT_EQ(dec.Decode(video, Pkt(200 + 0x80000001u)), *p + 496 - 0x7FFFFFFF);
}

TEST_F(GlobalDecoderTest, LaterTrackStartsAtTheElapsedTime) {
  Track video(90000);
  Track audio(48000);
  EXPECT_EQ(dec.Decode(video, Pkt(1000)), 0);
  clock.Advance(2s);
  EXPECT_EQ(dec.Decode(video, Pkt(181000)), 180000);  // re-anchors the reference
  clock.Advance(500ms);
  EXPECT_EQ(dec.Decode(audio, Pkt(777, false)), std::nullopt);
  EXPECT_EQ(dec.Decode(audio, Pkt(777)), 24000 + 96000);
  EXPECT_EQ(dec.Decode(audio, Pkt(777 + 960)), 120960);
  // Only the leading track re-anchors; a non-anchoring packet does not.
  clock.Advance(1s);
  EXPECT_EQ(dec.Decode(video, Pkt(271000, false)), 270000);
  Track late(90000);
  EXPECT_EQ(dec.Decode(late, Pkt(5)), 180000 + 135000);
}

TEST_F(GlobalDecoderTest, Formats) {
  format::H264 h264;
  h264.PayloadTyp = 96;
  rtp::Packet nonidr = Pkt(1000);
  nonidr.Payload = common::SharedBytes(common::Bytes{0x41, 0x9A});  // non-IDR slice
  rtp::Packet idr = Pkt(4000);
  idr.Payload = common::SharedBytes(common::Bytes{0x65, 0x88});  // IDR slice
  EXPECT_EQ(dec.Decode(h264, nonidr), std::nullopt);
  EXPECT_EQ(dec.Decode(h264, idr), 0);
  nonidr.Timestamp = 7000;
  EXPECT_EQ(dec.Decode(h264, nonidr), 3000);
}

}  // namespace
}  // namespace rivelka::rtptime
