// Test helpers: H.265 NAL units from the shared bit writer, and builders of
// small parameter sets and slice headers whose fields the tests choose.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "medialib/bits/bit_writer_test_util.hpp"
#include "medialib/codecs/h265/nalu_type.hpp"

namespace pelkora::h265::testing {

// The shared bit writer, with NAL units of an H.265 type (layer 0,
// temporal id 0).
class BitWriter : public bits::testing::BitWriter {
 public:
  using bits::testing::BitWriter::NALU;
  [[nodiscard]] common::Bytes NALU(NALUType type, bool trailing_bits = true) const {
    return bits::testing::BitWriter::NALU(static_cast<uint8_t>(static_cast<uint8_t>(type) << 1), 0x01, trailing_bits);
  }
};

// An explicit short-term reference picture set: POC distances of the earlier
// and later references (negative and positive), all used by the picture.
struct RPS {
  std::vector<int> negative;  // e.g. {-1, -3}
  std::vector<int> positive;  // e.g. {2}
};

// Writes st_ref_pic_set(stRpsIdx) in explicit form; for stRpsIdx above 0 the
// inter_ref_pic_set_prediction_flag 0 comes first.
inline void WriteExplicitRPS(BitWriter& w, const RPS& rps, bool with_prediction_flag) {
  if (with_prediction_flag) w.Flag(false);
  w.UE(rps.negative.size()).UE(rps.positive.size());
  int prev = 0;
  for (int d : rps.negative) {
    w.UE(static_cast<uint64_t>(prev - d - 1)).Flag(true);  // delta_poc_s0_minus1, used_by_curr_pic_s0_flag
    prev = d;
  }
  prev = 0;
  for (int d : rps.positive) {
    w.UE(static_cast<uint64_t>(d - prev - 1)).Flag(true);  // delta_poc_s1_minus1, used_by_curr_pic_s1_flag
    prev = d;
  }
}

struct SPSParams {
  uint8_t max_sub_layers_minus1 = 0;
  std::vector<std::pair<bool, bool>> sub_layer_present;  // profile, level flag per sub-layer
  uint32_t chroma_format_idc = 1;
  uint32_t width = 1920;
  uint32_t height = 1080;
  std::optional<std::vector<uint64_t>> conformance_window;  // left, right, top, bottom
  uint32_t log2_max_pic_order_cnt_lsb_minus4 = 4;
  uint32_t max_num_reorder_pics = 0;
  std::vector<RPS> sets;
  // Writes num_short_term_ref_pic_sets and the sets instead of `sets`.
  std::function<void(BitWriter&)> write_sets;
  bool long_term_ref_pics = false;
  std::optional<std::pair<uint32_t, uint32_t>> timing;  // NumUnitsInTick, TimeScale
};

// An SPS of the Main profile with the given fields and plain values elsewhere.
inline common::Bytes MakeSPS(const SPSParams& p) {
  BitWriter w;
  w.U(0, 4).U(p.max_sub_layers_minus1, 3).Flag(true);  // sps_video_parameter_set_id, max_sub_layers_minus1, nesting
  // profile_tier_level general part: space 0, tier 0, Main (1), compatible with 1 and 2
  w.U(0, 2).Flag(false).U(1, 5).U(0x60000000, 32);
  w.Flag(true).Flag(false).Flag(false).Flag(true);  // progressive, interlaced, non-packed, frame-only
  w.U(0, 9).U(0, 35);                               // constraint flags, reserved
  w.U(120, 8);                                      // general_level_idc (4.0)
  if (p.max_sub_layers_minus1 > 0) {
    for (size_t i = 0; i < p.max_sub_layers_minus1; ++i) {
      const auto f = i < p.sub_layer_present.size() ? p.sub_layer_present[i] : std::pair<bool, bool>{};
      w.Flag(f.first).Flag(f.second);
    }
    w.U(0, 2 * (8 - p.max_sub_layers_minus1));
  }
  w.UE(0);  // sps_seq_parameter_set_id
  w.UE(p.chroma_format_idc);
  if (p.chroma_format_idc == 3) w.Flag(false);  // separate_colour_plane_flag
  w.UE(p.width).UE(p.height);
  w.Flag(p.conformance_window.has_value());
  if (p.conformance_window) {
    for (uint64_t o : *p.conformance_window) w.UE(o);
  }
  w.UE(0).UE(0);  // bit depths 8
  w.UE(p.log2_max_pic_order_cnt_lsb_minus4);
  w.Flag(true);  // sps_sub_layer_ordering_info_present_flag
  for (size_t i = 0; i <= p.max_sub_layers_minus1; ++i) {
    w.UE(p.max_num_reorder_pics + 1).UE(p.max_num_reorder_pics).UE(0);
  }
  w.UE(0).UE(3).UE(0).UE(3).UE(0).UE(0);  // block sizes and transform depths
  w.Flag(false);                          // scaling_list_enabled_flag
  w.Flag(true).Flag(true).Flag(false);    // amp, sample adaptive offset, pcm
  if (p.write_sets) {
    p.write_sets(w);
  } else {
    w.UE(p.sets.size());
    for (size_t i = 0; i < p.sets.size(); ++i) WriteExplicitRPS(w, p.sets[i], i > 0);
  }
  w.Flag(p.long_term_ref_pics);
  if (p.long_term_ref_pics) w.UE(1);  // num_long_term_ref_pics_sps
  w.Flag(true).Flag(true);            // temporal mvp, strong intra smoothing
  w.Flag(p.timing.has_value());       // vui_parameters_present_flag
  if (p.timing) {
    w.Flag(false).Flag(false).Flag(false).Flag(false);  // aspect ratio, overscan, video signal, chroma loc
    w.Flag(false).Flag(false).Flag(false).Flag(false);  // neutral chroma, field seq, frame field info, display window
    w.Flag(true).U(p.timing->first, 32).U(p.timing->second, 32).Flag(false);  // timing, poc proportional
    w.Flag(false).Flag(false);  // vui_hrd_parameters_present_flag, bitstream_restriction_flag
  }
  w.Flag(false);  // sps_extension_present_flag
  return w.NALU(NALUType::SPS_NUT);
}

// MakeSPS with the defaults changed by `edit`.
inline common::Bytes MakeSPS(const std::function<void(SPSParams&)>& edit) {
  SPSParams p;
  edit(p);
  return MakeSPS(p);
}

struct PPSParams {
  uint32_t id = 0;
  bool output_flag_present = false;
  uint8_t num_extra_slice_header_bits = 0;
};

inline common::Bytes MakePPS(const PPSParams& p) {
  BitWriter w;
  w.UE(p.id).UE(0);  // pps_pic_parameter_set_id, pps_seq_parameter_set_id
  w.Flag(false).Flag(p.output_flag_present).U(p.num_extra_slice_header_bits, 3);
  w.Flag(false).Flag(false).UE(0).UE(0).SE(0);  // sign hiding, cabac init, ref idx defaults, init_qp_minus26
  return w.NALU(NALUType::PPS_NUT);
}

inline common::Bytes MakePPS(const std::function<void(PPSParams&)>& edit) {
  PPSParams p;
  edit(p);
  return MakePPS(p);
}

struct SliceParams {
  NALUType type = NALUType::TRAIL_R;
  uint32_t slice_type = 1;  // 0 B, 1 P, 2 I
  bool first_slice_segment_in_pic = true;
  uint32_t poc_lsb = 0;
  int poc_lsb_bits = 8;
  uint8_t extra_bits = 0;                 // the PPS's num_extra_slice_header_bits
  bool output_flag = false;               // the PPS's output_flag_present_flag
  std::optional<uint32_t> sps_set_index;  // short_term_ref_pic_set_sps_flag 1 with this index
  int index_bits = 0;
  RPS rps;                    // otherwise this set, in the slice header
  uint32_t num_sps_sets = 0;  // the SPS's count, which decides the prediction flag
};

// The start of a slice segment header up to its reference picture set,
// followed by some slice bytes.
inline common::Bytes MakeSlice(const SliceParams& p) {
  BitWriter w;
  w.Flag(p.first_slice_segment_in_pic);
  const auto t = static_cast<uint8_t>(p.type);
  if (t >= 16 && t <= 23) w.Flag(false);  // no_output_of_prior_pics_flag
  w.UE(0);                                // slice_pic_parameter_set_id
  w.U(0, p.extra_bits);
  w.UE(p.slice_type);
  if (p.output_flag) w.Flag(true);
  if (p.type != NALUType::IDR_W_RADL && p.type != NALUType::IDR_N_LP) {
    w.U(p.poc_lsb, p.poc_lsb_bits);
    w.Flag(p.sps_set_index.has_value());
    if (p.sps_set_index) {
      w.U(*p.sps_set_index, p.index_bits);
    } else {
      WriteExplicitRPS(w, p.rps, p.num_sps_sets > 0);
    }
  }
  w.U(0xA5A5A5A5, 32);  // the rest of the header and slice data
  return w.NALU(p.type);
}

inline common::Bytes MakeSlice(const std::function<void(SliceParams&)>& edit) {
  SliceParams p;
  edit(p);
  return MakeSlice(p);
}

}  // namespace pelkora::h265::testing
