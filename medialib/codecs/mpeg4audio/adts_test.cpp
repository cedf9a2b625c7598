/*
 * Tests ADTS splitting and joining around one handmade header that announces a 107-byte frame.
 * `Frame` adds the payload, and the error cases patch header bytes or change the payload size so
 * that the two disagree. Packets hold views, so tests that go on to use the access units keep the
 * bytes in named locals.
 */
#include "medialib/codecs/mpeg4audio/adts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "medialib/marshal_cases_test_util.hpp"

namespace pelkora::mpeg4audio {
namespace {

using Bytes = std::vector<uint8_t>;

using namespace pelkora::testing;

// AAC LC, 48 kHz, stereo, with a 100-byte access unit.
const Bytes kHeader = {
    0xFF, 0xF1,  // syncword, MPEG-4, layer 0, protection_absent
    0x4C,        // profile 1 (LC), frequency index 3 (48000), channel configuration high bit 0
    0x80,        // channel configuration low bits 10, frame length bits 12-11 00
    0x0D,        // frame length bits 10-3: 107 >> 3
    0x7F,        // frame length bits 2-0 (011), buffer fullness high bits
    0xFC,        // buffer fullness low bits, one raw data block
};

// Does not touch the length field in the header. With `kHeader`, only `au_len` 100 makes a
// consistent frame.
Bytes Frame(const Bytes& header, size_t au_len, uint8_t fill) {
  Bytes f = header;
  f.insert(f.end(), au_len, fill);
  return f;
}

TEST(ADTS, MarshalHeader) {
  const Bytes au(100, 0xAB);
  ADTSPackets pkts = {{ObjectType::AACLC, 48000, 2, 2, au}};
  auto out = pkts.Marshal();
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, Frame(kHeader, 100, 0xAB));
}

TEST(ADTS, UnmarshalTwoFrames) {
  Bytes in = Frame(kHeader, 100, 0x01);
  const Bytes second = Frame(kHeader, 100, 0x02);
  in.insert(in.end(), second.begin(), second.end());

  ADTSPackets pkts;
  ASSERT_EQ(ErrorOf(pkts.Unmarshal(in)), "");
  ASSERT_EQ(pkts.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(pkts[i].Type, ObjectType::AACLC);
    EXPECT_EQ(pkts[i].SampleRate, 48000);
    EXPECT_EQ(pkts[i].ChannelConfig, 2);
    EXPECT_EQ(pkts[i].ChannelCount, 2);
    EXPECT_EQ(pkts[i].AU.size(), 100u);
    // The fill bytes 0x01 and 0x02 tell the two units apart.
    EXPECT_EQ(pkts[i].AU[0], i + 1);
  }
  // Access units are views into the input.
  EXPECT_EQ(pkts[0].AU.data(), in.data() + 7);
  // The second unit starts after a 107-byte frame and a 7-byte header.
  EXPECT_EQ(pkts[1].AU.data(), in.data() + 114);

  // Three stray bytes after the frames: the frames stay appended.
  in.insert(in.end(), {0xFF, 0xF1, 0x4C});
  ADTSPackets partial;
  // Three bytes are fewer than the 8 needed for a header and one byte of unit, so the third round
  // fails before looking at the syncword.
  EXPECT_EQ(ErrorOf(partial.Unmarshal(in)), "invalid length");
  EXPECT_EQ(partial.size(), 2u);
}

TEST(ADTS, UnmarshalErrors) {
  auto with = [](size_t index, uint8_t value) {
    Bytes h = kHeader;
    h[index] = value;
    return h;
  };
  // Frame length 7 + 5121 = 5128 = 0b1_0100_0000_1000: bits 12-11 10, 10-3 0x81, 2-0 000.
  Bytes too_big = kHeader;
  // 0x82 keeps the channel bits 10 and sets the top length bits to 10, so the length is 4096 +
  // (0x81 << 3) = 5128.
  too_big[3] = 0x82;
  too_big[4] = 0x81;
  too_big[5] = 0x1F;

  // Checks run in a fixed order, so each input is valid up to the one it targets. "header only"
  // has 7 bytes, one below the minimum, and "AU cut short" announces 107 bytes but supplies 106.
  ExpectUnmarshalErrors<ADTSPackets>({
    {"empty", {}, "invalid length"},
    {"header only", kHeader, "invalid length"},
    {"bad syncword", Frame(with(1, 0xE1), 100, 0), "invalid syncword"},
    {"CRC present", Frame(with(1, 0xF0), 100, 0), "CRC is not supported"},
    {"frequency index 13", Frame(with(2, 0x74), 100, 0), "invalid sample rate index: 13"},
    {"AU too big", Frame(too_big, 5121, 0), "access unit size (5121) is too big, maximum is 5120"},
    {"two raw data blocks", Frame(with(6, 0xFD), 100, 0), "frame count greater than 1 is not supported"},
    {"AU cut short", Frame(kHeader, 99, 0), "invalid frame length"},
  });

  // Frame lengths that leave no access unit.
  for (int frame_len : {0, 6, 7}) {
    Bytes h = kHeader;
    // Keeps the channel bits and clears the top two length bits, leaving the small length to the
    // next two bytes.
    h[3] = 0x80;
    h[4] = static_cast<uint8_t>(frame_len >> 3);
    h[5] = static_cast<uint8_t>(((frame_len & 7) << 5) | 0x1F);
    ADTSPackets pkts;
    // The unit lengths come out as -7, -1 and 0. The buffer has 17 bytes, so the minimum size test
    // passes first.
    EXPECT_EQ(ErrorOf(pkts.Unmarshal(Frame(h, 10, 0))), "invalid FrameLen") << frame_len;
  }
}

TEST(ADTS, MarshalDerivesAndChecksChannelConfig) {
  const Bytes au(10, 0);
  ADTSPackets pkts = {{ObjectType::AACLC, 44100, 0, 2, au}};
  ASSERT_TRUE(pkts.Marshal());
  EXPECT_EQ(pkts[0].ChannelConfig, 2);

  // Eight channels are configuration 7; a non-zero configuration wins over the count.
  ADTSPackets eight = {{ObjectType::AACLC, 44100, 0, 8, au}, {ObjectType::AACLC, 44100, 1, 5, au}};
  // The second packet claims 5 channels with configuration 1. The count has no field in the
  // header, so it reads back as 1.
  auto out = eight.Marshal();
  ASSERT_TRUE(out);
  ADTSPackets back;
  ASSERT_EQ(ErrorOf(back.Unmarshal(*out)), "");
  EXPECT_EQ(back[0].ChannelCount, 8);
  EXPECT_EQ(back[1].ChannelCount, 1);

  // One byte over the limit: 8185 + 7 = 8192 needs a 14th bit.
  const Bytes big(MaxADTSWritableAccessUnitSize + 1, 0);
  const Bytes biggest(MaxADTSWritableAccessUnitSize, 0);
  struct Case {
    const char* name;
    ADTSPacket pkt;
    std::string error;
  };
  // Seven channels fail because configuration 7 stands for eight. Configuration 8 is non-zero, so
  // it is not derived from the count and reaches the 3-bit check.
  const Case cases[] = {
      {"object type 0", {ObjectType{}, 48000, 2, 2, au}, "ADTS only supports ObjectType 1-4, got 0"},
      {"object type 5", {ObjectType::SBR, 48000, 2, 2, au}, "ADTS only supports ObjectType 1-4, got 5"},
      {"frequency without index", {ObjectType::AACLC, 50000, 2, 2, au}, "invalid sample rate: 50000"},
      {"seven channels", {ObjectType::AACLC, 48000, 0, 7, au}, "invalid channel count (7)"},
      {"configuration past 3 bits", {ObjectType::AACLC, 48000, 8, 0, au}, "channel configuration (8) doesn't fit in 3 bits"},
      {"AU past the frame length field", {ObjectType::AACLC, 48000, 2, 2, big},
       "access unit size (8185) is too big, maximum is 8184"},
  };
  for (const auto& c : cases) {
    // A fresh copy is needed because `Marshal` may change its packets and the cases are const.
    ADTSPackets one = {c.pkt};
    auto res = one.Marshal();
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().Message(), c.error) << c.name;
  }
  ADTSPackets largest = {{ObjectType::AACMain, 96000, 7, 8, biggest}};
  auto res = largest.Marshal();
  ASSERT_TRUE(res);
  // 8184 + 7 = 8191 sets all 13 bits of the frame length. It is not read back here, as `Unmarshal`
  // stops at 5120-byte units.
  EXPECT_EQ(res->size(), 8191u);
}

// Every prefix of two valid frames either fails or yields whole frames.
TEST(ADTS, EveryPrefix) {
  Bytes in = Frame(kHeader, 100, 0x01);
  const Bytes second = Frame(kHeader, 100, 0x02);
  in.insert(in.end(), second.begin(), second.end());
  for (size_t n = 0; n <= in.size(); ++n) {
    ADTSPackets pkts;
    auto ok = pkts.Unmarshal(common::ByteView(in).first(n));
    // Only cuts at a frame end succeed, and n = 0 fails too. At 110 the 3 left over give "invalid
    // length"; at 120 the second header is whole but its unit is not, giving "invalid frame
    // length".
    EXPECT_EQ(static_cast<bool>(ok), n == 107 || n == 214) << n;
  }
}

}  // namespace
}  // namespace pelkora::mpeg4audio
