#include "medialib/codecs/h265/dts_extractor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "medialib/codecs/h265/syntax_test_util.hpp"

namespace pelkora::h265 {
namespace {

using testing::BitWriter;
using testing::MakePPS;
using testing::MakeSlice;
using testing::MakeSPS;
using testing::PPSParams;
using testing::RPS;
using testing::SliceParams;
using testing::SPSParams;

using AU = std::vector<common::Bytes>;

const common::Bytes kVPS = {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF};  // not read by the extractor

// An SPS with one sub-layer, the given reorder depth and 30 fps timing
// (NumUnitsInTick 1, TimeScale 30), unless changed.
common::Bytes SPSWith(uint32_t reorder, const std::function<void(SPSParams&)>& edit = {}) {
  return MakeSPS([&](SPSParams& p) {
    p.max_num_reorder_pics = reorder;
    p.timing = {{1, 30}};
    if (edit) edit(p);
  });
}

const common::Bytes kPPS = MakePPS(PPSParams{});

common::Bytes IDR() {
  return MakeSlice([](SliceParams& s) { s.type = NALUType::IDR_W_RADL, s.slice_type = 2; });
}

// A slice of the given type whose header carries `rps`.
common::Bytes Slice(NALUType type, uint32_t slice_type, RPS rps) {
  return MakeSlice([&](SliceParams& s) { s.type = type, s.slice_type = slice_type, s.rps = std::move(rps); });
}

common::Bytes P(std::vector<int> negative) { return Slice(NALUType::TRAIL_R, 1, {std::move(negative), {}}); }

struct Result {
  int64_t dts = 0;
  std::string error;
};

Result Feed(DTSExtractor& ex, const AU& au, int64_t pts) {
  const std::vector<common::ByteView> nalus(au.begin(), au.end());
  auto r = ex.Extract(nalus, pts);
  if (!r) return {0, std::string(r.error().Message())};
  return {*r, ""};
}

struct Step {
  AU au;
  int64_t pts;
  int64_t dts;        // when error is empty
  std::string error;  // expected error, if any
};

void RunSteps(const std::vector<Step>& steps) {
  DTSExtractor ex;
  ex.Initialize();
  for (size_t i = 0; i < steps.size(); ++i) {
    const Result r = Feed(ex, steps[i].au, steps[i].pts);
    EXPECT_EQ(r.error, steps[i].error) << "access unit " << i;
    if (steps[i].error.empty()) {
      EXPECT_EQ(r.dts, steps[i].dts) << "access unit " << i;
    }
  }
}

TEST(H265DTSExtractor, NoReordering) {
  RunSteps({
      {{kVPS, SPSWith(0), kPPS, IDR()}, 90000, 90000, ""},
      {{P({-1})}, 93000, 93000, ""},
      {{P({-1})}, 96000, 96000, ""},
  });
}

// Depth 2: the IDR gets PTS - 2 frames (its own estimate, first pause), the
// next access unit the previous DTS + 1 ms (second pause), then the DTS is
// interpolated towards the PTS by each picture's distance. Decode order
// I0 P4 B2 b1 b3 P8 B6 b5 b7 of a hierarchical GOP at 30 fps: after the
// pauses the DTS runs in steps of one frame, two frames behind the PTS
// order.
TEST(H265DTSExtractor, HierarchicalBFrames) {
  const auto b_ref = [](std::vector<int> n, std::vector<int> p) {
    return Slice(NALUType::TRAIL_R, 0, {std::move(n), std::move(p)});
  };
  const auto b_nonref = [](std::vector<int> n, std::vector<int> p) {
    return Slice(NALUType::TRAIL_N, 0, {std::move(n), std::move(p)});
  };
  RunSteps({
      {{kVPS, SPSWith(2), kPPS, IDR()}, 90000, 84000, ""},  // 90000 - 2 x 3000
      {{P({-4})}, 102000, 84090, ""},
      {{b_ref({-2}, {2})}, 96000, 88060, ""},  // d 0 + 2: 84090 + (96000 - 84090) / 3
      {{b_nonref({-1}, {1, 3})}, 93000, 93000, ""},
      {{b_nonref({-1, -3}, {1})}, 99000, 96000, ""},
      {{P({-4, -8})}, 114000, 99000, ""},
      {{b_ref({-2}, {2})}, 108000, 102000, ""},
      {{b_nonref({-1}, {1, 3})}, 105000, 105000, ""},
      {{b_nonref({-1, -3}, {1})}, 111000, 108000, ""},
  });
}

TEST(H265DTSExtractor, FirstDTSWithoutTiming) {
  const auto sps = MakeSPS(SPSParams{});
  RunSteps({{{kVPS, sps, kPPS, IDR()}, 90000, 81000, ""}});
}

TEST(H265DTSExtractor, RandomAccessAndSliceTypes) {
  const auto radl = MakeSlice([](SliceParams& s) { s.type = NALUType::RADL_N, s.slice_type = 0; });
  const auto bla = MakeSlice([](SliceParams& s) { s.type = NALUType::BLA_W_LP, s.slice_type = 2; });
  const auto cra = MakeSlice([](SliceParams& s) { s.type = NALUType::CRA_NUT, s.slice_type = 2; });
  const auto sei = common::Bytes{0x4E, 0x01, 0x05, 0x80};
  RunSteps({
      {{kVPS, SPSWith(0), kPPS, bla}, 90000, 0, "random access frame not received yet"},
      {{P({-1})}, 90000, 0, "random access frame not received yet"},
      {{kVPS, SPSWith(0), kPPS, cra}, 90000, 90000, ""},
      {{radl}, 93000, 0, "access unit doesn't contain an IDR or non-IDR NALU"},
      {{bla}, 93000, 0, "access unit doesn't contain an IDR or non-IDR NALU"},
      {{sei}, 93000, 0, "access unit doesn't contain an IDR or non-IDR NALU"},
      {{sei, {}, P({-1})}, 93000, 93000, ""},  // empty units are passed over
  });
}

TEST(H265DTSExtractor, ParameterSets) {
  const auto bad_sps = common::Bytes{0x42, 0x01};
  const auto bad_pps = common::Bytes{0x44, 0x01, 0x00};
  RunSteps({
      {{kPPS, IDR()}, 90000, 0, "SPS not received yet"},  // the PPS is kept
      {{bad_sps, IDR()}, 90000, 0, "invalid SPS: not enough bits"},
      {{SPSWith(0), bad_pps, IDR()}, 90000, 0, "invalid PPS: not enough bits"},
      {{SPSWith(0), IDR()}, 90000, 90000, ""},
  });
  RunSteps({{{SPSWith(0), IDR()}, 90000, 0, "PPS not received yet"}});
}

// The reorder depth multiplies timing values: depths above 16 are refused
// and leave the extractor as it was.
TEST(H265DTSExtractor, ReorderDepthLimit) {
  RunSteps({
      {{SPSWith(17), kPPS, IDR()}, 90000, 0, "too many reordered frames"},
      {{SPSWith(16), kPPS, IDR()}, 90000, 90000 - 16 * 3000, ""},
  });
  RunSteps({
      {{SPSWith(0), kPPS, IDR()}, 90000, 90000, ""},
      {{SPSWith(17), P({-1})}, 93000, 0, "too many reordered frames"},
      {{P({-1})}, 93000, 93000, ""},
  });
  // With several sub-layers the depth is taken as 0.
  const auto layered = SPSWith(20, [](SPSParams& p) { p.max_sub_layers_minus1 = 1; });
  RunSteps({{{layered, kPPS, IDR()}, 90000, 90000, ""}});
}

TEST(H265DTSExtractor, TimestampRules) {
  const auto b_nonref = Slice(NALUType::TRAIL_N, 0, {{-1}, {1}});
  RunSteps({
      {{kVPS, SPSWith(2), kPPS, IDR()}, 90000, 84000, ""},
      {{P({-3})}, 84050, 0, "DTS is greater than PTS"},  // paused: 84000 + 90
  });
  RunSteps({
      {{kVPS, SPSWith(0), kPPS, IDR()}, 90000, 90000, ""},
      {{b_nonref}, 93000, 0, "negative pts-dts difference"},
      {{P({-1})}, 93000, 93000, ""},
      // A PTS below the previous DTS: without reordering the DTS is the PTS.
      {{P({-1})}, 91000, 0, "DTS is not monotonically increasing, was 93000, now is 91000"},
      {{P({-1})}, 96000, 96000, ""},
  });
}

TEST(H265DTSExtractor, SliceHeaderErrors) {
  const auto second_segment = MakeSlice([](SliceParams& s) { s.first_slice_segment_in_pic = false; });
  const auto huge_poc = SPSWith(0, [](SPSParams& p) { p.log2_max_pic_order_cnt_lsb_minus4 = 0x80000000; });
  RunSteps({
      {{kVPS, SPSWith(0), kPPS, IDR()}, 90000, 90000, ""},
      {{second_segment}, 93000, 0, "first_slice_segment_in_pic_flag = 0 is not supported"},
      {{common::Bytes{0x02}}, 93000, 0, "not enough bits"},
      {{common::Bytes{0x02, 0x01}}, 93000, 0, "not enough bits"},
  });
  RunSteps({
      {{huge_poc, kPPS, IDR()}, 90000, 90000, ""},
      {{P({-1})}, 93000, 0, "not enough bits"},
  });
}

// Slices that pick one of the SPS's sets by index, or predict their own set
// from one of them (H.265 7.3.7 with stRpsIdx = num_short_term_ref_pic_sets).
TEST(H265DTSExtractor, SetsOfTheSPS) {
  const auto sps = SPSWith(0, [](SPSParams& p) { p.sets = {{{-1}, {}}, {{-2}, {}}, {{-1}, {1}}}; });
  const auto by_index = [](uint32_t idx) {
    return MakeSlice([&](SliceParams& s) { s.sps_set_index = idx, s.index_bits = 2, s.num_sps_sets = 3; });
  };
  BitWriter predicted;  // TRAIL_R, P, POC lsb 4
  predicted.Flag(true).UE(0).UE(1).U(4, 8).Flag(false);
  predicted.Flag(true).UE(1);         // predicted from set 3 - (1 + 1) = 1, {-2}
  predicted.Flag(true).UE(0);         // deltaRps -1
  predicted.Flag(true);               // j 0: -2 - 1 = -3, used
  predicted.Flag(false).Flag(false);  // j 1: deltaRps itself, dropped
  predicted.U(0xA5A5, 16);
  RunSteps({
      {{kVPS, sps, kPPS, IDR()}, 90000, 90000, ""},
      {{by_index(0)}, 93000, 93000, ""},
      {{by_index(1)}, 99000, 96000, ""},  // d 1: 93000 + (99000 - 93000) / 2
      {{by_index(3)}, 102000, 0, "invalid short_term_ref_pic_set_idx"},
      {{predicted.NALU(NALUType::TRAIL_R)}, 105000, 99000, ""},  // d 2: 96000 + 9000 / 3
  });

  // With a single set in the SPS the picture's distance is taken as 0.
  const auto one_set = SPSWith(0, [](SPSParams& p) { p.sets = {{{-2}, {}}}; });
  const auto sps_flag = MakeSlice([](SliceParams& s) { s.sps_set_index = 0, s.index_bits = 0, s.num_sps_sets = 1; });
  RunSteps({
      {{kVPS, one_set, kPPS, IDR()}, 90000, 90000, ""},
      {{sps_flag}, 96000, 96000, ""},
  });
}

TEST(H265DTSExtractor, SliceHeaderFieldsOfThePPS) {
  const auto pps = MakePPS([](PPSParams& p) { p.output_flag_present = true, p.num_extra_slice_header_bits = 3; });
  const auto p_slice = MakeSlice([](SliceParams& s) { s.extra_bits = 3, s.output_flag = true, s.rps = {{-2}, {}}; });
  RunSteps({
      {{kVPS, SPSWith(0), pps, IDR()}, 90000, 90000, ""},
      {{p_slice}, 96000, 93000, ""},
  });
}

// A new SPS needs a new random access point; the DTS goes on from where it
// was.
TEST(H265DTSExtractor, SPSChange) {
  const auto other = SPSWith(0, [](SPSParams& p) { p.width = 1280, p.height = 720; });
  RunSteps({
      {{kVPS, SPSWith(0), kPPS, IDR()}, 90000, 90000, ""},
      {{P({-1})}, 93000, 93000, ""},
      {{other, P({-1})}, 96000, 0, "random access frame not received yet"},
      {{other, kPPS, IDR()}, 99000, 99000, ""},
  });
}

// Values that would overflow 64-bit arithmetic wrap instead (no undefined
// behaviour); the access unit is then refused by the timestamp rules or
// yields a DTS, and nothing crashes.
TEST(H265DTSExtractor, HostileTiming) {
  const auto sps = SPSWith(16, [](SPSParams& p) { p.timing = {{0xFFFFFFFF, 1}}; });
  BitWriter far;  // CRA, I, POC 0, one earlier picture at -(2^31 - 1)
  far.Flag(true).Flag(false).UE(0).UE(2).U(0, 8).Flag(false).UE(1).UE(0).UE(0x7FFFFFFE).Flag(true);
  DTSExtractor ex;
  (void)Feed(ex, {kVPS, sps, kPPS, far.NALU(NALUType::CRA_NUT)}, 90000);
  (void)Feed(ex, {P({-1})}, INT64_MAX);
  (void)Feed(ex, {P({-1})}, INT64_MIN);
}

}  // namespace
}  // namespace pelkora::h265
