#include "medialib/codecs/h265/sps.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/test_util.hpp"
#include "medialib/codecs/h265/syntax_test_util.hpp"

namespace pelkora::h265 {
namespace {

using testing::BitWriter;
using testing::MakeSPS;
using testing::RPS;
using testing::SPSParams;

using common::testing::ErrorOf;

// The SPS of an x265 1920x1080 stream coded as 1920x1088 (minimum coding
// block 16), 25 frames per second, with B-frames. Fields don't keep to byte
// boundaries: each comment names the fields that end in its bytes.
const std::vector<uint8_t> kX265SPS1080p = {
    0x42, 0x01,                    // NAL header: SPS_NUT, layer 0, temporal id 0
    0x01,                          // VPS id 0, max_sub_layers_minus1 0, temporal_id_nesting 1
    0x01, 0x60, 0x00, 0x00, 0x03,  // profile space 0, tier 0, Main; compatible with Main and Main 10 (03: EP byte)
    0x00, 0x90, 0x00, 0x00, 0x03,  // last compatibility byte; progressive, frame only; reserved (03: EP byte)
    0x00, 0x00, 0x03, 0x00, 0x78,  // reserved zero bits (03: EP byte); general_level_idc 120 (level 4)
    0xA0, 0x03, 0xC0, 0x80, 0x11,  // SPS id 0, chroma_format_idc 1, width 1920, height 1088,
    0x07, 0xCB,                    // conformance window 0 0 0 4 (bottom 8 luma rows), bit depths 8
    0x96, 0x56, 0x64, 0xE4, 0xCA,  // log2 POC lsb 8; dec buffering 5, reorder 2, latency 5; block sizes;
    0xF0,                          // SAO on, no short-term sets in the SPS, temporal MVP, strong smoothing
    0x16, 0x80, 0x80,              // VUI: aspect ratio 1 (square), video format 5
    0x00, 0x00, 0x03, 0x00, 0x80,  // timing: num_units_in_tick 1 (03: EP byte)
    0x00, 0x00, 0x0C, 0x84,        // time_scale 25; no HRD, no restrictions, no extension, stop bit
};

TEST(H265SPS, X265Stream) {
  SPS sps;
  ASSERT_TRUE(sps.Unmarshal(kX265SPS1080p)) << ErrorOf(sps.Unmarshal(kX265SPS1080p));
  EXPECT_EQ(sps.ProfileTierLevel.GeneralProfileIdc, 1);
  EXPECT_TRUE(sps.ProfileTierLevel.GeneralProfileCompatibilityFlag[1]);
  EXPECT_TRUE(sps.ProfileTierLevel.GeneralProfileCompatibilityFlag[2]);
  EXPECT_TRUE(sps.ProfileTierLevel.GeneralProgressiveSourceFlag);
  EXPECT_EQ(sps.ProfileTierLevel.GeneralLevelIdc, 120);
  EXPECT_EQ(sps.ChromaFormatIdc, 1u);
  EXPECT_EQ(sps.PicWidthInLumaSamples, 1920u);
  EXPECT_EQ(sps.PicHeightInLumaSamples, 1088u);
  ASSERT_TRUE(sps.ConformanceWindow);
  EXPECT_EQ(sps.ConformanceWindow->BottomOffset, 4u);
  EXPECT_EQ(sps.Log2MaxPicOrderCntLsbMinus4, 4u);
  EXPECT_EQ(sps.MaxDecPicBufferingMinus1, std::vector<uint32_t>{4});
  EXPECT_EQ(sps.MaxNumReorderPics, std::vector<uint32_t>{2});
  EXPECT_EQ(sps.MaxLatencyIncreasePlus1, std::vector<uint32_t>{5});
  EXPECT_TRUE(sps.SampleAdaptiveOffsetEnabledFlag);
  EXPECT_TRUE(sps.ShortTermRefPicSets.empty());
  ASSERT_TRUE(sps.VUI);
  EXPECT_EQ(sps.VUI->AspectRatioIdc, 1);
  EXPECT_EQ(sps.VUI->VideoFormat, 5);
  ASSERT_TRUE(sps.VUI->TimingInfo);
  EXPECT_EQ(sps.VUI->TimingInfo->NumUnitsInTick, 1u);
  EXPECT_EQ(sps.VUI->TimingInfo->TimeScale, 25u);
  EXPECT_EQ(sps.Width(), 1920);
  EXPECT_EQ(sps.Height(), 1080);
  EXPECT_EQ(sps.FPS(), 25.0);
}

TEST(H265SPS, SizeAndFrameRate) {
  using Edit = std::function<void(SPSParams&)>;
  struct Case {
    const char* name;
    Edit edit;
    int width;
    int height;
    double fps;
  };
  const Case cases[] = {
      {"4:2:0, window bottom 4",
       [](SPSParams& p) {
         p.height = 1088, p.conformance_window = {{0, 0, 0, 4}};
       },
       1920, 1080, 0},
      {"4:2:2, window bottom 4",
       [](SPSParams& p) {
         p.chroma_format_idc = 2, p.height = 1088, p.conformance_window = {{0, 0, 0, 4}};
       },
       1920, 1084, 0},
      {"4:4:4, window right 8",
       [](SPSParams& p) {
         p.chroma_format_idc = 3, p.conformance_window = {{0, 8, 0, 0}};
       },
       1912, 1080, 0},
      {"monochrome, window left 8",
       [](SPSParams& p) {
         p.chroma_format_idc = 0, p.conformance_window = {{8, 0, 0, 0}};
       },
       1912, 1080, 0},
      {"no window", [](SPSParams& p) { p.height = 1088; }, 1920, 1088, 0},
      {"window leaves one sample",
       [](SPSParams& p) {
         p.width = 16, p.height = 16, p.conformance_window = {{3, 4, 7, 0}};
       },
       2, 2, 0},
      {"largest size", [](SPSParams& p) { p.width = 16384, p.height = 16384; }, 16384, 16384, 0},
      {"60 fps",
       [](SPSParams& p) {
         p.timing = {{1, 60}};
       },
       1920, 1080, 60},
      {"29.97 fps",
       [](SPSParams& p) {
         p.timing = {{1001, 30000}};
       },
       1920, 1080, 30000.0 / 1001},
      {"zero tick",
       [](SPSParams& p) {
         p.timing = {{0, 30000}};
       },
       1920, 1080, 0},
      {"zero time scale",
       [](SPSParams& p) {
         p.timing = {{1001, 0}};
       },
       1920, 1080, 0},
  };
  for (const auto& c : cases) {
    SPS sps;
    ASSERT_TRUE(sps.Unmarshal(MakeSPS(c.edit))) << c.name;
    EXPECT_EQ(sps.Width(), c.width) << c.name;
    EXPECT_EQ(sps.Height(), c.height) << c.name;
    EXPECT_DOUBLE_EQ(sps.FPS(), c.fps) << c.name;
  }
}

TEST(H265SPS, SubLayerOrdering) {
  SPS sps;
  ASSERT_TRUE(sps.Unmarshal(MakeSPS([](SPSParams& p) {
    p.max_sub_layers_minus1 = 2;
    p.max_num_reorder_pics = 3;
  })));
  EXPECT_EQ(sps.MaxNumReorderPics, (std::vector<uint32_t>{3, 3, 3}));
  EXPECT_EQ(sps.ProfileTierLevel.SubLayerLevelPresentFlag, (std::vector<bool>{false, false}));
}

TEST(H265SPS, Errors) {
  const auto too_many_sets = [](BitWriter& w) {
    w.UE(65);
    for (int i = 0; i < 65; ++i) w.UE(0).UE(0);
  };
  const auto negative_pics = [](uint64_t n) { return [n](BitWriter& w) { w.UE(1).UE(n).UE(0); }; };
  const auto positive_pics = [](uint64_t n) { return [n](BitWriter& w) { w.UE(1).UE(0).UE(n); }; };
  const auto golomb_too_long = [](BitWriter& w) { w.U(0, 33).U(1, 1).U(0, 33); };

  struct Case {
    const char* name;
    std::vector<uint8_t> nalu;
    std::string error;
  };
  const Case cases[] = {
      {"empty", {}, "not enough bits"},
      {"one byte", {0x42}, "not enough bits"},
      {"header only", {0x42, 0x01}, "not enough bits"},
      {"a PPS", testing::MakePPS(testing::PPSParams{}), "not a SPS"},
      {"sub-layer level flag", MakeSPS([&](SPSParams& p) {
         p.max_sub_layers_minus1 = 2;
         p.sub_layer_present = {{false, false}, {false, true}};
       }),
       "SubLayerLevelPresentFlag not supported yet"},
      {"sub-layer profile flag", MakeSPS([&](SPSParams& p) {
         p.max_sub_layers_minus1 = 1;
         p.sub_layer_present = {{true, true}};
       }),
       "SubLayerProfilePresentFlag not supported yet"},
      {"chroma_format_idc 4", MakeSPS([&](SPSParams& p) { p.chroma_format_idc = 4; }), "invalid chroma_format_idc"},
      {"width 0", MakeSPS([&](SPSParams& p) { p.width = 0; }), "invalid pic_width_in_luma_samples"},
      {"width 16385", MakeSPS([&](SPSParams& p) { p.width = 16385; }), "invalid pic_width_in_luma_samples"},
      {"height 0", MakeSPS([&](SPSParams& p) { p.height = 0; }), "invalid pic_height_in_luma_samples"},
      {"height 2^32-2", MakeSPS([&](SPSParams& p) { p.height = 0xFFFFFFFE; }), "invalid pic_height_in_luma_samples"},
      {"window as wide as the picture", MakeSPS([&](SPSParams& p) {
         p.width = 16;
         p.conformance_window = {{4, 4, 0, 0}};
       }),
       "invalid conformance window"},
      {"window as high as the picture (4:2:2)", MakeSPS([&](SPSParams& p) {
         p.chroma_format_idc = 2;
         p.height = 16;
         p.conformance_window = {{0, 0, 8, 8}};
       }),
       "invalid conformance window"},
      // 2 x (2^31 + 2^31) wraps to 0 in 32-bit arithmetic
      {"window offsets that wrap", MakeSPS([&](SPSParams& p) {
         p.conformance_window = {{0x80000000, 0x80000000, 0, 0}};
       }),
       "invalid conformance window"},
      {"65 short-term sets", MakeSPS([&](SPSParams& p) { p.write_sets = too_many_sets; }),
       "num_short_term_ref_pic_sets exceeds 64"},
      {"256 negative pictures", MakeSPS([&](SPSParams& p) { p.write_sets = negative_pics(256); }),
       "num_negative_pics exceeds 255"},
      {"256 positive pictures", MakeSPS([&](SPSParams& p) { p.write_sets = positive_pics(256); }),
       "num_positive_pics exceeds 255"},
      {"2^32-2 negative pictures", MakeSPS([&](SPSParams& p) { p.write_sets = negative_pics(0xFFFFFFFE); }),
       "num_negative_pics exceeds 255"},
      {"long-term pictures", MakeSPS([&](SPSParams& p) { p.long_term_ref_pics = true; }),
       "long term ref pics inside SPS are not supported yet"},
      {"Exp-Golomb of 33 zeros", MakeSPS([&](SPSParams& p) { p.write_sets = golomb_too_long; }), "invalid value"},
  };
  for (const auto& c : cases) {
    SPS sps;
    EXPECT_EQ(ErrorOf(sps.Unmarshal(c.nalu)), c.error) << c.name;
  }
}

// Every truncation of a valid SPS fails cleanly, and the whole one reads.
TEST(H265SPS, EveryPrefixFailsCleanly) {
  const auto full = MakeSPS([](SPSParams& p) {
    p.conformance_window = {{0, 0, 0, 4}};
    p.sets = {{{-1}, {}}, {{-1, -3}, {2}}};
    p.timing = {{1001, 60000}};
  });
  SPS whole;
  ASSERT_TRUE(whole.Unmarshal(full));
  // The last byte holds the stop bit only after the extension flag.
  for (size_t n = 0; n + 1 < full.size(); ++n) {
    SPS sps;
    EXPECT_FALSE(sps.Unmarshal(std::vector<uint8_t>(full.begin(), full.begin() + static_cast<ptrdiff_t>(n)))) << n;
  }
}

struct ReadSet {
  SPS_ShortTermRefPicSet set;
  std::string error;
};

ReadSet ReadRPS(const BitWriter& w, uint32_t idx, uint32_t num, const std::vector<SPS_ShortTermRefPicSet>& sets) {
  const common::Bytes buf = w.Bytes();
  int64_t pos = 0;
  ReadSet r;
  auto ok = r.set.UnmarshalBits(buf, pos, idx, num, sets);
  if (!ok) r.error = ok.error().Message();
  return r;
}

TEST(H265ShortTermRefPicSet, Explicit) {
  BitWriter w;
  w.UE(2).UE(1);        // num_negative_pics, num_positive_pics
  w.UE(0).Flag(true);   // delta_poc_s0_minus1 0: -1
  w.UE(1).Flag(false);  // delta_poc_s0_minus1 1: -3, not used by the picture
  w.UE(1).Flag(true);   // delta_poc_s1_minus1 1: +2
  auto r = ReadRPS(w, 0, 1, {});
  ASSERT_EQ(r.error, "");
  EXPECT_FALSE(r.set.InterRefPicSetPredictionFlag);
  EXPECT_EQ(r.set.NumNegativePics, 2u);
  EXPECT_EQ(r.set.DeltaPocS0, (std::vector<int32_t>{-1, -3}));
  EXPECT_EQ(r.set.UsedByCurrPicS0Flag, (std::vector<bool>{true, false}));
  EXPECT_EQ(r.set.DeltaPocS1, (std::vector<int32_t>{2}));
  EXPECT_EQ(r.set.UsedByCurrPicS1Flag, (std::vector<bool>{true}));
}

// A set predicted from R = {-1, -3 | +2} with deltaRps -1 (H.265 7.4.8): the
// candidates are R's entries shifted by -1 and deltaRps itself.
TEST(H265ShortTermRefPicSet, Predicted) {
  SPS_ShortTermRefPicSet ref;
  ref.NumNegativePics = 2;
  ref.NumPositivePics = 1;
  ref.DeltaPocS0 = {-1, -3};
  ref.UsedByCurrPicS0Flag = {true, true};
  ref.DeltaPocS1 = {2};
  ref.UsedByCurrPicS1Flag = {true};

  BitWriter w;
  w.Flag(true);               // inter_ref_pic_set_prediction_flag
  w.Flag(true).UE(0);         // delta_rps_sign 1, abs_delta_rps_minus1 0: deltaRps -1
  w.Flag(true);               // j 0 (-1 -> -2): used
  w.Flag(false).Flag(false);  // j 1 (-3 -> -4): not used, dropped
  w.Flag(false).Flag(true);   // j 2 (+2 -> +1): not used by this picture, kept
  w.Flag(true);               // j 3 (deltaRps -1 itself): used
  auto r = ReadRPS(w, 1, 2, {ref});
  ASSERT_EQ(r.error, "");
  EXPECT_TRUE(r.set.InterRefPicSetPredictionFlag);
  EXPECT_EQ(r.set.DeltaPocS0, (std::vector<int32_t>{-1, -2}));
  EXPECT_EQ(r.set.UsedByCurrPicS0Flag, (std::vector<bool>{true, true}));
  EXPECT_EQ(r.set.DeltaPocS1, (std::vector<int32_t>{1}));
  EXPECT_EQ(r.set.UsedByCurrPicS1Flag, (std::vector<bool>{false}));
  EXPECT_EQ(r.set.NumNegativePics, 2u);
  EXPECT_EQ(r.set.NumPositivePics, 1u);

  // In a slice header (stRpsIdx = num_short_term_ref_pic_sets) the reference
  // is chosen by delta_idx_minus1; one pointing before the first set fails.
  BitWriter slice;
  slice.Flag(true).UE(1).Flag(false).UE(0);
  EXPECT_EQ(ReadRPS(slice, 1, 1, {ref}).error, "invalid refRpsIdx");
}

// Predicted sets larger than the fixed flag storage, chained through the
// SPS: each adds deltaRps itself to its reference's pictures.
TEST(H265ShortTermRefPicSet, LargePredictedChain) {
  SPSParams p;
  p.write_sets = [](BitWriter& w) {
    w.UE(3);
    w.UE(40).UE(0);  // set 0: 40 negative pictures at -1 .. -40
    for (int i = 0; i < 40; ++i) w.UE(0).Flag(true);
    for (int s = 1; s < 3; ++s) {
      w.Flag(true).Flag(false).UE(0);              // predicted from the previous set, deltaRps +1
      for (int j = 0; j <= 40; ++j) w.Flag(true);  // the reference's 40 entries and deltaRps: all used
    }
  };
  SPS sps;
  ASSERT_TRUE(sps.Unmarshal(MakeSPS(p))) << ErrorOf(sps.Unmarshal(MakeSPS(p)));
  ASSERT_EQ(sps.ShortTermRefPicSets.size(), 3u);
  // Set 1: -1+1 = 0 is dropped, -2..-40 become -1..-39, +1 (deltaRps) is new.
  EXPECT_EQ(sps.ShortTermRefPicSets[1].NumNegativePics, 39u);
  EXPECT_EQ(sps.ShortTermRefPicSets[1].DeltaPocS1, (std::vector<int32_t>{1}));
  // Set 2: -1 is dropped again, +1 moves to +2 after the new +1.
  EXPECT_EQ(sps.ShortTermRefPicSets[2].NumNegativePics, 38u);
  EXPECT_EQ(sps.ShortTermRefPicSets[2].DeltaPocS1, (std::vector<int32_t>{1, 2}));
}

// Distances that leave the 32-bit range wrap instead of overflowing.
TEST(H265ShortTermRefPicSet, HostileDistancesWrap) {
  BitWriter w;
  w.UE(2).UE(0);
  w.UE(0xFFFFFFFE).Flag(true);  // -(2^32 - 1) wraps to +1
  w.UE(0x7FFFFFFF).Flag(true);
  auto r = ReadRPS(w, 0, 1, {});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.set.DeltaPocS0, (std::vector<int32_t>{1, -0x7FFFFFFF}));
}

}  // namespace
}  // namespace pelkora::h265
