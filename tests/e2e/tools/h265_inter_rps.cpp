// Rewrites an H.265 Annex B stream whose slice headers carry explicit
// short-term reference picture sets and whose SPS has none (what x265
// writes), so that it uses inter reference picture set prediction
// (H.265 7.3.7): the distinct sets move into the SPS, each predicted from the
// one before it where possible, and the slice headers alternately pick a set
// by index and predict their own set from one of the SPS's. The pictures
// stay the same, so a decoder must give identical frames. The tool also reads
// the rewritten SPS with the library's SPS reader and fails unless every
// predicted set derives back to the original one.
//
// Where the fields lie comes from a positions file made from a reference
// parser's trace (bit positions in the NAL unit after emulation-prevention
// removal, header included):
//   sps <num_short_term_ref_pic_sets> <long_term_ref_pics_present_flag> <rbsp_stop_one_bit>
//   slice <short_term_ref_pic_set_sps_flag> <first element after the set> <alignment_bit_equal_to_one>
// one "slice" line for each slice that has a reference picture set (every
// slice but IDR ones), in stream order.
//
//   h265_inter_rps in.h265 positions.txt out.h265
//   > sets 7 predicted 5 slices by index 40 predicted 38
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/format.hpp"
#include "medialib/bits/bit_writer_test_util.hpp"
#include "medialib/bits/bits.hpp"
#include "medialib/codecs/h264/framing.hpp"
#include "medialib/codecs/h265/nalu_type.hpp"
#include "medialib/codecs/h265/sps.hpp"

namespace e2e_tools::h265_inter_rps {

namespace {

using pelkora::h265::NALUType;
using pelkora::h265::SPS_ShortTermRefPicSet;

struct Set {
  std::vector<int32_t> s0, s1;
  std::vector<bool> u0, u1;
  bool operator==(const Set&) const = default;
};

using pelkora::bits::testing::BitWriter;

// The RBSP of a whole NAL unit and, for each RBSP byte, its offset in the
// NAL unit.
struct Unescaped {
  common::Bytes rbsp;
  std::vector<size_t> offset;
};

Unescaped Unescape(common::ByteView nalu) {
  Unescaped u;
  int zeros = 0;
  for (size_t i = 0; i < nalu.size(); ++i) {
    if (zeros >= 2 && nalu[i] == 3) {
      zeros = 0;
      continue;
    }
    u.rbsp.push_back(nalu[i]);
    u.offset.push_back(i);
    zeros = nalu[i] == 0 ? zeros + 1 : 0;
  }
  return u;
}

void WriteExplicit(BitWriter& w, const Set& s) {
  w.UE(s.s0.size());
  w.UE(s.s1.size());
  int32_t prev = 0;
  for (size_t i = 0; i < s.s0.size(); ++i) {
    w.UE(static_cast<uint64_t>(prev - s.s0[i] - 1));
    w.Flag(s.u0[i]);
    prev = s.s0[i];
  }
  prev = 0;
  for (size_t i = 0; i < s.s1.size(); ++i) {
    w.UE(static_cast<uint64_t>(s.s1[i] - prev - 1));
    w.Flag(s.u1[i]);
    prev = s.s1[i];
  }
}

// The flags that derive `target` from `ref` with deltaRps `d` (H.265
// 7.4.8), or nothing when some picture of the target is not a candidate.
// Candidate j is ref.S0[j] + d, then ref.S1[j - NumNegativePics] + d, then
// d itself.
std::optional<std::vector<std::pair<bool, bool>>> PredictionFlags(const Set& ref, const Set& target, int32_t d) {
  std::vector<int32_t> candidates;
  for (int32_t v : ref.s0) candidates.push_back(v + d);
  for (int32_t v : ref.s1) candidates.push_back(v + d);
  candidates.push_back(d);
  std::vector<std::pair<bool, bool>> flags;  // used_by_curr_pic_flag, use_delta_flag
  size_t matched = 0;
  for (int32_t c : candidates) {
    std::optional<bool> used;
    for (size_t i = 0; i < target.s0.size(); ++i) {
      if (target.s0[i] == c) used = target.u0[i];
    }
    for (size_t i = 0; i < target.s1.size(); ++i) {
      if (target.s1[i] == c) used = target.u1[i];
    }
    if (used && c != 0) {
      flags.emplace_back(*used, true);
      ++matched;
    } else {
      flags.emplace_back(false, false);
    }
  }
  if (matched != target.s0.size() + target.s1.size()) return std::nullopt;
  return flags;
}

struct Prediction {
  int32_t delta_rps;
  std::vector<std::pair<bool, bool>> flags;
};

std::optional<Prediction> FindPrediction(const Set& ref, const Set& target) {
  for (int32_t mag = 1; mag <= 32; ++mag) {
    for (int32_t d : {-mag, mag}) {
      if (auto f = PredictionFlags(ref, target, d)) return Prediction{d, *f};
    }
  }
  return std::nullopt;
}

void WritePredicted(BitWriter& w, const Prediction& p) {
  w.Flag(p.delta_rps < 0);  // delta_rps_sign
  w.UE(static_cast<uint64_t>((p.delta_rps < 0 ? -p.delta_rps : p.delta_rps) - 1));
  for (const auto& [used, use_delta] : p.flags) {
    w.Flag(used);
    if (!used) w.Flag(use_delta);
  }
}

Set FromReader(const SPS_ShortTermRefPicSet& r) {
  return {r.DeltaPocS0, r.DeltaPocS1, r.UsedByCurrPicS0Flag, r.UsedByCurrPicS1Flag};
}

bool IsSlice(NALUType t) {
  const auto v = static_cast<uint8_t>(t);
  return v <= 9 || (v >= 16 && v <= 21);
}

bool IsIDR(NALUType t) { return t == NALUType::IDR_W_RADL || t == NALUType::IDR_N_LP; }

int Fail(const std::string& msg) {
  std::fputs((msg + "\n").c_str(), stderr);
  return 1;
}

}  // namespace

int Main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: h265_inter_rps in.h265 positions.txt out.h265\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::array<int64_t, 3> sps_pos{};
  std::vector<std::array<int64_t, 3>> slice_pos;
  {
    std::ifstream pf(argv[2]);
    bool have_sps = false;
    for (std::string line; std::getline(pf, line);) {
      std::istringstream ls(line);
      std::string kind;
      std::array<int64_t, 3> p{};
      if (!(ls >> kind >> p[0] >> p[1] >> p[2])) continue;
      if (kind == "sps" && !have_sps) sps_pos = p, have_sps = true;
      if (kind == "slice") slice_pos.push_back(p);
    }
    if (!have_sps) return Fail("no SPS positions");
  }

