#include "medialib/codecs/h265/pps.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_util.hpp"
#include "medialib/codecs/h265/syntax_test_util.hpp"

namespace pelkora::h265 {
namespace {

using common::testing::ErrorOf;

// The PPS of an x265 stream.
const std::vector<uint8_t> kX265PPS = {
    0x44, 0x01,              // NAL header: PPS_NUT, layer 0, temporal id 0
    0xC1,                    // PPS id 0, SPS id 0, no dependent slices, no output flag, 0 extra slice header bits,
    0x72, 0xB4, 0x62, 0x40,  // the rest, not read
};

TEST(H265PPS, Unmarshal) {
  PPS pps;
  ASSERT_TRUE(pps.Unmarshal(kX265PPS));
  EXPECT_EQ(pps.ID, 0u);
  EXPECT_EQ(pps.SPSID, 0u);
  EXPECT_FALSE(pps.DependentSliceSegmentsEnabledFlag);
  EXPECT_FALSE(pps.OutputFlagPresentFlag);
  EXPECT_EQ(pps.NumExtraSliceHeaderBits, 0);

  PPS custom;
  ASSERT_TRUE(custom.Unmarshal(testing::MakePPS(
      [](testing::PPSParams& p) { p.id = 7, p.output_flag_present = true, p.num_extra_slice_header_bits = 5; })));
  EXPECT_EQ(custom.ID, 7u);
  EXPECT_TRUE(custom.OutputFlagPresentFlag);
  EXPECT_EQ(custom.NumExtraSliceHeaderBits, 5);
}

TEST(H265PPS, Errors) {
  struct Case {
    const char* name;
    std::vector<uint8_t> nalu;
    std::string error;
  };
  const Case cases[] = {
      {"one byte", {0x44}, "not enough bits"},
      {"header only", {0x44, 0x01}, "not enough bits"},
      {"an SPS", {0x42, 0x01, 0xC1}, "not a PPS"},
      {"flags cut short", {0x44, 0x01, 0x48}, "not enough bits"},  // ids 1 and 1 take 6 bits, 2 remain
      {"id cut short", {0x44, 0x01, 0x00}, "not enough bits"},
      {"Exp-Golomb of 33 zeros", {0x44, 0x01, 0, 0, 0, 0, 0, 0x40}, "invalid value"},
  };
  for (const auto& c : cases) {
    PPS pps;
    EXPECT_EQ(ErrorOf(pps.Unmarshal(c.nalu)), c.error) << c.name;
  }
}

}  // namespace
}  // namespace pelkora::h265
