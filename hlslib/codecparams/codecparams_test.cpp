#include "hlslib/codecparams/codecparams.hpp"

#include <gtest/gtest.h>

#include "medialib/bits/bit_writer_test_util.hpp"
#include "medialib/marshal_cases_test_util.hpp"

namespace sundrel::codecparams {
namespace {

using pelkora::testing::Fields;
using pelkora::testing::Pack;

// An H.265 SPS whose profile, tier and level the case chooses; plain values
// elsewhere (1920x1080, 8 bits, no VUI).
struct PTL {
  uint8_t space = 0;
  bool tier = false;
  uint8_t idc = 1;
  uint32_t compat = 0x60000000;  // flag j is bit 31 - j, as written: flags 1 and 2
  uint8_t first4 = 0b1001;       // progressive, interlaced, non-packed, frame-only
  uint16_t next9 = 0;            // max 12-bit ... lower bit rate, in bitstream order
  uint8_t level = 93;
};

common::Bytes H265SPS(const PTL& p) {
  pelkora::bits::testing::BitWriter w;
  w.U(0, 4).U(0, 3).Flag(true);  // vps id, max_sub_layers_minus1, temporal id nesting
  w.U(p.space, 2).Flag(p.tier).U(p.idc, 5).U(p.compat, 32).U(p.first4, 4).U(p.next9, 9).U(0, 35).U(p.level, 8);
  w.UE(0).UE(1).UE(1920).UE(1080).Flag(false);  // sps id, 4:2:0, size, no conformance window
  w.UE(0).UE(0).UE(4).Flag(true).UE(1).UE(0).UE(0);  // bit depths, poc lsb, ordering info
  w.UE(0).UE(3).UE(0).UE(3).UE(0).UE(0);              // block sizes and transform depths
  w.Flag(false).Flag(true).Flag(true).Flag(false);    // scaling list, amp, sao, pcm
  w.UE(0).Flag(false).Flag(true).Flag(true);          // no rps, no long term, tmvp, strong intra
  w.Flag(false).Flag(false);                          // vui, extension
  return w.NALU(33 << 1, 0x01);  // SPS_NUT
}

TEST(CodecParams, Strings) {
  struct Case {
    const char* name;
    codecs::Codec codec;
    std::string want;
  };
  // AV1 sequence header OBUs (header byte 0x08, no size field) of profile 0
  // with one operating point, 16x16, no order hints, 8-bit 4:2:0.
  const auto av1 = [](uint64_t level, bool tier, const Fields& color) {
    Fields f = {{0, 3}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 5}, {0, 12}, {level, 5}};
    if (level > 7) f.push_back({tier ? 1 : 0, 1});
    const Fields rest = {{3, 4}, {3, 4}, {15, 4}, {15, 4}, {0, 1},  // sizes, frame id numbers
                         {0, 1}, {0, 1}, {0, 1},                    // 128x128, filter intra, intra edge
                         {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1},    // interintra .. order hint
                         {0, 1}, {0, 1},                            // choose / force screen content tools
                         {0, 1}, {0, 1}, {0, 1},                    // superres, cdef, restoration
                         {0, 1}, {0, 1}};                           // high bit depth, mono chrome
    f.insert(f.end(), rest.begin(), rest.end());
    f.insert(f.end(), color.begin(), color.end());
    f.push_back({0, 1});  // film grain
    auto obu = Pack(f);
    obu.insert(obu.begin(), 0x08);
    return codecs::AV1{obu};
  };
  const Fields no_description = {{0, 1}, {0, 1}, {0, 2}, {0, 1}};  // description, range, sample position, uv
  const Fields bt709_full = {{1, 1}, {1, 8}, {1, 8}, {1, 8}, {1, 1}, {2, 2}, {0, 1}};

  pelkora::mpeg4audio::AudioSpecificConfig he;
  he.Type = pelkora::mpeg4audio::ObjectType::SBR;

