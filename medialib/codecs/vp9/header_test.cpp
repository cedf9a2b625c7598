/*
 * Checks the VP9 header reader field by field, along with the VP8 and VP9 key-frame tests. Key
 * frames in the main table are packed from pairs of value and bit width, so a case spells out only
 * its colour and size fields; other tests use literal bytes or shorter packed headers. Between
 * them they cover full headers, headers that end early with success, and headers that fail. The
 * VP8 test has its own namespace at the end, where the unqualified IsRandomAccess means the VP8
 * function.
 */
#include "medialib/codecs/vp9/header.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "medialib/codecs/vp8/is_random_access.hpp"
#include "medialib/marshal_cases_test_util.hpp"

namespace pelkora::vp9 {
namespace {

using namespace pelkora::testing;

// A shown key frame of the given profile: the fields up to the sync code,
// then `rest` (color_config() and frame_size()).
std::vector<uint8_t> KeyFrame(uint8_t profile, const Fields& rest) {
  // The low profile bit is packed first, matching the reader: profile 2 becomes the bits 0, 1.
  Fields f = {{2, 2},                // frame_marker
              {profile & 1, 1},      // profile_low_bit
              {profile >> 1, 1}};    // profile_high_bit
  // Only profile 3 has this bit; without it the reader would skip show_existing_frame and take
  // each later field one bit late.
  if (profile == 3) f.push_back({0, 1});  // reserved_zero
  // Up to the end of the sync code this makes 32 bits, or 33 for profile 3, so `rest` starts on a
  // byte boundary except in profile 3.
  f.insert(f.end(), {{0, 1},              // show_existing_frame
                     {0, 1},              // frame_type: key frame
                     {1, 1},              // show_frame
                     {0, 1},              // error_resilient_mode
                     {0x49, 8}, {0x83, 8}, {0x42, 8}});  // frame_sync_code
  f.insert(f.end(), rest.begin(), rest.end());
  return Pack(f);
}

TEST(VP9Header, KeyFrames) {
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    uint8_t profile;
    Header_ColorConfig color;
    int width, height;
    uint8_t chroma_subsampling;
  };
  // Sizes are packed as one less than the expected value, so 351 stands for a width of 352. The
  // profile 3 row takes both ends of the range: 65535 gives 65536 and 0 gives 1.
  const Case cases[] = {
      {"profile 0",
       KeyFrame(0, {{2, 3} /* color_space BT.709 */, {0, 1} /* color_range */,
             {351, 16} /* width - 1 */, {287, 16} /* height - 1 */}),
       0, {false, 8, 2, false, true, true}, 352, 288, 1},
      {"profile 1, 4:2:2",
       KeyFrame(1, {{1, 3} /* color_space BT.601 */, {1, 1} /* color_range */,
             {1, 1} /* subsampling_x */, {0, 1} /* subsampling_y */, {0, 1} /* reserved_zero */,
             {639, 16}, {479, 16}}),
       1, {false, 8, 1, true, true, false}, 640, 480, 2},
      {"profile 1, 4:4:4",
       KeyFrame(1, {{1, 3}, {0, 1}, {0, 1} /* subsampling_x */, {0, 1} /* subsampling_y */,
             {0, 1}, {15, 16}, {15, 16}}),
       1, {false, 8, 1, false, false, false}, 16, 16, 3},
      {"profile 2, 10 bit",
       KeyFrame(2, {{0, 1} /* ten_or_twelve_bit */, {2, 3}, {0, 1}, {1919, 16}, {1079, 16}}),
       2, {false, 10, 2, false, true, true}, 1920, 1080, 1},
      {"profile 2, 12 bit",
       KeyFrame(2, {{1, 1} /* ten_or_twelve_bit */, {2, 3}, {0, 1}, {1, 16}, {1, 16}}),
       2, {true, 12, 2, false, true, true}, 2, 2, 1},
      {"profile 3, RGB",
       KeyFrame(3, {{1, 1} /* twelve bit */,
             {7, 3} /* color_space RGB */, {0, 1} /* reserved_zero */, {65535, 16}, {0, 16}}),
       3, {true, 12, 7, true, false, false}, 65536, 1, 3},
      {"profile 0, RGB keeps the subsampling flags clear",
       KeyFrame(0, {{7, 3}, {99, 16}, {99, 16}}), 0, {false, 8, 7, true, false, false}, 100, 100, 3},
  };
  // The fields' order in the record: TenOrTwelveBit, BitDepth, ColorSpace,
  // ColorRange, SubsamplingX, SubsamplingY.
  for (const auto& c : cases) {
    Header h;
    ASSERT_EQ(ErrorOf(h.Unmarshal(c.frame)), "") << c.name;
    EXPECT_EQ(h.Profile, c.profile) << c.name;
    EXPECT_FALSE(h.NonKeyFrame) << c.name;
    EXPECT_TRUE(h.ShowFrame) << c.name;
    // The checks below dereference the optional, which is undefined when it is empty, so the test
    // must stop here if it is.
    ASSERT_TRUE(h.ColorConfig) << c.name;
    EXPECT_EQ(h.ColorConfig->TenOrTwelveBit, c.color.TenOrTwelveBit) << c.name;
    EXPECT_EQ(h.ColorConfig->BitDepth, c.color.BitDepth) << c.name;
    EXPECT_EQ(h.ColorConfig->ColorSpace, c.color.ColorSpace) << c.name;
    EXPECT_EQ(h.ColorConfig->ColorRange, c.color.ColorRange) << c.name;
    EXPECT_EQ(h.ColorConfig->SubsamplingX, c.color.SubsamplingX) << c.name;
    EXPECT_EQ(h.ColorConfig->SubsamplingY, c.color.SubsamplingY) << c.name;
    EXPECT_EQ(h.Width(), c.width) << c.name;
    EXPECT_EQ(h.Height(), c.height) << c.name;
    EXPECT_EQ(h.ChromaSubsampling(), c.chroma_subsampling) << c.name;
    EXPECT_TRUE(IsRandomAccess(c.frame)) << c.name;

    // Every shorter frame is cut inside a field that is read.
    for (size_t n = 0; n < c.frame.size(); ++n) {
      // A new record is used for each length, and n = 0 covers the empty frame. The first profile
      // 0 frame needs 32 + 4 + 32 = 68 bits, hence 9 bytes; cut to 8 it has 64 bits, and the space
      // check for the frame size fails.
      Header cut;
      EXPECT_EQ(ErrorOf(cut.Unmarshal(common::ByteView(c.frame).first(n))), "not enough bits") << c.name << " " << n;
    }
  }
}

// The frame is written out in bytes, so this case doesn't depend on the packing helper. The colour
// fields take 4 bits, which shifts both sizes by half a byte: the digits 0, 05, F give 0x005F = 95
// and a width of 96, and 0, 04, F give 0x004F = 79 and a height of 80.
TEST(VP9Header, FirstByteOfTheKeyFrameExample) {
  const std::vector<uint8_t> frame = {
      0x82,              // 10 0 0 0 0 1 0: marker, profile 0, not show-existing, key frame, shown
      0x49, 0x83, 0x42,  // frame_sync_code
      0x00,              // color_space 000, color_range 0, width - 1 bits 0000
      0x05,              // 0000 0101
      0xF0,              // 1111: width - 1 = 0x005F; height - 1 bits 0000
      0x04,              // 0000 0100
      0xF0,              // 1111: height - 1 = 0x004F; padding
  };
  Header h;
  ASSERT_TRUE(h.Unmarshal(frame));
  EXPECT_EQ(h.ColorConfig->BitDepth, 8);
  EXPECT_EQ(h.ChromaSubsampling(), 1);
  EXPECT_EQ(h.Width(), 96);
  EXPECT_EQ(h.Height(), 80);
}

TEST(VP9Header, FramesWithoutColorOrSize) {
  // Inter frame: marker, profile 0, not show-existing, frame_type 1, shown, not resilient.
  const auto inter = Pack({{2, 2}, {0, 1}, {0, 1}, {0, 1}, {1, 1}, {1, 1}, {0, 1}});
  Header h;
  ASSERT_TRUE(h.Unmarshal(inter));
  EXPECT_TRUE(h.NonKeyFrame);
  EXPECT_FALSE(h.ColorConfig);
  EXPECT_FALSE(h.FrameSize);
  EXPECT_EQ(h.Width(), 0);
  EXPECT_EQ(h.Height(), 0);
  // The answer without a colour configuration equals the one for 4:2:0, so this value alone
  // doesn't tell the two apart.
  EXPECT_EQ(h.ChromaSubsampling(), 1);
  EXPECT_FALSE(IsRandomAccess(inter));

  // Show-existing frame of profile 1 with frame_to_show_map_idx 5.
  const auto existing = Pack({{2, 2}, {1, 1}, {0, 1}, {1, 1}, {5, 3}});
  // The packed header is 2 + 2 + 1 + 3 = 8 bits long, a single byte, and reads successfully
  // because nothing after the index is asked for.
  Header s;
  ASSERT_TRUE(s.Unmarshal(existing));
  EXPECT_EQ(s.Profile, 1);
  EXPECT_TRUE(s.ShowExistingFrame);
  EXPECT_EQ(s.FrameToShowMapIdx, 5);
  EXPECT_FALSE(s.NonKeyFrame);
  EXPECT_FALSE(s.FrameSize);
  // The frame type is not read for such a frame, so NonKeyFrame stays false and the frame counts
  // as a starting point.
  EXPECT_TRUE(IsRandomAccess(existing));
}

TEST(VP9Header, Errors) {
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    std::string error;
  };
  // Each sync row spoils one byte and keeps the earlier ones right, because the reader compares
  // them in order and reports the first mismatch. The two profile 3 rows use 6 bits up to
  // show_existing_frame, which leaves 2 bits where the next read needs 3.
  const Case cases[] = {
      {"empty", {}, "not enough bits"},
      {"marker 01", {0x42, 0x49, 0x83, 0x42}, "invalid frame marker"},
      {"marker 11", {0xC2, 0x49, 0x83, 0x42}, "invalid frame marker"},
      {"sync byte 0", {0x82, 0x48, 0x83, 0x42, 0, 0, 0, 0, 0}, "wrong frame_sync_byte_0"},
      {"sync byte 1", {0x82, 0x49, 0x84, 0x42, 0, 0, 0, 0, 0}, "wrong frame_sync_byte_1"},
      {"sync byte 2", {0x82, 0x49, 0x83, 0x43, 0, 0, 0, 0, 0}, "wrong frame_sync_byte_2"},
      {"show-existing index cut", {0xB4}, "not enough bits"},  // 10 1 1 0 1 00: profile 3, idx needs 3 bits
      {"profile 3 cut in the frame type flags", {0xB0}, "not enough bits"},  // 10 1 1 0 0 0 0
  };
  for (const auto& c : cases) {
    Header h;
    EXPECT_EQ(ErrorOf(h.Unmarshal(c.frame)), c.error) << c.name;
    EXPECT_FALSE(IsRandomAccess(c.frame)) << c.name;
  }
}

}  // namespace
}  // namespace pelkora::vp9

namespace pelkora::vp8 {
namespace {

TEST(VP8, IsRandomAccess) {
  // The empty frame must be answered without touching its first byte.
  EXPECT_FALSE(IsRandomAccess({}));
  EXPECT_FALSE(IsRandomAccess(std::vector<uint8_t>{0x11}));  // frame type 1: inter frame
  // 0x10 differs from 0x11 only in the lowest bit, the one that decides.
  EXPECT_TRUE(IsRandomAccess(std::vector<uint8_t>{0x10}));
}

}  // namespace
}  // namespace pelkora::vp8
