/*
 * Checks StreamInfo in both directions against one hand-packed body. The first test parses it,
 * compares the fields, marshals it back to identical bytes and then tries the upper limits and a
 * short input. The second starts from the same parsed body and spoils one field at a time,
 * expecting Marshal to refuse with an exact message.
 */
#include "medialib/codecs/flac/stream_info.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_util.hpp"

namespace pelkora::flac {
namespace {

using Bytes = std::vector<uint8_t>;

using common::testing::ErrorOf;

// Gives 34 bytes: 18 of packed fields, then 16 of MD5. Fields cross byte borders: in 0x42 the 4
// ends the sample rate (0x0AC44), and the 2 (binary 0010) holds channels - 1 = 1 and the top bit
// of the bit depth.
Bytes Body() {
  Bytes b = {
      0x10, 0x00,              // minimum block size 4096
      0x10, 0x00,              // maximum block size 4096
      0x00, 0x00, 0x0E,        // minimum frame size 14
      0x00, 0x1A, 0x2B,        // maximum frame size 6699
      0x0A, 0xC4, 0x42,        // sample rate 44100 (20 bits), channels - 1 = 1 (3 bits), bit depth - 1 ...
      0xF0,                    // ... = 15 (5 bits), total samples bits 35-32
      0x00, 0x5A, 0x12, 0x34,  // total samples bits 31-0: 5902900
  };
  for (uint8_t i = 0; i < 16; ++i) b.push_back(static_cast<uint8_t>(0xA0 + i));  // MD5
  return b;
}

TEST(FLACStreamInfo, RoundTrip) {
  const Bytes body = Body();
  StreamInfo si;
  ASSERT_EQ(ErrorOf(si.Unmarshal(body)), "");
  EXPECT_EQ(si.MinBlockSize, 4096);
  EXPECT_EQ(si.MaxBlockSize, 4096);
  EXPECT_EQ(si.MinFrameSize, 14u);
  EXPECT_EQ(si.MaxFrameSize, 6699u);
  EXPECT_EQ(si.SampleRate, 44100u);
  EXPECT_EQ(si.ChannelCount, 2);
  EXPECT_EQ(si.BitDepth, 16);
  EXPECT_EQ(si.TotalSamples, 5902900u);
  EXPECT_EQ(si.MD5[0], 0xA0);
  EXPECT_EQ(si.MD5[15], 0xAF);
  auto out = si.Marshal();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, body);

  // Bytes after the body are ignored; extreme values survive the trip.
  Bytes longer = body;
  longer.push_back(0x99);
  ASSERT_EQ(ErrorOf(si.Unmarshal(longer)), "");
  StreamInfo wide = si;
  // Channels and bit depth are stored minus one, so 8 and 32 fill their 3 and 5 bits with ones (7
  // and 31).
  wide.ChannelCount = 8;
  wide.BitDepth = 32;
  wide.SampleRate = 0xFFFFF;
  wide.TotalSamples = (uint64_t{1} << 36) - 1;
  wide.MaxFrameSize = 0xFFFFFF;
  StreamInfo back;
  ASSERT_EQ(ErrorOf(back.Unmarshal(*wide.Marshal())), "");
  EXPECT_EQ(back, wide);

  // One byte short of the 34 needed.
  EXPECT_EQ(ErrorOf(si.Unmarshal(common::ByteView(body).first(33))), "not enough bytes");
}

TEST(FLACStreamInfo, MarshalRejectsValuesTooWide) {
  StreamInfo base;
  ASSERT_TRUE(base.Unmarshal(Body()));
  // Changes a copy, so base stays valid and each case has a single bad field to be reported.
  auto with = [&](auto change) {
    StreamInfo s = base;
    change(s);
    return s;
  };
  struct Case {
    const char* name;
    StreamInfo si;
    std::string error;
  };
  const Case cases[] = {
      {"no channel", with([](StreamInfo& s) { s.ChannelCount = 0; }), "invalid channel count (0)"},
      {"nine channels", with([](StreamInfo& s) { s.ChannelCount = 9; }), "invalid channel count (9)"},
      {"bit depth 0", with([](StreamInfo& s) { s.BitDepth = 0; }), "invalid bit depth (0)"},
      {"bit depth 33", with([](StreamInfo& s) { s.BitDepth = 33; }), "invalid bit depth (33)"},
      {"rate past 20 bits", with([](StreamInfo& s) { s.SampleRate = 1 << 20; }),
       "sample rate (1048576) doesn't fit in 20 bits"},
      {"frame size past 24 bits", with([](StreamInfo& s) { s.MinFrameSize = 1 << 24; }),
       "minimum frame size (16777216) doesn't fit in 24 bits"},
      {"total samples past 36 bits", with([](StreamInfo& s) { s.TotalSamples = uint64_t{1} << 36; }),
       "total samples (68719476736) doesn't fit in 36 bits"},
  };
  for (const auto& c : cases) {
    auto out = c.si.Marshal();
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().Message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace pelkora::flac