  const Case cases[] = {
      {"h264 high", codecs::H264{{0x67, 0x64, 0x00, 0x1F, 0xAC}, {}}, "avc1.64001f"},
      {"h264 baseline", codecs::H264{{0x67, 0x42, 0xC0, 0x0D}, {}}, "avc1.42c00d"},
      {"h264 short", codecs::H264{{0x67, 0x64, 0x00}, {}}, ""},
      {"h265 main", codecs::H265{{}, H265SPS({}), {}}, "hvc1.1.6.L93.90"},
      {"h265 non-packed", codecs::H265{{}, H265SPS({.first4 = 0b1011, .level = 120}), {}}, "hvc1.1.6.L120.b0"},
      {"h265 high tier", codecs::H265{{}, H265SPS({.tier = true, .first4 = 0b1011, .level = 120}), {}},
       "hvc1.1.6.H120.b0"},
      // Max 4:2:0 chroma alone in the second constraint byte.
      {"h265 second byte", codecs::H265{{}, H265SPS({.idc = 4, .compat = 0x08000000, .next9 = 0b000010000}), {}},
       "hvc1.4.10.L93.90.80"},
      {"h265 space and rext", codecs::H265{{}, H265SPS({.space = 2, .idc = 4, .compat = 0x08000000,
                                                       .next9 = 0b011100000, .level = 153}), {}},
       "hvc1.B4.10.L153.97"},
      {"h265 unreadable", codecs::H265{{}, {0x42, 0x01, 0x01}, {}}, ""},
      {"av1 level 8", av1(8, false, no_description), "av01.0.08M.08.0.110.01.01.01.0"},
      {"av1 level 13 high tier", av1(13, true, no_description), "av01.0.13H.08.0.110.01.01.01.0"},
      {"av1 colour", av1(5, false, bt709_full), "av01.0.05M.08.0.112.01.01.01.1"},
      {"av1 unreadable", codecs::AV1{{0x08}}, ""},
      {"vp9 profile 0", codecs::VP9{64, 64, 0, 8, 1, false}, "vp09.00.10.08"},
      {"vp9 profile 2", codecs::VP9{64, 64, 2, 10, 1, false}, "vp09.02.10.10"},
      {"aac", codecs::MPEG4Audio{}, "mp4a.40.0"},
      {"he-aac", codecs::MPEG4Audio{he}, "mp4a.40.5"},
      {"opus", codecs::Opus{2}, "opus"},
      {"flac", codecs::FLAC{}, "flac"},
      {"klv", codecs::KLV{true}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(c.codec), c.want) << c.name;
}

TEST(CodecParams, Pieces) {
  EXPECT_EQ(LeadingZeros(5, 2), "05");
  EXPECT_EQ(LeadingZeros(123, 2), "123");  // never cut
  EXPECT_EQ(LeadingZeros(0, 0), "0");
  std::array<bool, 32> flags{};
  EXPECT_EQ(H265EncodeCompatibilityFlag(flags), "0");
  flags[1] = flags[2] = true;
  EXPECT_EQ(H265EncodeCompatibilityFlag(flags), "6");
  flags[31] = true;
  EXPECT_EQ(H265EncodeCompatibilityFlag(flags), "80000006");
  pelkora::h265::SPS_ProfileTierLevel ptl;
  EXPECT_EQ(H265EncodeGeneralConstraintIndicatorFlags(ptl), "0");
  ptl.GeneralProgressiveSourceFlag = ptl.GeneralFrameOnlyConstraintFlag = true;
  EXPECT_EQ(H265EncodeGeneralConstraintIndicatorFlags(ptl), "90");
  ptl.GeneralMax14BitConstraintFlag = true;
  EXPECT_EQ(H265EncodeGeneralConstraintIndicatorFlags(ptl), "90.4");
}

TEST(Codecs, IsVideo) {
  EXPECT_TRUE(codecs::IsVideo(codecs::H264{}));
  EXPECT_TRUE(codecs::IsVideo(codecs::H265{}));
  EXPECT_TRUE(codecs::IsVideo(codecs::AV1{}));
  EXPECT_TRUE(codecs::IsVideo(codecs::VP9{}));
  EXPECT_FALSE(codecs::IsVideo(codecs::MPEG4Audio{}));
  EXPECT_FALSE(codecs::IsVideo(codecs::Opus{}));
  EXPECT_FALSE(codecs::IsVideo(codecs::FLAC{}));
  EXPECT_FALSE(codecs::IsVideo(codecs::KLV{}));
}

}  // namespace
}  // namespace sundrel::codecparams
