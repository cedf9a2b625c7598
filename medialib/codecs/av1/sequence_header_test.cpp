#include "medialib/codecs/av1/sequence_header.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "medialib/marshal_cases_test_util.hpp"

namespace pelkora::av1 {
namespace {

using namespace pelkora::testing;

Fields Join(std::initializer_list<Fields> parts) {
  Fields out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A sequence header OBU without a size field: the header byte, then the payload.
std::vector<uint8_t> OBU(const Fields& payload) {
  auto out = Pack(payload);
  out.insert(out.begin(), 0x08);
  return out;
}

// What libaom (through ffmpeg) wrote for a 176x144 profile 0 stream with
// BT.709 colour description and full range.
const std::vector<uint8_t> kLibaomHeader = {
    0x0A, 0x0E,  // sequence header OBU with size field, obu_size 14
    0x00,        // seq_profile 0, still_picture 0, reduced 0, timing_info_present 0,
                 // initial_display_delay_present 0, operating_points_cnt_minus_1 (first bit)
    0x00, 0x00,  // operating_points_cnt_minus_1, operating_point_idc[0] 0
    0x03,        // seq_level_idx[0] 0, frame_width_bits_minus_1 (7)...
    0xBD,        // ... frame_height_bits_minus_1 7, max_frame_width_minus_1 (175)...
    0x7C, 0x79,  // ... max_frame_height_minus_1 143, frame_id_numbers 0, 128x128 0, filter_intra 1
    0xB5,        // intra_edge 1, interintra 0, masked 1, warped 1, dual 0, order_hint 1, jnt 0, ref_mvs 1
    0xF2,        // choose_sct 1, choose_int_mv 1, order_hint_bits_minus_1 6, superres 0, cdef 1, restoration 0
    0x20, 0x20,  // high_bitdepth 0, mono 0, color_description 1, primaries 1, transfer 1 ...
    0x20, 0x30,  // ... matrix 1, color_range 1, chroma_sample_position 0, separate_uv_delta_q 0, film grain 0
    0x80,        // trailing bits
};

TEST(AV1SequenceHeader, Libaom) {
  SequenceHeader sh;
  ASSERT_EQ(ErrorOf(sh.Unmarshal(kLibaomHeader)), "");
  EXPECT_EQ(sh.SeqProfile, 0);
  EXPECT_FALSE(sh.StillPicture);
  EXPECT_FALSE(sh.ReducedStillPictureHeader);
  EXPECT_FALSE(sh.TimingInfo);
  EXPECT_EQ(sh.OperatingPointsCntMinus1, 0);
  EXPECT_EQ(sh.OperatingPointIdc, std::vector<uint16_t>{0});
  EXPECT_EQ(sh.SeqLevelIdx, std::vector<uint8_t>{0});
  EXPECT_EQ(sh.SeqTier, std::vector<bool>{false});
  EXPECT_EQ(sh.InitialDisplayDelayMinus1.size(), 1u);
  EXPECT_EQ(sh.Width(), 176);
  EXPECT_EQ(sh.Height(), 144);
  EXPECT_TRUE(sh.EnableFilterIntra);
  EXPECT_TRUE(sh.EnableIntraEdgeFilter);
  EXPECT_FALSE(sh.EnableInterintraCompound);
  EXPECT_TRUE(sh.EnableMaskedCompound);
  EXPECT_TRUE(sh.EnableWarpedMotion);
  EXPECT_FALSE(sh.EnableDualFilter);
  EXPECT_TRUE(sh.EnableOrderHint);
  EXPECT_FALSE(sh.EnableJntComp);
  EXPECT_TRUE(sh.EnableRefFrameMvs);
  EXPECT_TRUE(sh.SeqChooseScreenContentTools);
  EXPECT_EQ(sh.SeqForceScreenContentTools, SequenceHeader_SeqForceScreenContentTools::SelectScreenContentTools);
  EXPECT_TRUE(sh.SeqChooseIntegerMv);
  EXPECT_EQ(sh.SeqForceIntegerMv, SequenceHeader_SeqForceIntegerMv::SelectIntegerMv);
  EXPECT_EQ(sh.OrderHintBitsMinus1, 6);
  EXPECT_TRUE(sh.EnableCdef);
  EXPECT_FALSE(sh.EnableRestoration);
  const auto& c = sh.ColorConfig;
  EXPECT_EQ(c.BitDepth, 8);
  EXPECT_FALSE(c.MonoChrome);
  EXPECT_TRUE(c.ColorDescriptionPresentFlag);
  EXPECT_EQ(static_cast<int>(c.ColorPrimaries), 1);
  EXPECT_EQ(static_cast<int>(c.TransferCharacteristics), 1);
  EXPECT_EQ(static_cast<int>(c.MatrixCoefficients), 1);
  EXPECT_TRUE(c.ColorRange);
  EXPECT_TRUE(c.SubsamplingX);
  EXPECT_TRUE(c.SubsamplingY);
  EXPECT_EQ(c.ChromaSamplePosition, SequenceHeader_ChromaSamplePosition::Unknown);
  EXPECT_FALSE(sh.FilmGrainParamsPresent);

  // film_grain_params_present is the bit after separate_uv_delta_q.
  auto grain = kLibaomHeader;
  grain[14] |= 0x01;
  SequenceHeader g;
  ASSERT_TRUE(g.Unmarshal(grain));
  EXPECT_TRUE(g.FilmGrainParamsPresent);

  // The same OBU without its size field.
  auto unsized = std::vector<uint8_t>(kLibaomHeader.begin() + 2, kLibaomHeader.end());
  unsized.insert(unsized.begin(), 0x08);
  SequenceHeader u;
  ASSERT_TRUE(u.Unmarshal(unsized));
  EXPECT_EQ(u.Width(), 176);

  // obu_size must cover exactly the bytes after the size field.
  auto longer = kLibaomHeader;
  longer.push_back(0x00);
  EXPECT_EQ(ErrorOf(SequenceHeader{}.Unmarshal(longer)), "wrong buffer size: expected 14, got 15");
  EXPECT_EQ(ErrorOf(SequenceHeader{}.Unmarshal(std::vector<uint8_t>{0x0A, 0x80})), "not enough bytes");
  EXPECT_EQ(ErrorOf(SequenceHeader{}.Unmarshal(std::vector<uint8_t>{0x8A})), "forbidden bit is set");
  EXPECT_EQ(ErrorOf(SequenceHeader{}.Unmarshal({})), "not enough bytes");

  // Every cut inside the fields read fails as a short read.
  for (size_t n = 1; n < 14; ++n) {
    EXPECT_EQ(ErrorOf(SequenceHeader{}.Unmarshal(common::ByteView(unsized).first(n))), "not enough bits") << n;
  }
}

// The tail of a header after the operating points: 16x16 maximum frame
// size, no frame ids, then `tools` and an 8-bit 4:2:0 colour configuration.
Fields SizeAndTools(const Fields& tools) {
  return Join({{{3, 4}, {3, 4}, {15, 4}, {15, 4}},  // frame size bits minus 1, max sizes minus 1
               {{0, 1}},                            // frame_id_numbers_present_flag
               {{0, 1}, {1, 1}, {1, 1}},            // 128x128, filter_intra, intra_edge
               tools,
               {{0, 1}, {1, 1}, {1, 1}},  // superres, cdef, restoration
               {{0, 1}, {0, 1}, {0, 1}},  // high_bitdepth, mono_chrome, color_description_present
               {{0, 1}, {1, 2}, {0, 1}},  // color_range, chroma_sample_position, separate_uv_delta_q
               {{1, 1}}});                // film_grain_params_present
}

// The tool flags of a header that is not reduced, with order hints off and
// the screen content tools forced off (so the integer MV choice is per frame).
const Fields kToolsNoOrderHint = {{0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1},  // interintra .. order_hint
                                  {0, 1},                                  // seq_choose_screen_content_tools
                                  {0, 1}};                                 // seq_force_screen_content_tools

TEST(AV1SequenceHeader, ReducedStillPicture) {
  const auto obu = OBU(Join({{{0, 3}, {1, 1}, {1, 1}},  // seq_profile, still_picture, reduced
                             {{13, 5}},                 // seq_level_idx[0]
                             {{11, 4}, {12, 4}, {1279, 12}, {719, 13}},  // size bits minus 1, max sizes minus 1
                             {{0, 1}, {1, 1}, {1, 1}},   // 128x128, filter_intra, intra_edge
                             {{0, 1}, {1, 1}, {0, 1}},   // superres, cdef, restoration
                             {{1, 1}, {0, 1}, {0, 1}},   // high_bitdepth, mono_chrome, color_description
                             {{1, 1}, {2, 2}, {0, 1}},   // color_range, chroma_sample_position, separate_uv
                             {{0, 1}}}));                // film grain
  SequenceHeader sh;
  ASSERT_EQ(ErrorOf(sh.Unmarshal(obu)), "");
  EXPECT_TRUE(sh.StillPicture);
  EXPECT_TRUE(sh.ReducedStillPictureHeader);
  EXPECT_FALSE(sh.TimingInfo);
  EXPECT_EQ(sh.OperatingPointIdc, std::vector<uint16_t>{0});
  EXPECT_EQ(sh.SeqLevelIdx, std::vector<uint8_t>{13});
  EXPECT_EQ(sh.SeqTier, std::vector<bool>{false});
  EXPECT_EQ(sh.DecoderModelPresentForThisOp, std::vector<bool>{false});
  EXPECT_EQ(sh.InitialDisplayPresentForThisOp, std::vector<bool>{false});
  EXPECT_TRUE(sh.InitialDisplayDelayMinus1.empty());
  EXPECT_EQ(sh.Width(), 1280);
  EXPECT_EQ(sh.Height(), 720);
  EXPECT_FALSE(sh.EnableOrderHint);
  EXPECT_EQ(sh.SeqForceScreenContentTools, SequenceHeader_SeqForceScreenContentTools::SelectScreenContentTools);
  EXPECT_EQ(sh.SeqForceIntegerMv, SequenceHeader_SeqForceIntegerMv::SelectIntegerMv);
  EXPECT_EQ(sh.ColorConfig.BitDepth, 10);
  EXPECT_TRUE(sh.ColorConfig.ColorRange);
  EXPECT_EQ(sh.ColorConfig.ChromaSamplePosition, SequenceHeader_ChromaSamplePosition::Colocated);
}

TEST(AV1SequenceHeader, TimingInfoAndOperatingPoints) {
  const auto obu = OBU(Join({{{0, 3}, {0, 1}, {0, 1}},  // profile 0, not still, not reduced
                             {{1, 1}},                  // timing_info_present_flag
                             {{1001, 32}, {60000, 32}, {1, 1}},  // ticks, time scale, equal_picture_interval
                             {{0b00100, 5}},            // num_ticks_per_picture_minus_1 = 3 as uvlc
                             {{0, 1}},                  // decoder_model_info_present_flag
                             {{0, 1}, {1, 5}},          // initial_display_delay_present, 2 operating points
                             {{0x101, 12}, {9, 5}, {1, 1}},  // point 0: idc, level 9, tier 1
                             {{0x103, 12}, {7, 5}},          // point 1: level 7, no tier bit
                             SizeAndTools(kToolsNoOrderHint)}));
  SequenceHeader sh;
  ASSERT_EQ(ErrorOf(sh.Unmarshal(obu)), "");
  ASSERT_TRUE(sh.TimingInfo);
  EXPECT_EQ(sh.TimingInfo->NumUnitsInDisplayTick, 1001u);
  EXPECT_EQ(sh.TimingInfo->TimeScale, 60000u);
  EXPECT_TRUE(sh.TimingInfo->EqualPictureInterval);
  EXPECT_EQ(sh.TimingInfo->NumTicksPerPictureMinus1, 3u);
  EXPECT_EQ(sh.OperatingPointsCntMinus1, 1);
  EXPECT_EQ(sh.OperatingPointIdc, (std::vector<uint16_t>{0x101, 0x103}));
  EXPECT_EQ(sh.SeqLevelIdx, (std::vector<uint8_t>{9, 7}));
  EXPECT_EQ(sh.SeqTier, (std::vector<bool>{true, false}));
  EXPECT_EQ(sh.DecoderModelPresentForThisOp, (std::vector<bool>{false, false}));
  EXPECT_EQ(sh.InitialDisplayDelayMinus1.size(), 2u);
  EXPECT_EQ(sh.Width(), 16);
  EXPECT_FALSE(sh.SeqChooseScreenContentTools);
  EXPECT_EQ(sh.SeqForceScreenContentTools, SequenceHeader_SeqForceScreenContentTools::Off);
  EXPECT_EQ(sh.SeqForceIntegerMv, SequenceHeader_SeqForceIntegerMv::SelectIntegerMv);
  EXPECT_EQ(sh.ColorConfig.ChromaSamplePosition, SequenceHeader_ChromaSamplePosition::Vertical);
  EXPECT_TRUE(sh.FilmGrainParamsPresent);
}

TEST(AV1SequenceHeader, ToolFlags) {
  const auto obu = OBU(Join({{{0, 3}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 5}, {0, 12}, {0, 5}},
                             {{3, 4}, {3, 4}, {15, 4}, {15, 4}},
                             {{1, 1}, {5, 4}, {2, 3}},  // frame ids: delta length minus 2, additional minus 1
                             {{1, 1}, {0, 1}, {0, 1}},  // 128x128
                             {{1, 1}, {1, 1}, {0, 1}, {1, 1}, {1, 1}},  // interintra, masked, warped, dual, order_hint
                             {{1, 1}, {0, 1}},                          // jnt_comp, ref_frame_mvs
                             {{0, 1}, {1, 1}},  // screen content tools forced on
                             {{0, 1}, {1, 1}},  // integer MV forced on
                             {{4, 3}},          // order_hint_bits_minus_1
                             {{1, 1}, {0, 1}, {0, 1}},
                             {{0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 2}, {0, 1}},
                             {{0, 1}}}));
  SequenceHeader sh;
  ASSERT_EQ(ErrorOf(sh.Unmarshal(obu)), "");
  EXPECT_TRUE(sh.FrameIDNumbersPresentFlag);
  EXPECT_EQ(sh.DeltaFrameIDLengthMinus2, 5);
  EXPECT_EQ(sh.AdditionalFrameIDLengthMinus1, 2);
  EXPECT_TRUE(sh.Use128x128Superblock);
  EXPECT_TRUE(sh.EnableInterintraCompound);
  EXPECT_FALSE(sh.EnableWarpedMotion);
  EXPECT_TRUE(sh.EnableJntComp);
  EXPECT_FALSE(sh.EnableRefFrameMvs);
  EXPECT_EQ(sh.SeqForceScreenContentTools, SequenceHeader_SeqForceScreenContentTools::On);
  EXPECT_FALSE(sh.SeqChooseIntegerMv);
  EXPECT_EQ(sh.SeqForceIntegerMv, SequenceHeader_SeqForceIntegerMv::On);
  EXPECT_EQ(sh.OrderHintBitsMinus1, 4);
  EXPECT_TRUE(sh.EnableSuperRes);
}

TEST(AV1SequenceHeader, ColorConfigs) {
  // A non-reduced profile-`p` header up to color_config(), then `color` and film grain 0.
  auto header = [](uint8_t profile, const Fields& color) {
    return OBU(Join({{{profile, 3}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 5}, {0, 12}, {0, 5}},
                     {{3, 4}, {3, 4}, {15, 4}, {15, 4}, {0, 1}, {0, 1}, {0, 1}, {0, 1}},
                     kToolsNoOrderHint,
                     {{0, 1}, {0, 1}, {0, 1}},
                     color,
                     {{0, 1}}}));
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> obu;
    int bit_depth;
    bool mono, range, ssx, ssy;
    SequenceHeader_ChromaSamplePosition csp;
  };
  using CSP = SequenceHeader_ChromaSamplePosition;
  const Case cases[] = {
      {"profile 0 monochrome", header(0, {{0, 1}, {1, 1}, {0, 1}, {1, 1}}), 8, true, true, true, true, CSP::Unknown},
      {"profile 1 4:4:4, mono not read",
       header(1, {{1, 1} /* high_bitdepth */, {0, 1} /* description */, {0, 1}, {0, 1}}), 10, false, false, false,
       false, CSP::Unknown},
      {"profile 1 sRGB", header(1, {{0, 1}, {1, 1}, {1, 8}, {13, 8}, {0, 8}, {0, 1}}), 8, false, true, false, false,
       CSP::Unknown},
      {"profile 2 10-bit 4:2:2", header(2, {{1, 1}, {0, 1} /* twelve_bit */, {0, 1}, {0, 1}, {0, 1}, {0, 1}}), 10,
       false, false, true, false, CSP::Unknown},
      {"profile 2 12-bit 4:2:0",
       header(2, {{1, 1}, {1, 1}, {0, 1}, {0, 1}, {1, 1} /* range */, {1, 1}, {1, 1}, {2, 2}, {0, 1}}), 12, false,
       true, true, true, CSP::Colocated},
      {"profile 2 12-bit 4:4:4", header(2, {{1, 1}, {1, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1} /* ssx */, {0, 1}}), 12,
       false, false, false, false, CSP::Unknown},
      {"profile 2 8-bit", header(2, {{0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}}), 8, false, false, true, false,
       CSP::Unknown},
  };
  for (const auto& c : cases) {
    SequenceHeader sh;
    ASSERT_EQ(ErrorOf(sh.Unmarshal(c.obu)), "") << c.name;
    EXPECT_EQ(sh.ColorConfig.BitDepth, c.bit_depth) << c.name;
    EXPECT_EQ(sh.ColorConfig.MonoChrome, c.mono) << c.name;
    EXPECT_EQ(sh.ColorConfig.ColorRange, c.range) << c.name;
    EXPECT_EQ(sh.ColorConfig.SubsamplingX, c.ssx) << c.name;
    EXPECT_EQ(sh.ColorConfig.SubsamplingY, c.ssy) << c.name;
    EXPECT_EQ(sh.ColorConfig.ChromaSamplePosition, c.csp) << c.name;
    EXPECT_FALSE(sh.FilmGrainParamsPresent) << c.name;
    // Without the last byte the film grain flag (or more) is missing.
    EXPECT_EQ(ErrorOf(SequenceHeader{}.Unmarshal(common::ByteView(c.obu).first(c.obu.size() - 1))),
              "not enough bits")
        << c.name;
  }
}

TEST(AV1SequenceHeader, Refused) {
  const auto decoder_model = OBU({{0, 3}, {0, 1}, {0, 1}, {1, 1}, {1, 32}, {30, 32}, {0, 1}, {1, 1}, {0, 32}});
  EXPECT_EQ(ErrorOf(SequenceHeader{}.Unmarshal(decoder_model)), "decoder_model_info_present_flag is not supported yet");

  const auto display_delay = OBU({{0, 3}, {0, 1}, {0, 1}, {0, 1}, {1, 1}, {0, 5}, {0, 12}, {0, 5}, {0, 32}});
  EXPECT_EQ(ErrorOf(SequenceHeader{}.Unmarshal(display_delay)),
            "initial_display_delay_present_flag is not supported yet");
  // Cut before the first operating point is read, the short read is reported.
  EXPECT_EQ(ErrorOf(SequenceHeader{}.Unmarshal(common::ByteView(display_delay).first(2))), "not enough bits");

  // A uvlc of more than 32 leading zeros.
  const auto bad_uvlc = OBU({{0, 3}, {0, 1}, {0, 1}, {1, 1}, {1, 32}, {30, 32}, {1, 1}, {0, 33}, {1, 1}});
  EXPECT_EQ(ErrorOf(SequenceHeader{}.Unmarshal(bad_uvlc)), "invalid value");
}

}  // namespace
}  // namespace pelkora::av1
