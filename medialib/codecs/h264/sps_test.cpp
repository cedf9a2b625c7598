#include "medialib/codecs/h264/sps.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "common/test_util.hpp"
#include "medialib/bits/bit_writer_test_util.hpp"

namespace pelkora::h264 {
namespace {

using bits::testing::BitWriter;

using common::testing::ErrorOf;

// The fields of an SPS that the tests vary; the rest are fixed.
struct Params {
  uint8_t profile = 100;
  uint32_t chroma_format_idc = 1;
  bool separate_colour_plane = false;
  uint32_t poc_type = 0;
  uint32_t log2_max_poc_lsb_minus4 = 2;
  uint32_t width_mbs_minus1 = 119;
  uint32_t height_map_units_minus1 = 67;
  bool frame_mbs_only = true;
  bool crop = false;
  uint32_t crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
  bool vui = false;
  bool timing = false;
  uint32_t num_units_in_tick = 1;
  uint32_t time_scale = 50;
};

std::vector<uint8_t> MakeSPS(const Params& p) {
  BitWriter b;
  b.U(p.profile, 8).U(0, 8).U(40, 8);  // profile_idc, constraint flags, level_idc
  b.UE(0);                             // seq_parameter_set_id
  if (p.profile == 100 || p.profile == 244) {
    b.UE(p.chroma_format_idc);
    if (p.chroma_format_idc == 3) b.Flag(p.separate_colour_plane);
    b.UE(0).UE(0);     // bit_depth_luma_minus8, bit_depth_chroma_minus8
    b.Flag(false);     // qpprime_y_zero_transform_bypass_flag
    b.Flag(false);     // seq_scaling_matrix_present_flag
  }
  b.UE(0);  // log2_max_frame_num_minus4
  b.UE(p.poc_type);
  if (p.poc_type == 0) b.UE(p.log2_max_poc_lsb_minus4);
  b.UE(4);      // max_num_ref_frames
  b.Flag(false);  // gaps_in_frame_num_value_allowed_flag
  b.UE(p.width_mbs_minus1).UE(p.height_map_units_minus1);
  b.Flag(p.frame_mbs_only);
  if (!p.frame_mbs_only) b.Flag(true);  // mb_adaptive_frame_field_flag
  b.Flag(true);                         // direct_8x8_inference_flag
  b.Flag(p.crop);
  if (p.crop) b.UE(p.crop_left).UE(p.crop_right).UE(p.crop_top).UE(p.crop_bottom);
  b.Flag(p.vui);
  if (p.vui) {
    b.Flag(false).Flag(false).Flag(false).Flag(false);  // aspect ratio, overscan, video signal, chroma loc
    b.Flag(p.timing);
    if (p.timing) b.U(p.num_units_in_tick, 32).U(p.time_scale, 32).Flag(true);
    b.Flag(false).Flag(false);  // nal_hrd, vcl_hrd
    b.Flag(false);              // pic_struct_present_flag
    b.Flag(false);              // bitstream_restriction_flag
  }
  return b.NALU(0x67);
}

// SPS of "ffmpeg -f lavfi -i testsrc2=size=1920x1080:rate=25 -c:v libx264
// -preset ultrafast": Constrained Baseline, 1920x1088 coded, cropped to 1080.
const std::vector<uint8_t> kX264Baseline1080p = {
    0x67,        // forbidden_zero_bit 0, nal_ref_idc 3, nal_unit_type 7
    0x42,        // profile_idc 66 (Baseline)
    0xC0,        // constraint_set0_flag 1, constraint_set1_flag 1
    0x28,        // level_idc 40
    0xDA,        // id ue 0 | log2_max_frame_num_minus4 ue 0 | pic_order_cnt_type ue 2 | max_num_ref_frames ue 1
    0x01, 0xE0,  // gaps 0 | pic_width_in_mbs_minus1 ue 119 (0000001 111000)
    0x08, 0x9F,  // pic_height_in_map_units_minus1 ue 67 (0000001 000100) | frame_mbs_only 1 | direct_8x8 1 |
                 // frame_cropping 1 | left ue 0
    0x97,        // right ue 0 | top ue 0 | bottom ue 4 (00101) | vui 1 | aspect_ratio_info_present 1
    0x01,        // aspect_ratio_idc 1 (square)
    0x10,        // overscan 0 | video_signal 0 | chroma_loc 0 | timing_info 1 | num_units_in_tick...
    0x00, 0x00, 0x03, 0x00, 0x10,  // ...= 1 (the first 03 is emulation prevention) | time_scale...
    0x00, 0x00, 0x03, 0x03, 0x20,  // ...= 50 (first 03 likewise) | fixed_frame_rate 0 | nal_hrd 0 | vcl_hrd 0 |
                                   // pic_struct 0
    0xF1, 0x83, 0x2A,              // bitstream_restriction 1 and its fields, then rbsp_trailing_bits
};

TEST(SPS, X264Streams) {
  struct Case {
    const char* name;
    std::vector<uint8_t> nalu;
    uint8_t profile;
    int width, height;
    double fps;
    uint32_t chroma_format_idc, poc_type;
    bool frame_mbs_only;
  };
  const Case cases[] = {
      {"1080p cropped", kX264Baseline1080p, 66, 1920, 1080, 25, 1, 2, true},
      // -flags +ildct+ilme -x264-params interlaced=1:tff=1, 720x576 Main
      {"interlaced", *common::HexDecode("674d401ef405a126c044000003000400000300c87c50aa80"), 77, 720, 576, 25, 1, 0,
       false},
      // -bf 3 -x264-params b-pyramid=normal, 320x240 at 30000/1001 High
      {"b-pyramid", *common::HexDecode("6764000dacd94141fb011000003e90000ea600f1429960"), 100, 320, 240, 30000.0 / 1001,
       1, 0, true},
      // -pix_fmt yuv444p, 352x288 at 50 High 4:4:4 Predictive
      {"high 4:4:4", *common::HexDecode("67f40015919b282c12d808800000030080000032078b16cb"), 244, 352, 288, 50, 3, 0,
       true},
  };
  for (const auto& c : cases) {
    SPS sps;
    ASSERT_EQ(ErrorOf(sps.Unmarshal(c.nalu)), "") << c.name;
    EXPECT_EQ(sps.ProfileIdc, c.profile) << c.name;
    EXPECT_EQ(sps.Width(), c.width) << c.name;
    EXPECT_EQ(sps.Height(), c.height) << c.name;
    EXPECT_DOUBLE_EQ(sps.FPS(), c.fps) << c.name;
    EXPECT_EQ(sps.ChromaFormatIdc, c.chroma_format_idc) << c.name;
    EXPECT_EQ(sps.PicOrderCntType, c.poc_type) << c.name;
    EXPECT_EQ(sps.FrameMbsOnlyFlag, c.frame_mbs_only) << c.name;
  }
}

TEST(SPS, Baseline1080pFields) {
  SPS sps;
  ASSERT_TRUE(sps.Unmarshal(kX264Baseline1080p));
  EXPECT_TRUE(sps.ConstraintSet0Flag);
  EXPECT_TRUE(sps.ConstraintSet1Flag);
  EXPECT_FALSE(sps.ConstraintSet2Flag);
  EXPECT_EQ(sps.LevelIdc, 40);
  // Not read for Baseline: the implied values.
  EXPECT_EQ(sps.ChromaFormatIdc, 1u);
  EXPECT_EQ(sps.BitDepthLumaMinus8, 0u);
  EXPECT_EQ(sps.BitDepthChromaMinus8, 0u);
  EXPECT_EQ(sps.PicWidthInMbsMinus1, 119u);
  EXPECT_EQ(sps.PicHeightInMapUnitsMinus1, 67u);
  ASSERT_TRUE(sps.FrameCropping);
  EXPECT_EQ(sps.FrameCropping->BottomOffset, 4u);
  ASSERT_TRUE(sps.VUI);
  EXPECT_EQ(sps.VUI->AspectRatioIdc, 1);
  ASSERT_TRUE(sps.VUI->TimingInfo);
  EXPECT_EQ(sps.VUI->TimingInfo->NumUnitsInTick, 1u);
  EXPECT_EQ(sps.VUI->TimingInfo->TimeScale, 50u);
  EXPECT_FALSE(sps.VUI->TimingInfo->FixedFrameRateFlag);
  EXPECT_FALSE(sps.VUI->NalHRD);
  ASSERT_TRUE(sps.VUI->BitstreamRestriction);
  EXPECT_EQ(sps.VUI->BitstreamRestriction->MaxDecFrameBuffering, 1u);
}

TEST(SPS, PictureSize) {
  struct Case {
    const char* name;
    Params p;
    int width, height;
  };
  auto with = [](auto f) {
    Params p;
    f(p);
    return p;
  };
  const Case cases[] = {
      {"1080p cropped", with([](Params& p) { p.crop = true, p.crop_bottom = 4; }), 1920, 1080},
      {"1080p uncropped", Params{}, 1920, 1088},
      {"1080i: crop unit 4", with([](Params& p) {
         p.frame_mbs_only = false, p.height_map_units_minus1 = 33, p.crop = true, p.crop_bottom = 2;
       }),
       1920, 1080},
      {"4:4:4 right 8", with([](Params& p) { p.chroma_format_idc = 3, p.crop = true, p.crop_right = 8; }), 1912, 1088},
      {"monochrome right 8", with([](Params& p) { p.chroma_format_idc = 0, p.crop = true, p.crop_right = 8; }), 1912,
       1088},
      {"4:2:2: vertical unit 1", with([](Params& p) { p.chroma_format_idc = 2, p.crop = true, p.crop_bottom = 8; }),
       1920, 1080},
      {"separate colour planes: unit 1", with([](Params& p) {
         p.chroma_format_idc = 3, p.separate_colour_plane = true, p.crop = true, p.crop_left = 1, p.crop_top = 1;
       }),
       1919, 1087},
      {"4:2:0 all sides", with([](Params& p) {
         p.crop = true, p.crop_left = 1, p.crop_right = 2, p.crop_top = 3, p.crop_bottom = 4;
       }),
       1914, 1074},
      {"largest coded size", with([](Params& p) { p.width_mbs_minus1 = 1023, p.height_map_units_minus1 = 1023; }),
       16384, 16384},
      {"cropping leaves one column and two rows", with([](Params& p) {
         p.width_mbs_minus1 = 0, p.height_map_units_minus1 = 0, p.crop = true, p.crop_left = 7, p.crop_bottom = 7;
       }),
       2, 2},
  };
  for (const auto& c : cases) {
    SPS sps;
    ASSERT_EQ(ErrorOf(sps.Unmarshal(MakeSPS(c.p))), "") << c.name;
    EXPECT_EQ(sps.Width(), c.width) << c.name;
    EXPECT_EQ(sps.Height(), c.height) << c.name;
  }
}

TEST(SPS, FrameRate) {
  struct Case {
    const char* name;
    bool vui, timing;
    uint32_t num_units_in_tick, time_scale;
    double fps;
  };
  const Case cases[] = {
      {"29.97", true, true, 1001, 60000, 60000.0 / 2002},
      {"largest tick", true, true, 0xFFFFFFFF, 0xFFFFFFFF, 0.5},
      {"no VUI", false, false, 0, 0, 0},
      {"no timing info", true, false, 0, 0, 0},
      {"zero num_units_in_tick", true, true, 0, 50, 0},
      {"zero time_scale", true, true, 1, 0, 0},
      {"both zero", true, true, 0, 0, 0},
  };
  for (const auto& c : cases) {
    Params p;
    p.vui = c.vui, p.timing = c.timing, p.num_units_in_tick = c.num_units_in_tick, p.time_scale = c.time_scale;
    SPS sps;
    ASSERT_TRUE(sps.Unmarshal(MakeSPS(p))) << c.name;
    EXPECT_DOUBLE_EQ(sps.FPS(), c.fps) << c.name;
    EXPECT_TRUE(std::isfinite(sps.FPS())) << c.name;
  }
}

TEST(SPS, Errors) {
  auto with = [](auto f) {
    Params p;
    f(p);
    return MakeSPS(p);
  };
  // POC type 1 with a cycle of 256 offsets.
  BitWriter cycle;
  cycle.U(66, 8).U(0, 8).U(30, 8).UE(0).UE(0);  // Baseline, id, log2_max_frame_num_minus4
  cycle.UE(1).Flag(false).SE(0).SE(0).UE(256);  // pic_order_cnt_type 1, ..., cycle count 256
  // An Exp-Golomb code with 33 leading zeros for seq_parameter_set_id.
  BitWriter long_code;
  long_code.U(66, 8).U(0, 8).U(30, 8).U(0, 33).U(1, 1).U(0, 32);

  struct Case {
    const char* name;
    std::vector<uint8_t> nalu;
    std::string error;
  };
  const Case cases[] = {
      {"empty", {}, "not enough bits"},
      {"PPS", {0x68, 0xCE, 0x38, 0x80}, "not a SPS"},
      {"header and profile only", {0x67, 0x42}, "not enough bits"},
      {"no seq_parameter_set_id", {0x67, 0x42, 0xC0, 0x28}, "not enough bits"},
      {"33 leading zeros", long_code.NALU(0x67), "invalid value"},
      {"pic_order_cnt_type 3", with([](Params& p) { p.poc_type = 3; }), "invalid pic_order_cnt_type: 3"},
      {"cycle of 256", cycle.NALU(0x67), "num_ref_frames_in_pic_order_cnt_cycle exceeds 255"},
      {"width 16400", with([](Params& p) { p.width_mbs_minus1 = 1024; }), "picture width (16400) is too big, maximum is 16384"},
      {"width overflowing 32 bits", with([](Params& p) { p.width_mbs_minus1 = 0xFFFFFFFF; }),
       "picture width (68719476736) is too big, maximum is 16384"},
      {"interlaced height 16416", with([](Params& p) { p.frame_mbs_only = false, p.height_map_units_minus1 = 512; }),
       "picture height (16416) is too big, maximum is 16384"},
      {"crop equal to the width", with([](Params& p) { p.crop = true, p.crop_left = 480, p.crop_right = 480; }),
       "frame cropping (1920) leaves no picture of width 1920"},
      {"crop past the height", with([](Params& p) { p.crop = true, p.crop_top = 1000; }),
       "frame cropping (2000) leaves no picture of height 1088"},
      {"crop offsets overflowing 32 bits",
       with([](Params& p) { p.crop = true, p.crop_left = 0xFFFFFFFE, p.crop_right = 0xFFFFFFFE; }),
       "frame cropping (17179869176) leaves no picture of width 1920"},
  };
  for (const auto& c : cases) {
    SPS sps;
    EXPECT_EQ(ErrorOf(sps.Unmarshal(c.nalu)), c.error) << c.name;
  }
}

// HRD parameters: the schedule count is refused above 32, after its 8 bits of
// scales are known to be there.
TEST(SPS, HRDLimits) {
  auto sps_with_hrd = [](uint32_t cpb_cnt_minus1, bool truncate) {
    BitWriter b;
    b.U(66, 8).U(0, 8).U(30, 8).UE(0).UE(0).UE(2).UE(1).Flag(false);  // ..., pic_order_cnt_type 2
    b.UE(19).UE(14).Flag(true).Flag(true).Flag(false);                 // 320x240, no cropping
    b.Flag(true);                                                      // vui_parameters_present_flag
    b.Flag(false).Flag(false).Flag(false).Flag(false).Flag(false);     // ..., timing_info_present_flag 0
    b.Flag(true).UE(cpb_cnt_minus1);                                   // nal_hrd_parameters_present_flag
    if (truncate) {
      // The RBSP ends here: only the stop bit and its alignment follow.
      return b.NALU(0x67);
    }
    b.U(4, 4).U(3, 4);  // bit_rate_scale, cpb_size_scale
    for (uint32_t i = 0; i <= cpb_cnt_minus1 && i < 40; ++i) b.UE(1000 + i).UE(2000 + i).Flag(i % 2 == 0);
    b.U(23, 5).U(23, 5).U(23, 5).U(24, 5);
    b.Flag(false);            // vcl_hrd_parameters_present_flag
    b.Flag(true);             // low_delay_hrd_flag
    b.Flag(false).Flag(false);  // pic_struct_present_flag, bitstream_restriction_flag
    return b.NALU(0x67);
  };

  SPS sps;
  ASSERT_EQ(ErrorOf(sps.Unmarshal(sps_with_hrd(31, false))), "");
  ASSERT_TRUE(sps.VUI && sps.VUI->NalHRD);
  const SPS_HRD& hrd = *sps.VUI->NalHRD;
  EXPECT_EQ(hrd.CpbCntMinus1, 31u);
  EXPECT_EQ(hrd.BitRateScale, 4);
  EXPECT_EQ(hrd.CpbSizeScale, 3);
  ASSERT_EQ(hrd.BitRateValueMinus1.size(), 32u);
  EXPECT_EQ(hrd.BitRateValueMinus1[31], 1031u);
  EXPECT_EQ(hrd.CpbSizeValueMinus1[31], 2031u);
  EXPECT_TRUE(hrd.CbrFlag[0]);
  EXPECT_FALSE(hrd.CbrFlag[1]);
  EXPECT_EQ(hrd.TimeOffsetLength, 24);
  EXPECT_FALSE(sps.VUI->VclHRD);
  EXPECT_TRUE(sps.VUI->LowDelayHrdFlag);

  SPS refused;
  EXPECT_EQ(ErrorOf(refused.Unmarshal(sps_with_hrd(32, false))), "invalid cpb_cnt_minus1");
  SPS truncated;
  EXPECT_EQ(ErrorOf(truncated.Unmarshal(sps_with_hrd(32, true))), "not enough bits");
}

TEST(SPS, VUIFields) {
  BitWriter b;
  b.U(77, 8).U(0x40, 8).U(31, 8).UE(0).UE(0).UE(0).UE(2).UE(3).Flag(false);  // Main, POC type 0, lsb 6 bits
  b.UE(44).UE(35).Flag(true).Flag(true).Flag(false);                        // 720x576
  b.Flag(true);                                          // vui_parameters_present_flag
  b.Flag(true).U(255, 8).U(16, 16).U(11, 16);            // aspect_ratio_idc 255, sar 16:11
  b.Flag(true).Flag(true);                               // overscan_info_present, overscan_appropriate
  b.Flag(true).U(5, 3).Flag(true).Flag(true);            // video_format 5, full range, colour description
  b.U(1, 8).U(6, 8).U(9, 8);                             // primaries, transfer, matrix
  b.Flag(true).UE(1).UE(2);                              // chroma_loc_info and its two types
  b.Flag(true).U(1001, 32).U(60000, 32).Flag(false);     // timing info
  b.Flag(false).Flag(false);                             // no HRD: no low_delay_hrd_flag
  b.Flag(true);                                          // pic_struct_present_flag
  b.Flag(true).Flag(true).UE(2).UE(1).UE(16).UE(15).UE(2).UE(4);  // bitstream restriction
  SPS sps;
  ASSERT_EQ(ErrorOf(sps.Unmarshal(b.NALU(0x67))), "");
  EXPECT_TRUE(sps.ConstraintSet1Flag);
  EXPECT_EQ(sps.Log2MaxPicOrderCntLsbMinus4, 2u);
  ASSERT_TRUE(sps.VUI);
  const SPS_VUI& v = *sps.VUI;
  EXPECT_EQ(v.AspectRatioIdc, 255);
  EXPECT_EQ(v.SarWidth, 16);
  EXPECT_EQ(v.SarHeight, 11);
  EXPECT_TRUE(v.OverscanAppropriateFlag);
  EXPECT_EQ(v.VideoFormat, 5);
  EXPECT_TRUE(v.VideoFullRangeFlag);
  EXPECT_EQ(v.ColourPrimaries, 1);
  EXPECT_EQ(v.TransferCharacteristics, 6);
  EXPECT_EQ(v.MatrixCoefficients, 9);
  EXPECT_EQ(v.ChromaSampleLocTypeTopField, 1u);
  EXPECT_EQ(v.ChromaSampleLocTypeBottomField, 2u);
  EXPECT_FALSE(v.LowDelayHrdFlag);
  EXPECT_TRUE(v.PicStructPresentFlag);
  ASSERT_TRUE(v.BitstreamRestriction);
  EXPECT_TRUE(v.BitstreamRestriction->MotionVectorsOverPicBoundariesFlag);
  EXPECT_EQ(v.BitstreamRestriction->Log2MaxMvLengthHorizontal, 16u);
  EXPECT_EQ(v.BitstreamRestriction->MaxNumReorderFrames, 2u);
  EXPECT_EQ(v.BitstreamRestriction->MaxDecFrameBuffering, 4u);
  EXPECT_NEAR(sps.FPS(), 29.97, 0.001);
  EXPECT_EQ(sps.Width(), 720);
  EXPECT_EQ(sps.Height(), 576);
}

TEST(SPS, ScalingLists) {
  BitWriter b;
  b.U(244, 8).U(0, 8).U(30, 8).UE(0);  // High 4:4:4, seq_parameter_set_id
  b.UE(3).Flag(false);                 // chroma_format_idc 3, separate_colour_plane_flag
  b.UE(2).UE(2).Flag(true);            // 10-bit, qpprime_y_zero_transform_bypass_flag
  b.Flag(true);                        // seq_scaling_matrix_present_flag: 12 list flags
  b.Flag(true).SE(-8);                 // list 0: first delta makes next 0: default matrix
  b.Flag(false);                       // list 1 absent
  b.Flag(true);                        // list 2: 16 explicit entries 9, 10, ..., 24
  for (int j = 0; j < 16; ++j) b.SE(1);
  for (int i = 3; i < 6; ++i) b.Flag(false);
  b.Flag(true).SE(-300);               // list 6 (8x8): next = (8 - 300 + 256) % 256 = -36 ...
  b.SE(36);                            // ... then (-36 + 36 + 256) % 256 = 0: the rest repeat -36
  for (int i = 7; i < 12; ++i) b.Flag(i == 11);
  b.SE(0);                             // list 11: all entries 8 (next stays 8)
  for (int j = 1; j < 64; ++j) b.SE(0);
  b.UE(0).UE(2).UE(1).Flag(false).UE(21).UE(17).Flag(true).Flag(true).Flag(false).Flag(false);

  SPS sps;
  ASSERT_EQ(ErrorOf(sps.Unmarshal(b.NALU(0x67))), "");
  EXPECT_EQ(sps.BitDepthLumaMinus8, 2u);
  EXPECT_TRUE(sps.QpprimeYZeroTransformBypassFlag);
  // Present lists only, in index order.
  ASSERT_EQ(sps.ScalingList4x4.size(), 2u);
  EXPECT_EQ(sps.UseDefaultScalingMatrix4x4Flag, (std::vector<bool>{true, false}));
  EXPECT_EQ(sps.ScalingList4x4[0], std::vector<int32_t>(16, 8));
  std::vector<int32_t> ramp;
  for (int j = 0; j < 16; ++j) ramp.push_back(9 + j);
  EXPECT_EQ(sps.ScalingList4x4[1], ramp);
  ASSERT_EQ(sps.ScalingList8x8.size(), 2u);
  EXPECT_EQ(sps.UseDefaultScalingMatrix8x8Flag, (std::vector<bool>{false, false}));
  EXPECT_EQ(sps.ScalingList8x8[0], std::vector<int32_t>(64, -36));
  EXPECT_EQ(sps.ScalingList8x8[1], std::vector<int32_t>(64, 8));
  EXPECT_EQ(sps.Width(), 352);
  EXPECT_EQ(sps.Height(), 288);
}

TEST(SPS, PicOrderCntType1) {
  BitWriter b;
  b.U(77, 8).U(0, 8).U(30, 8).UE(0).UE(0);  // Main, id, log2_max_frame_num_minus4
  b.UE(1).Flag(true).SE(-2).SE(1).UE(3).SE(2).SE(-4).SE(6);  // type 1 with a cycle of 3
  b.UE(1).Flag(false).UE(19).UE(14).Flag(true).Flag(true).Flag(false).Flag(false);
  SPS sps;
  ASSERT_EQ(ErrorOf(sps.Unmarshal(b.NALU(0x67))), "");
  EXPECT_TRUE(sps.DeltaPicOrderAlwaysZeroFlag);
  EXPECT_EQ(sps.OffsetForNonRefPic, -2);
  EXPECT_EQ(sps.OffsetForTopToBottomField, 1);
  EXPECT_EQ(sps.OffsetForRefFrames, (std::vector<int32_t>{2, -4, 6}));
  EXPECT_EQ(sps.Width(), 320);
  EXPECT_EQ(sps.Height(), 240);
}

// A record that Unmarshal would refuse still gives sizes without overflow.
TEST(SPS, SizesOfUncheckedRecords) {
  SPS sps;
  sps.PicWidthInMbsMinus1 = 0xFFFFFFFF;
  sps.PicHeightInMapUnitsMinus1 = 0xFFFFFFFF;
  sps.FrameMbsOnlyFlag = false;
  EXPECT_EQ(sps.Width(), std::numeric_limits<int>::max());
  EXPECT_EQ(sps.Height(), std::numeric_limits<int>::max());
  sps.PicWidthInMbsMinus1 = 0;
  sps.FrameCropping = SPS_FrameCropping{0xFFFFFFFF, 0xFFFFFFFF, 0, 0};
  EXPECT_EQ(sps.Width(), 0);
}

// Every prefix of a valid SPS fails cleanly or parses.
TEST(SPS, EveryPrefixIsHandled) {
  for (const auto& nalu : {kX264Baseline1080p, *common::HexDecode("67f40015919b282c12d808800000030080000032078b16cb")}) {
    for (size_t n = 0; n <= nalu.size(); ++n) {
      SPS sps;
      const std::vector<uint8_t> prefix(nalu.begin(), nalu.begin() + static_cast<ptrdiff_t>(n));
      auto s = sps.Unmarshal(prefix);
      if (!s) {
        EXPECT_EQ(ErrorOf(s), "not enough bits") << n;
      }
    }
  }
}

}  // namespace
}  // namespace pelkora::h264
