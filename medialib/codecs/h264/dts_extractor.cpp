#include "medialib/codecs/h264/dts_extractor.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <utility>

#include "common/format.hpp"
#include "medialib/bits/bits.hpp"
#include "medialib/codecs/h264/nalu_type.hpp"

namespace pelkora::h264 {
namespace {

// One millisecond of the 90 kHz clock: the step given to paused access units.
constexpr int64_t kPauseStep = 90;

// The slice header fields up to pic_order_cnt_lsb fit in this many bytes of
// any sane stream.
constexpr size_t kMaxSliceHeaderBytes = 22;

__extension__ using Int128 = __int128;

// MaxPicOrderCntLsb (H.264 7.4.2.1.1) in unsigned 32-bit arithmetic: 0 when
// the exponent reaches 32, so that the mask MaxPicOrderCntLsb - 1 is all ones.
uint32_t MaxPicOrderCntLsb(const SPS& sps) {
  const uint64_t exponent = uint64_t{sps.Log2MaxPicOrderCntLsbMinus4} + 4;
  return exponent >= 32 ? 0 : uint32_t{1} << exponent;
}

// Skips n bits, or fails when fewer remain.
common::Status SkipBits(common::ByteView buf, int64_t& pos, uint64_t n) {
  if (n > static_cast<uint64_t>(static_cast<int64_t>(buf.size()) * 8 - pos)) return common::Fail(bits::ErrNotEnoughBits);
  pos += static_cast<int64_t>(n);
  return {};
}

// What the extractor reads of a slice header (H.264 7.3.3).
struct SliceHeader {
  uint32_t frame_num = 0;
  bool field_pic = false;     // a field picture (one field of a frame)
  bool bottom_field = false;  // of a field picture
  uint32_t poc = 0;           // pic_order_cnt_lsb
  int64_t delta_poc_bottom = 0;
};

// The slice header fields up to pic_order_cnt_lsb (and
// delta_pic_order_cnt_bottom when the picture parameter set has
// bottom_field_pic_order_in_frame_present_flag; `pps_bottom_poc` tells it
// by PPS id), read from the first bytes of the header. A POC width above 32
// bits keeps the low 32 bits of the value.
common::Result<SliceHeader> ReadSliceHeader(const SPS& sps, common::ByteView slice, bool idr,
                                            const std::function<bool(uint64_t)>& pps_bottom_poc) {
  const common::Bytes header =
      EmulationPreventionRemove(slice.subspan(1, std::min(slice.size() - 1, kMaxSliceHeaderBytes)));
  const common::ByteView buf(header);
  int64_t pos = 0;
  SliceHeader h;
  for (int i = 0; i < 2; ++i) {  // first_mb_in_slice, slice_type
    if (auto v = bits::ReadGolombUnsigned(buf, pos); !v) return common::Fail(v.error());
  }
  auto pps_id = bits::ReadGolombUnsigned(buf, pos);
  if (!pps_id) return common::Fail(pps_id.error());
  if (sps.SeparateColourPlaneFlag) COMMON_RETURN_IF_ERROR(SkipBits(buf, pos, 2));  // colour_plane_id
  const uint64_t frame_num_width = uint64_t{sps.Log2MaxFrameNumMinus4} + 4;
  if (frame_num_width > 32) COMMON_RETURN_IF_ERROR(SkipBits(buf, pos, frame_num_width - 32));
  auto frame_num = bits::ReadBits(buf, pos, static_cast<int>(std::min<uint64_t>(frame_num_width, 32)));
  if (!frame_num) return common::Fail(frame_num.error());
  h.frame_num = static_cast<uint32_t>(*frame_num);
  if (!sps.FrameMbsOnlyFlag) {
    auto field = bits::ReadFlag(buf, pos);
    if (!field) return common::Fail(field.error());
    h.field_pic = *field;
    if (h.field_pic) {
      auto bottom = bits::ReadFlag(buf, pos);
      if (!bottom) return common::Fail(bottom.error());
      h.bottom_field = *bottom;
    }
  }
  if (idr) {
    if (auto v = bits::ReadGolombUnsigned(buf, pos); !v) return common::Fail(v.error());  // idr_pic_id
  }
  const uint64_t width = uint64_t{sps.Log2MaxPicOrderCntLsbMinus4} + 4;
  if (width > 32) COMMON_RETURN_IF_ERROR(SkipBits(buf, pos, width - 32));
  auto poc = bits::ReadBits(buf, pos, static_cast<int>(std::min<uint64_t>(width, 32)));
  if (!poc) return common::Fail(poc.error());
  h.poc = static_cast<uint32_t>(*poc);
  if (!sps.FrameMbsOnlyFlag && !h.field_pic && pps_bottom_poc(*pps_id)) {
    auto delta = bits::ReadGolombSigned(buf, pos);
    if (!delta) return common::Fail(delta.error());
    h.delta_poc_bottom = *delta;
  }
  return h;
}

// bottom_field_pic_order_in_frame_present_flag of a picture parameter set
// (H.264 7.3.2.2), with its id.
std::optional<std::pair<uint64_t, bool>> ReadPPSBottomPOC(common::ByteView pps) {
  if (pps.size() < 2) return std::nullopt;
  const common::Bytes rbsp = EmulationPreventionRemove(pps.subspan(1, std::min(pps.size() - 1, size_t{16})));
  const common::ByteView buf(rbsp);
  int64_t pos = 0;
  auto id = bits::ReadGolombUnsigned(buf, pos);
  if (!id || !bits::ReadGolombUnsigned(buf, pos) || !bits::ReadFlag(buf, pos)) return std::nullopt;  // sps id, CABAC
  auto flag = bits::ReadFlag(buf, pos);
  if (!flag) return std::nullopt;
  return std::pair{*id, *flag};
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

}  // namespace

void DTSExtractor::Initialize() { pocIncrement_ = 2; }

bool DTSExtractor::SameState(const DTSExtractor& o) const {
  // The parsed SPS follows from its bytes.
  return sps_ == o.sps_ && prevDTSFilled_ == o.prevDTSFilled_ && prevDTS_ == o.prevDTS_ &&
         randomReceived_ == o.randomReceived_ && expectedPOC_ == o.expectedPOC_ &&
         reorderedFrames_ == o.reorderedFrames_ && pause_ == o.pause_ && auCount_ == o.auCount_ &&
         pocIncrement_ == o.pocIncrement_ && prevPOC_ == o.prevPOC_ && prevPrevPOC_ == o.prevPrevPOC_ &&
         pps_bottom_poc_ == o.pps_bottom_poc_ && first_field_ == o.first_field_;
}

common::Result<int64_t> DTSExtractor::Extract(const NALUs& au, int64_t pts) {
  auto ts = ExtractInner(au, pts);
  if (!ts) return common::Fail(ts.error());
  if (!ts->skip_checks && ts->dts > pts) return common::Fail("DTS is greater than PTS");
  if (prevDTSFilled_ && ts->dts < prevDTS_) {
    return common::Fail(
        common::Sprintf("DTS is not monotonically increasing, was %v, now is %v", prevDTS_, ts->dts));
  }
  prevDTS_ = ts->dts;
  prevDTSFilled_ = true;
  return ts->dts;
}

common::Status DTSExtractor::ApplySPS(common::ByteView nalu) {
  if (common::AsString(nalu) == common::AsString(sps_)) return {};
  SPS parsed;
  if (auto s = parsed.Unmarshal(nalu); !s) return common::Fail(common::Errorf("invalid SPS: %w", s.error()));
  sps_.assign(nalu.begin(), nalu.end());
  spsp_ = std::move(parsed);
  randomReceived_ = false;
  expectedPOC_ = 0;
  reorderedFrames_ = 0;
  pause_ = 0;
  auCount_ = 0;
  prevPOC_ = 0;
  prevPrevPOC_ = 0;
  pocIncrement_ = 2;
  return {};
}

void DTSExtractor::Resync(uint32_t poc) {
  expectedPOC_ = poc;
  if (pocIncrement_ == 2) {
    // x264 and most encoders step the POC by 2 per frame; an odd POC at a
    // random access point shows a step of 1.
    if ((poc & 1) != 0) pocIncrement_ = 1;
    auCount_ = 1;
    prevPrevPOC_ = 0;
    prevPOC_ = poc;
  }
}

common::Status DTSExtractor::LearnPOCIncrement(uint32_t poc) {
  if ((poc & 1) != 0) {
    pocIncrement_ = 1;
    expectedPOC_ >>= 1;
    if (reorderedFrames_ != 0) {
      // The depth learnt so far was counted in steps of 2.
      const int doubled = reorderedFrames_ * 2;
      if (doubled > MaxReorderedFrames) return common::Fail(common::Sprintf("too many reordered frames (%d)", doubled));
      pause_ += reorderedFrames_;
      reorderedFrames_ = doubled;
    }
  } else if (auCount_ >= 2 && poc % 4 == 0 && poc == prevPOC_ + 4 && prevPOC_ == prevPrevPOC_ + 4) {
    // Three frames 4 apart: the encoder steps by 4 (for example one frame in
    // two dropped from a stream stepping by 2).
    pocIncrement_ = 4;
    expectedPOC_ *= 2;
  }
  ++auCount_;
  prevPrevPOC_ = prevPOC_;
  prevPOC_ = poc;
  return {};
}

common::Result<DTSExtractor::Timestamp> DTSExtractor::ExtractInner(const NALUs& au, int64_t pts) {
  common::ByteView idr;
  common::ByteView non_idr;
  bool non_idr_seen = false;
  bool recovery = false;

  for (const auto& nalu : au) {
    if (nalu.empty()) continue;
    const NALUType type = TypeOf(nalu[0]);
    if (type == NALUType::NonIDR) {
      if (non_idr.empty()) non_idr = nalu;
      if (recovery && !non_idr_seen) break;  // a recovery-point access unit
      non_idr_seen = true;
    } else if (type == NALUType::IDR) {
      idr = nalu;
      break;
    } else if (type == NALUType::SEI) {
      if (!non_idr_seen && HasRecoveryPoint(nalu)) recovery = true;
    } else if (type == NALUType::SPS) {
      if (auto s = ApplySPS(nalu); !s) return common::Fail(s.error());
    } else if (type == NALUType::PPS) {
      // Ids above 255 are invalid (H.264 7.4.2.2) and ignored.
      if (auto pps = ReadPPSBottomPOC(nalu); pps && pps->first < pps_bottom_poc_.size()) {
        pps_bottom_poc_[pps->first] = pps->second;
      }
    }
  }

  if (!spsp_) return common::Fail("SPS not received yet");
  const SPS& sps = *spsp_;

  // pic_order_cnt_type 2: output order is decode order.
  if (sps.PicOrderCntType == 2) return Timestamp{pts, false};
  // Interlaced streams were timed by their PTS alone before their picture
  // order counts were read; type 1 still is, and so is everything before
  // the first random access.
  const bool recovery_point = recovery && !non_idr.empty();
  const bool random_access = !idr.empty() || recovery_point;
  if (!sps.FrameMbsOnlyFlag && (sps.PicOrderCntType == 1 || (!randomReceived_ && !random_access))) {
    return Timestamp{pts, false};
  }
  if (sps.PicOrderCntType == 1) return common::Fail("pic_order_cnt_type = 1 is not supported yet");

  if (!randomReceived_ && !random_access) return common::Fail("random access frame not received yet");
  if (idr.empty() && non_idr.empty()) return common::Fail("access unit doesn't contain an IDR or non-IDR NALU");

  auto header = ReadSliceHeader(sps, !idr.empty() ? idr : non_idr, !idr.empty(),
                                [this](uint64_t id) { return id < pps_bottom_poc_.size() && pps_bottom_poc_[id]; });
  if (!header) return common::Fail(header.error());

  // Field pictures: the two fields of a frame are two access units. The
  // first is timed as the frame; the second (the other parity, same
  // frame_num, right after it) gets the frame's DTS.
  if (header->field_pic) {
    const bool second = first_field_ && first_field_->frame_num == header->frame_num &&
                        first_field_->bottom != header->bottom_field && prevDTSFilled_;
    first_field_.reset();
    if (second) return Timestamp{prevDTS_, false};
    first_field_ = FirstField{header->frame_num, header->bottom_field};
  } else {
    first_field_.reset();
  }

  // The POC of the frame, the lower of its two fields'. A frame picture
  // carries the top field's, and the bottom one lies
  // delta_pic_order_cnt_bottom away. The fields of a pair carry 2n and
  // 2n + 1, the first one either: the frame's is the even one.
  const uint32_t max_lsb = MaxPicOrderCntLsb(sps);
  const uint32_t mask = max_lsb - 1;
  uint32_t poc = header->poc;
  if (header->field_pic) {
    poc &= ~uint32_t{1};
  } else if (header->delta_poc_bottom < 0) {
    poc = (poc + static_cast<uint32_t>(header->delta_poc_bottom)) & mask;
  }

  // d: how many frames this picture is presented after its decoding.
  int64_t d = 0;
  if (random_access) {
    Resync(poc);
  } else {
    if (auCount_ < 5 && pocIncrement_ == 2) {
      if (auto st = LearnPOCIncrement(poc); !st) return common::Fail(st.error());
    }
    // Differences are taken modulo MaxPicOrderCntLsb and folded into
    // (-Max/2, Max/2], which carries the count across wrap-arounds.
    expectedPOC_ = (expectedPOC_ + static_cast<uint32_t>(pocIncrement_)) & mask;
    uint32_t diff = (poc - expectedPOC_) & mask;
    if (diff > max_lsb / 2) diff -= max_lsb;
    d = int64_t{static_cast<int32_t>(diff)} / pocIncrement_;
  }

  randomReceived_ = true;
  const int64_t r = reorderedFrames_;
  int64_t grown = r;
  if (d > r + 1) {
    grown = d - 1;
  } else if (d + r < 0) {
    grown = -d;
  }
  if (grown > MaxReorderedFrames) return common::Fail(common::Sprintf("too many reordered frames (%d)", grown));
  reorderedFrames_ = static_cast<int>(grown);
  pause_ += static_cast<int>(grown - r);
  const int64_t n = d + grown;  // never negative

  if (pause_ > 0) {
    --pause_;
    return Timestamp{prevDTSFilled_ ? SaturatingAdd(prevDTS_, kPauseStep) : pts, true};
  }
  if (prevDTSFilled_) {
    // Spread the remaining distance to the PTS over the n frames still held
    // back and this one. The result lies between prevDTS and the PTS.
    const Int128 step = (Int128{pts} - prevDTS_) / (n + 1);
    return Timestamp{static_cast<int64_t>(prevDTS_ + step), false};
  }
  return Timestamp{pts, true};
}

}  // namespace pelkora::h264