  // The NAL units of the whole stream, split access unit by access unit
  // (each begins with a delimiter).
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 < data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 &&
        pelkora::h265::TypeOf(data[i + 3]) == NALUType::AUD_NUT) {
      starts.push_back(i > 0 && data[i - 1] == 0 ? i - 1 : i);
    }
  }
  if (starts.empty()) return Fail("no access unit delimiters found");
  starts.push_back(data.size());
  std::vector<common::ByteView> nalus;
  for (size_t i = 0; i + 1 < starts.size(); ++i) {
    auto au = pelkora::h264::AnnexB::Unmarshal(common::ByteView(data).subspan(starts[i], starts[i + 1] - starts[i]));
    if (!au) return Fail(common::Sprintf("access unit %d: %v", i, au.error()));
    nalus.insert(nalus.end(), au->begin(), au->end());
  }

  // First pass: the set of every slice, read at the given position.
  std::vector<Set> slice_sets;
  std::vector<Set> sets;  // distinct, in order of appearance
  for (const auto& nalu : nalus) {
    const NALUType t = pelkora::h265::TypeOf(nalu[0]);
    if (!IsSlice(t) || IsIDR(t)) continue;
    if (slice_sets.size() == slice_pos.size()) return Fail("more slices than positions");
    const Unescaped u = Unescape(nalu);
    int64_t pos = slice_pos[slice_sets.size()][0] + 1;  // past short_term_ref_pic_set_sps_flag
    SPS_ShortTermRefPicSet r;
    if (auto ok = r.UnmarshalBits(u.rbsp, pos, 0, 0, {}); !ok) return Fail(common::Sprintf("%v", ok.error()));
    if (pos != slice_pos[slice_sets.size()][1]) return Fail("set ends elsewhere than the trace says");
    slice_sets.push_back(FromReader(r));
    bool known = false;
    for (const auto& s : sets) known = known || s == slice_sets.back();
    if (!known) sets.push_back(slice_sets.back());
  }
  if (slice_sets.size() != slice_pos.size()) return Fail("fewer slices than positions");
  if (sets.size() < 2 || sets.size() > 64) return Fail(common::Sprintf("%d distinct sets", sets.size()));

  // The SPS's sets, each predicted from the one before where possible.
  BitWriter sets_bits;
  sets_bits.UE(sets.size());
  size_t predicted_in_sps = 0;
  for (size_t i = 0; i < sets.size(); ++i) {
    std::optional<Prediction> p;
    if (i > 0) p = FindPrediction(sets[i - 1], sets[i]);
    if (i > 0) sets_bits.Flag(p.has_value());  // inter_ref_pic_set_prediction_flag
    if (p) {
      WritePredicted(sets_bits, *p);
      ++predicted_in_sps;
    } else {
      WriteExplicit(sets_bits, sets[i]);
    }
  }
  int index_bits = 0;
  while ((size_t{1} << index_bits) < sets.size()) ++index_bits;

  std::ofstream out(argv[3], std::ios::binary);
  const auto emit = [&](common::ByteView nalu) {
    static const uint8_t kStartCode[] = {0, 0, 0, 1};
    out.write(reinterpret_cast<const char*>(kStartCode), 4);
    out.write(reinterpret_cast<const char*>(nalu.data()), static_cast<std::streamsize>(nalu.size()));
  };

  size_t slice_index = 0;
  size_t by_index = 0;
  size_t predicted_in_slice = 0;
  for (const auto& nalu : nalus) {
    const NALUType t = pelkora::h265::TypeOf(nalu[0]);
    if (t == NALUType::SPS_NUT) {
      // Everything before num_short_term_ref_pic_sets, the new sets, then
      // everything from long_term_ref_pics_present_flag to the stop bit.
      const Unescaped u = Unescape(nalu);
      BitWriter w;
      w.Copy(u.rbsp, 0, sps_pos[0]);
      w.Append(sets_bits);
      w.Copy(u.rbsp, sps_pos[1], sps_pos[2]);
      w.TrailingBits();
      const common::Bytes rewritten = w.Escaped();
      // The SPS reader must derive the predicted sets back to the originals.
      pelkora::h265::SPS sps;
      if (auto ok = sps.Unmarshal(rewritten); !ok) return Fail(common::Sprintf("rewritten SPS: %v", ok.error()));
      if (sps.ShortTermRefPicSets.size() != sets.size()) return Fail("rewritten SPS: wrong number of sets");
      for (size_t i = 0; i < sets.size(); ++i) {
        if (!(FromReader(sps.ShortTermRefPicSets[i]) == sets[i])) {
          return Fail(common::Sprintf("rewritten SPS: set %d differs", i));
        }
      }
      emit(rewritten);
      continue;
    }
    if (!IsSlice(t) || IsIDR(t)) {
      emit(nalu);
      continue;
    }

    // The header up to short_term_ref_pic_set_sps_flag, the set by index or
    // predicted, the rest of the header, new alignment bits, then the slice
    // data bytes unchanged (escaped as they were; the last header byte holds
    // the alignment one bit, so no new emulation can form at the seam).
    const auto& pos = slice_pos[slice_index];
    const Set& target = slice_sets[slice_index];
    ++slice_index;
    const Unescaped u = Unescape(nalu);
    size_t idx = 0;
    while (!(sets[idx] == target)) ++idx;

    BitWriter w;
    w.Copy(u.rbsp, 0, pos[0]);
    std::optional<std::pair<size_t, Prediction>> from_sps;
    if (slice_index % 2 == 0) {
      for (size_t r = 0; r < sets.size() && !from_sps; ++r) {
        if (auto p = FindPrediction(sets[r], target)) from_sps.emplace(r, *p);
      }
    }
    if (from_sps) {
      w.Flag(false);                            // short_term_ref_pic_set_sps_flag
      w.Flag(true);                             // inter_ref_pic_set_prediction_flag
      w.UE(sets.size() - 1 - from_sps->first);  // delta_idx_minus1: RefRpsIdx = num - (delta_idx_minus1 + 1)
      WritePredicted(w, from_sps->second);
      ++predicted_in_slice;
    } else {
      w.Flag(true);  // short_term_ref_pic_set_sps_flag
      w.U(idx, index_bits);
      ++by_index;
    }
    w.Copy(u.rbsp, pos[1], pos[2]);
    w.TrailingBits();
    const auto data_start = static_cast<size_t>((pos[2] + 8) / 8);  // the byte after the old alignment
    common::Bytes rewritten = w.Escaped();
    if (data_start < u.offset.size()) {
      rewritten.insert(rewritten.end(), nalu.begin() + static_cast<ptrdiff_t>(u.offset[data_start]), nalu.end());
    }
    emit(rewritten);
  }
  std::printf("sets %zu predicted %zu slices by index %zu predicted %zu\n", sets.size(), predicted_in_sps, by_index,
              predicted_in_slice);
  return out.good() ? 0 : 1;
}

}  // namespace e2e_tools::h265_inter_rps
