/*
 * Checks how TypeOf extracts the type bits, the labels with their fallback, and which slice types
 * make IsRandomAccess answer true.
 */
#include "medialib/codecs/h265/nalu_type.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "common/format.hpp"

namespace pelkora::h265 {
namespace {

TEST(H265NALUType, TypeAndLabels) {
  EXPECT_EQ(TypeOf(0x40), NALUType::VPS_NUT);
  EXPECT_EQ(TypeOf(0x42), NALUType::SPS_NUT);
  // The type starts one bit up in the byte: 0x26 shifted right by one is 0x13, which is 19.
  EXPECT_EQ(TypeOf(0x26), NALUType::IDR_W_RADL);
  EXPECT_EQ(TypeOf(0x80 | 0x02), NALUType::TRAIL_R);  // forbidden bit ignored
  EXPECT_EQ(String(NALUType::CRA_NUT), "CRA_NUT");
  EXPECT_EQ(String(NALUType::FragmentationUnit), "FragmentationUnit");
  // 22 is within the table but has no label, so this exercises the empty-entry check, not the size
  // check.
  EXPECT_EQ(String(static_cast<NALUType>(22)), "unknown (22)");
  EXPECT_EQ(common::Sprintf("%v", TypeOf(0x46)), "AUD_NUT");
}

TEST(H265IsRandomAccess, IRAPTypes) {
  const std::vector<uint8_t> vps = {0x40, 0x01}, sps = {0x42, 0x01}, pps = {0x44, 0x01};
  const std::vector<uint8_t> cra = {0x2A, 0x01}, idr_w_radl = {0x26, 0x01}, idr_n_lp = {0x28, 0x01};
  const std::vector<uint8_t> bla = {0x20, 0x01}, trail = {0x02, 0x01};
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> au;
    bool want;
  };
  const Case cases[] = {
      {"parameter sets and CRA", {vps, sps, pps, cra}, true},
      {"IDR_W_RADL", {idr_w_radl}, true},
      {"IDR_N_LP after a trailing slice", {trail, idr_n_lp}, true},
      {"BLA_W_LP alone", {bla}, false},
      {"parameter sets only", {vps, sps, pps}, false},
      {"empty unit", {{}, trail}, false},
  };
  for (const auto& c : cases) {
    // The views point into the vectors of c.au, which outlive the call.
    std::vector<common::ByteView> au(c.au.begin(), c.au.end());
    EXPECT_EQ(IsRandomAccess(au), c.want) << c.name;
  }
}

}  // namespace
}  // namespace pelkora::h265
