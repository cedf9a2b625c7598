/*
 * Derives a decode timestamp for each access unit from its presentation timestamp. Extract wraps
 * ExtractInner, which takes in parameter sets, finds the first slice and has GetPTSDTSDiff turn
 * that slice's reference pictures into a distance in frames. That distance plus the reorder depth
 * decides how far the DTS moves from the previous one towards the PTS. State carries over between
 * calls, so access units have to come in decode order, starting with parameter sets and an IDR or
 * CRA picture.
 */
#include "medialib/codecs/h265/dts_extractor.hpp"

#include <algorithm>
#include <cstring>

#include "common/format.hpp"
#include "medialib/bits/bits.hpp"
#include "medialib/codecs/h264/framing.hpp"
#include "medialib/codecs/h265/nalu_type.hpp"
#include "medialib/codecs/h265/read_util.hpp"

namespace pelkora::h265 {
namespace {

// Timestamps are in a 90 kHz clock.
constexpr int64_t kClockRate = 90000;
constexpr int64_t kFallbackFirstDistance = 9000;  // 100 ms
constexpr int64_t kPauseStep = 90;                // 1 ms

// The first slice header bytes read: enough for every field up to the
// reference picture set of ordinary streams.
constexpr size_t kSliceHeaderBytes = 12;

// 64-bit arithmetic that wraps instead of overflowing on hostile values.
int64_t Add64(int64_t a, int64_t b) {
  // Unsigned arithmetic is defined modulo 2^64, and C++20 defines the conversion back as two's
  // complement.
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t Sub64(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
int64_t Mul64(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

bool Equal(common::ByteView a, common::ByteView b) {
  // The empty check keeps memcmp from getting the null pointer an empty view may hold.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// The distance in frames between a picture's PTS and DTS, estimated from the
// reference picture set of its first slice segment header (H.265 7.3.6.1):
// the nearest earlier reference tells how far ahead of its output a picture
// was decoded, and each later reference of a B picture adds one frame.
common::Result<int64_t> GetPTSDTSDiff(common::ByteView nalu, const SPS& sps, const PPS& pps) {
  // Needs a non-empty unit, or this read and the size() - 1 below would go out of range;
  // ExtractInner passes over empty ones.
  const NALUType typ = TypeOf(nalu[0]);
  // The bytes start at the second header byte, which takes one of the twelve. Emulation prevention
  // bytes have to go before bits are counted, or later fields would be read from the wrong
  // positions.
  const common::Bytes buf =
      h264::EmulationPreventionRemove(nalu.subspan(1, std::min(kSliceHeaderBytes, nalu.size() - 1)));
  int64_t pos = 8;  // past the second header byte

  auto first_slice_segment_in_pic_flag = bits::ReadFlag(buf, pos);
  if (!first_slice_segment_in_pic_flag) return common::Fail(first_slice_segment_in_pic_flag.error());
  if (!*first_slice_segment_in_pic_flag) return common::Fail("first_slice_segment_in_pic_flag = 0 is not supported");

  const auto t = static_cast<uint8_t>(typ);
  // Of this range only CRA pictures get here, since ExtractInner doesn't call this for an IDR and
  // passes over BLA. Without this read, the later fields would be off by one bit.
  if (t >= static_cast<uint8_t>(NALUType::BLA_W_LP) && t <= 23) {  // IRAP
    if (auto no_output_of_prior_pics_flag = bits::ReadFlag(buf, pos); !no_output_of_prior_pics_flag) {
      return common::Fail(no_output_of_prior_pics_flag.error());
    }
  }

  // Up to the reference picture set, fields are read mostly to move pos. Each optional one depends
  // on the PPS or SPS, so a stale parameter set would shift everything after it.
  uint32_t slice_pic_parameter_set_id = 0;
  if (auto ok = detail::ReadUE(buf, pos, slice_pic_parameter_set_id); !ok) return common::Fail(ok.error());
  if (auto ok = detail::SkipBits(buf, pos, pps.NumExtraSliceHeaderBits); !ok) return common::Fail(ok.error());
  uint32_t slice_type = 0;
  if (auto ok = detail::ReadUE(buf, pos, slice_type); !ok) return common::Fail(ok.error());
  if (pps.OutputFlagPresentFlag) {
    if (auto ok = detail::SkipBits(buf, pos, 1); !ok) return common::Fail(ok.error());  // pic_output_flag
  }
  if (sps.SeparateColourPlaneFlag) {
    if (auto ok = detail::SkipBits(buf, pos, 2); !ok) return common::Fail(ok.error());  // colour_plane_id
  }
  // slice_pic_order_cnt_lsb, not needed
  if (auto ok = detail::SkipBits(buf, pos, int64_t{sps.Log2MaxPicOrderCntLsbMinus4} + 4); !ok) {
    return common::Fail(ok.error());
  }

  bool short_term_ref_pic_set_sps_flag = false;
  if (auto ok = detail::ReadFlag(buf, pos, short_term_ref_pic_set_sps_flag); !ok) return common::Fail(ok.error());

  const auto& sets = sps.ShortTermRefPicSets;
  const auto num_sets = static_cast<uint32_t>(sets.size());
  SPS_ShortTermRefPicSet own;
  const SPS_ShortTermRefPicSet* rps = nullptr;
  if (short_term_ref_pic_set_sps_flag) {
    if (num_sets < 2) return int64_t{0};
    // With 3 sets n becomes 2, so two bits are read and an index of 3 is still possible; the range
    // check below refuses it.
    int n = 0;
    while ((uint32_t{1} << n) < num_sets) ++n;  // Ceil(Log2(num_short_term_ref_pic_sets))
    auto idx = bits::ReadBits(buf, pos, n);
    if (!idx) return common::Fail(idx.error());
    if (*idx >= num_sets) return common::Fail("invalid short_term_ref_pic_set_idx");
    rps = &sets[*idx];
  } else {
    // The slice's own set may be predicted from one in the SPS, hence the sets are passed along.
    if (auto ok = own.UnmarshalBits(buf, pos, num_sets, num_sets, sets); !ok) return common::Fail(ok.error());
    rps = &own;
  }

  const auto& s0 = rps->DeltaPocS0;
  const auto num_s1 = static_cast<int64_t>(rps->DeltaPocS1.size());
  // S0 holds negative deltas, nearest first: -1 gives 0 and -4 gives 3. Widening comes before the
  // arithmetic.
  const int64_t nearest = s0.empty() ? 0 : -(int64_t{s0[0]} + 1);
  if (slice_type != 0) return nearest;  // P or I
  switch (typ) {
    case NALUType::TRAIL_R:
    case NALUType::TSA_R:
    case NALUType::STSA_R:
    case NALUType::RASL_R:
      // With references {-2} and {2} this is 1 - 1 = 0.
      return nearest - num_s1;
    case NALUType::TRAIL_N:
    case NALUType::TSA_N:
    case NALUType::STSA_N:
    case NALUType::RASL_N:
      // May be negative; the caller adds the reorder depth before it checks the sign.
      return -num_s1;
    default:
      return int64_t{0};
  }
}

}  // namespace

common::Status DTSExtractor::TakeSPS(common::ByteView nalu) {
  // A repeated identical SPS must not restart the pause or require a new random access picture.
  if (Equal(nalu, sps_)) return common::Ok();
  SPS sps;
  if (auto ok = sps.Unmarshal(nalu); !ok) return common::Fail(common::Errorf("invalid SPS: %w", ok.error()));
  // The depth later multiplies timing values; an unbounded one would overflow.
  const uint32_t reordered = sps.MaxNumReorderPics.size() == 1 ? sps.MaxNumReorderPics[0] : 0;
  // Checked before any member changes, so a refused SPS leaves the earlier one in force.
  if (reordered > MaxReorderedFrames) return common::Fail("too many reordered frames");
  sps_.assign(nalu.begin(), nalu.end());
  spsp_ = std::move(sps);
  // prevDTS_ is left alone here, so timestamps continue across the change.
  randomReceived_ = false;
  reorderedFrames_ = static_cast<int>(reordered);
  pause_ = reorderedFrames_;
  return common::Ok();
}

common::Status DTSExtractor::TakePPS(common::ByteView nalu) {
  if (Equal(nalu, pps_)) return common::Ok();
  PPS pps;
  if (auto ok = pps.Unmarshal(nalu); !ok) return common::Fail(common::Errorf("invalid PPS: %w", ok.error()));
  pps_.assign(nalu.begin(), nalu.end());
  ppsp_ = pps;
  return common::Ok();
}

common::Result<int64_t> DTSExtractor::ExtractInner(std::span<const common::ByteView> au, int64_t pts) {
  common::ByteView idr;
  common::ByteView cra;
  common::ByteView slice;

  // Stops at the first slice it recognises, so at most one of the three views is set.
  for (const auto& nalu : au) {
    if (nalu.empty()) continue;
    bool stop = false;
    switch (TypeOf(nalu[0])) {
      case NALUType::TRAIL_N:
      case NALUType::TRAIL_R:
      case NALUType::TSA_N:
      case NALUType::TSA_R:
      case NALUType::STSA_N:
      case NALUType::STSA_R:
      case NALUType::RASL_N:
      case NALUType::RASL_R:
        slice = nalu;
        stop = true;
        break;
      case NALUType::IDR_W_RADL:
      case NALUType::IDR_N_LP:
        idr = nalu;
        stop = true;
        break;
      case NALUType::CRA_NUT:
        cra = nalu;
        stop = true;
        break;
      case NALUType::SPS_NUT:
        if (auto ok = TakeSPS(nalu); !ok) return common::Fail(ok.error());
        break;
      case NALUType::PPS_NUT:
        if (auto ok = TakePPS(nalu); !ok) return common::Fail(ok.error());
        break;
      default:  // RADL and BLA slices among them
        break;
    }
    if (stop) break;
  }

  // Checked after the loop, so that sets carried in this same access unit count. Sets taken before
  // a failure are kept for later units.
  if (!spsp_) return common::Fail("SPS not received yet");
  if (!ppsp_) return common::Fail("PPS not received yet");

  if (!randomReceived_) {
    if (idr.empty() && cra.empty()) return common::Fail("random access frame not received yet");
    randomReceived_ = true;
  }

  int64_t d = 0;
  if (idr.empty()) {
    const common::ByteView first = !cra.empty() ? cra : slice;
    if (first.empty()) return common::Fail("access unit doesn't contain an IDR or non-IDR NALU");
    auto diff = GetPTSDTSDiff(first, *spsp_, *ppsp_);
    if (!diff) return common::Fail(diff.error());
    d = *diff;
  }

  // An IDR enters with 0 and so gets just the reorder depth. With depth 0, a non-reference B
  // picture with one later reference gives -1 and is refused. Past the check, d + 1 is at least 1
  // and can be a divisor.
  d += reorderedFrames_;
  if (d < 0) return common::Fail("negative pts-dts difference");

  // The first DTS: d frames before the PTS at the stream's nominal frame
  // rate, or 100 ms before it without timing information.
  const auto first_dts = [&]() -> int64_t {
    const auto& vui = spsp_->VUI;
    if (vui && vui->TimingInfo && vui->TimingInfo->TimeScale != 0) {
      // Multiplies before dividing to keep precision: d 2 at 1/30 gives 2 x 1 x 90000 / 30 = 6000,
      // so a PTS of 90000 starts at 84000.
      const int64_t span = Mul64(Mul64(d, vui->TimingInfo->NumUnitsInTick), kClockRate);
      return Sub64(pts, span / int64_t{vui->TimingInfo->TimeScale});
    }
    return Sub64(pts, kFallbackFirstDistance);
  };

  // As many units as the reorder depth are paused after a new SPS. They advance the DTS by 1 ms
  // only, leaving room below the smaller PTS values of reordered pictures that follow.
  if (pause_ > 0) {
    --pause_;
    return prevDTSFilled_ ? Add64(prevDTS_, kPauseStep) : first_dts();
  }
  // Covers one of d + 1 equal parts of the gap to the PTS. From 84090 to a PTS of 96000 with d 2,
  // the step is 11910 / 3 = 3970, giving 88060; with d 0 the DTS equals the PTS.
  if (prevDTSFilled_) return Add64(prevDTS_, Sub64(pts, prevDTS_) / Add64(d, 1));
  return first_dts();
}

common::Result<int64_t> DTSExtractor::Extract(std::span<const common::ByteView> au, int64_t pts) {
  auto dts = ExtractInner(au, pts);
  if (!dts) return dts;
  if (*dts > pts) return common::Fail("DTS is greater than PTS");
  // An equal DTS passes. prevDTS_ is stored only after both checks, so a refused unit doesn't move
  // the base for the next one.
  if (prevDTSFilled_ && *dts < prevDTS_) {
    return common::Fail(common::Sprintf("DTS is not monotonically increasing, was %v, now is %v", prevDTS_, *dts));
  }
  prevDTS_ = *dts;
  prevDTSFilled_ = true;
  return dts;
}

}  // namespace pelkora::h265
