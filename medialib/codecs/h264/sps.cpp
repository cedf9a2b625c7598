#include "medialib/codecs/h264/sps.hpp"

#include <algorithm>
#include <limits>

#include "common/format.hpp"
#include "medialib/bits/bits.hpp"
#include "medialib/codecs/h264/framing.hpp"
#include "medialib/codecs/h264/nalu_type.hpp"

namespace pelkora::h264 {
namespace {

// Checked reads over the RBSP; each returns the bit reader's error.
class Reader {
 public:
  explicit Reader(common::ByteView buf) : buf_(buf) {}

  [[nodiscard]] common::Status Space(int n) const { return bits::HasSpace(buf_, pos_, n); }

  [[nodiscard]] common::Status Flag(bool& v) {
    auto r = bits::ReadFlag(buf_, pos_);
    if (!r) return common::Fail(r.error());
    v = *r;
    return {};
  }

  [[nodiscard]] common::Status Ue(uint32_t& v) {
    auto r = bits::ReadGolombUnsigned(buf_, pos_);
    if (!r) return common::Fail(r.error());
    v = *r;
    return {};
  }

  [[nodiscard]] common::Status Se(int32_t& v) {
    auto r = bits::ReadGolombSigned(buf_, pos_);
    if (!r) return common::Fail(r.error());
    v = *r;
    return {};
  }

  // Unchecked reads, after one Space() for a run of fixed-width fields.
  template <typename T>
  T Bits(int n) {
    return static_cast<T>(bits::ReadBitsUnsafe(buf_, pos_, n));
  }
  bool FlagUnsafe() { return bits::ReadFlagUnsafe(buf_, pos_); }

 private:
  common::ByteView buf_;
  int64_t pos_ = 0;
};

// The profiles whose SPS carries chroma_format_idc, bit depths and scaling
// matrices (H.264 7.3.2.1.1).
bool IsHighProfile(uint8_t profile_idc) {
  switch (profile_idc) {
    case 44: case 83: case 86: case 100: case 110: case 118:
    case 122: case 128: case 134: case 135: case 138: case 139: case 244:
      return true;
    default:
      return false;
  }
}

// scaling_list() (H.264 7.3.2.1.1.1): delta-coded entries; a first delta that
// makes the next scale 0 selects the default matrix.
common::Status ReadScalingList(Reader& r, size_t size, std::vector<int32_t>& list, bool& use_default) {
  list.assign(size, 0);
  use_default = false;
  int32_t last = 8;
  int32_t next = 8;
  for (size_t j = 0; j < size; ++j) {
    if (next != 0) {
      int32_t delta = 0;
      if (auto s = r.Se(delta); !s) return s;
      // |delta| < 2^31 and the remainder keeps the dividend's sign.
      next = static_cast<int32_t>((int64_t{last} + delta + 256) % 256);
      use_default = j == 0 && next == 0;
    }
    list[j] = next == 0 ? last : next;
    last = list[j];
  }
  return {};
}

common::Status ReadHRD(Reader& r, SPS_HRD& h) {
  if (auto s = r.Ue(h.CpbCntMinus1); !s) return s;
  if (auto s = r.Space(8); !s) return s;
  if (h.CpbCntMinus1 > MaxSPSCpbCntMinus1) return common::Fail("invalid cpb_cnt_minus1");
  h.BitRateScale = r.Bits<uint8_t>(4);
  h.CpbSizeScale = r.Bits<uint8_t>(4);
  const size_t count = size_t{h.CpbCntMinus1} + 1;
  h.BitRateValueMinus1.resize(count);
  h.CpbSizeValueMinus1.resize(count);
  h.CbrFlag.resize(count);
  for (size_t i = 0; i < count; ++i) {
    if (auto s = r.Ue(h.BitRateValueMinus1[i]); !s) return s;
    if (auto s = r.Ue(h.CpbSizeValueMinus1[i]); !s) return s;
    bool cbr = false;
    if (auto s = r.Flag(cbr); !s) return s;
    h.CbrFlag[i] = cbr;
  }
  if (auto s = r.Space(20); !s) return s;
  h.InitialCpbRemovalDelayLengthMinus1 = r.Bits<uint8_t>(5);
  h.CpbRemovalDelayLengthMinus1 = r.Bits<uint8_t>(5);
  h.DpbOutputDelayLengthMinus1 = r.Bits<uint8_t>(5);
  h.TimeOffsetLength = r.Bits<uint8_t>(5);
  return {};
}

common::Status ReadVUI(Reader& r, SPS_VUI& v) {
  if (auto s = r.Flag(v.AspectRatioInfoPresentFlag); !s) return s;
  if (v.AspectRatioInfoPresentFlag) {
    if (auto s = r.Space(8); !s) return s;
    v.AspectRatioIdc = r.Bits<uint8_t>(8);
    if (v.AspectRatioIdc == 255) {  // Extended_SAR
      if (auto s = r.Space(32); !s) return s;
      v.SarWidth = r.Bits<uint16_t>(16);
      v.SarHeight = r.Bits<uint16_t>(16);
    }
  }

  if (auto s = r.Flag(v.OverscanInfoPresentFlag); !s) return s;
  if (v.OverscanInfoPresentFlag) {
    if (auto s = r.Flag(v.OverscanAppropriateFlag); !s) return s;
  }

  if (auto s = r.Flag(v.VideoSignalTypePresentFlag); !s) return s;
  if (v.VideoSignalTypePresentFlag) {
    if (auto s = r.Space(5); !s) return s;
    v.VideoFormat = r.Bits<uint8_t>(3);
    v.VideoFullRangeFlag = r.FlagUnsafe();
    v.ColourDescriptionPresentFlag = r.FlagUnsafe();
    if (v.ColourDescriptionPresentFlag) {
      if (auto s = r.Space(24); !s) return s;
      v.ColourPrimaries = r.Bits<uint8_t>(8);
      v.TransferCharacteristics = r.Bits<uint8_t>(8);
      v.MatrixCoefficients = r.Bits<uint8_t>(8);
    }
  }

  if (auto s = r.Flag(v.ChromaLocInfoPresentFlag); !s) return s;
  if (v.ChromaLocInfoPresentFlag) {
    if (auto s = r.Ue(v.ChromaSampleLocTypeTopField); !s) return s;
    if (auto s = r.Ue(v.ChromaSampleLocTypeBottomField); !s) return s;
  }

  bool present = false;
  if (auto s = r.Flag(present); !s) return s;
  if (present) {
    if (auto s = r.Space(65); !s) return s;
    SPS_TimingInfo& t = v.TimingInfo.emplace();
    t.NumUnitsInTick = r.Bits<uint32_t>(32);
    t.TimeScale = r.Bits<uint32_t>(32);
    t.FixedFrameRateFlag = r.FlagUnsafe();
  }

  for (std::optional<SPS_HRD>* hrd : {&v.NalHRD, &v.VclHRD}) {
    if (auto s = r.Flag(present); !s) return s;
    if (present) {
      if (auto s = ReadHRD(r, hrd->emplace()); !s) return s;
    }
  }
  if (v.NalHRD || v.VclHRD) {
    if (auto s = r.Flag(v.LowDelayHrdFlag); !s) return s;
  }

  if (auto s = r.Flag(v.PicStructPresentFlag); !s) return s;

  if (auto s = r.Flag(present); !s) return s;
  if (present) {
    SPS_BitstreamRestriction& b = v.BitstreamRestriction.emplace();
    if (auto s = r.Flag(b.MotionVectorsOverPicBoundariesFlag); !s) return s;
    for (uint32_t* f : {&b.MaxBytesPerPicDenom, &b.MaxBitsPerMbDenom, &b.Log2MaxMvLengthHorizontal,
                        &b.Log2MaxMvLengthVertical, &b.MaxNumReorderFrames, &b.MaxDecFrameBuffering}) {
      if (auto s = r.Ue(*f); !s) return s;
    }
  }
  return {};
}

// The picture geometry of H.264 7.4.2.1.1 and 6.2, in 64-bit arithmetic so
// that no field value can overflow it.
struct Geometry {
  uint64_t coded_width;
  uint64_t coded_height;
  uint64_t crop_width;   // columns removed by cropping
  uint64_t crop_height;  // rows removed by cropping
};

Geometry GeometryOf(const SPS& s) {
  // SubWidthC and SubHeightC of table 6-1; 0 when chroma_format_idc is out of
  // range, which makes the cropping count for nothing, as when absent.
  uint64_t sub_width_c = 0;
  uint64_t sub_height_c = 0;
  if (!s.SeparateColourPlaneFlag) {
    switch (s.ChromaFormatIdc) {
      case 1: sub_width_c = 2, sub_height_c = 2; break;
      case 2: sub_width_c = 2, sub_height_c = 1; break;
      case 3: sub_width_c = 1, sub_height_c = 1; break;
      default: break;
    }
  }
  const uint32_t chroma_array_type = s.SeparateColourPlaneFlag ? 0 : s.ChromaFormatIdc;
  const uint64_t field_factor = s.FrameMbsOnlyFlag ? 1 : 2;
  const uint64_t crop_unit_x = chroma_array_type == 0 ? 1 : sub_width_c;
  const uint64_t crop_unit_y = chroma_array_type == 0 ? field_factor : sub_height_c * field_factor;

  Geometry g{};
  g.coded_width = (uint64_t{s.PicWidthInMbsMinus1} + 1) * 16;
  g.coded_height = field_factor * (uint64_t{s.PicHeightInMapUnitsMinus1} + 1) * 16;
  if (s.FrameCropping) {
    const SPS_FrameCropping& c = *s.FrameCropping;
    g.crop_width = crop_unit_x * (uint64_t{c.LeftOffset} + c.RightOffset);
    g.crop_height = crop_unit_y * (uint64_t{c.TopOffset} + c.BottomOffset);
  }
  return g;
}

// Refuses pictures whose size the rest of the server could not hold (buffers
// and MP4 fields sized from it) and cropping that leaves nothing.
common::Status CheckGeometry(const SPS& s) {
  const Geometry g = GeometryOf(s);
  if (g.coded_width > MaxSPSPictureSize) {
    return common::Fail(common::Sprintf("picture width (%d) is too big, maximum is %d", g.coded_width, MaxSPSPictureSize));
  }
  if (g.coded_height > MaxSPSPictureSize) {
    return common::Fail(
        common::Sprintf("picture height (%d) is too big, maximum is %d", g.coded_height, MaxSPSPictureSize));
  }
  if (g.crop_width >= g.coded_width) {
    return common::Fail(
        common::Sprintf("frame cropping (%d) leaves no picture of width %d", g.crop_width, g.coded_width));
  }
  if (g.crop_height >= g.coded_height) {
    return common::Fail(
        common::Sprintf("frame cropping (%d) leaves no picture of height %d", g.crop_height, g.coded_height));
  }
  return {};
}

int ClampedDifference(uint64_t size, uint64_t crop) {
  if (crop >= size) return 0;
  return static_cast<int>(std::min<uint64_t>(size - crop, std::numeric_limits<int>::max()));
}

}  // namespace

common::Status SPS::Unmarshal(common::ByteView nalu) {
  if (nalu.empty()) return common::Fail(bits::ErrNotEnoughBits);
  if (TypeOf(nalu[0]) != NALUType::SPS) return common::Fail("not a SPS");

  const common::Bytes rbsp = EmulationPreventionRemove(nalu.subspan(1));
  if (rbsp.size() < 3) return common::Fail(bits::ErrNotEnoughBits);
  ProfileIdc = rbsp[0];
  ConstraintSet0Flag = (rbsp[1] & 0x80) != 0;
  ConstraintSet1Flag = (rbsp[1] & 0x40) != 0;
  ConstraintSet2Flag = (rbsp[1] & 0x20) != 0;
  ConstraintSet3Flag = (rbsp[1] & 0x10) != 0;
  ConstraintSet4Flag = (rbsp[1] & 0x08) != 0;
  ConstraintSet5Flag = (rbsp[1] & 0x04) != 0;
  LevelIdc = rbsp[2];

  Reader r(common::ByteView(rbsp).subspan(3));
  if (auto s = r.Ue(ID); !s) return s;

  if (IsHighProfile(ProfileIdc)) {
    if (auto s = r.Ue(ChromaFormatIdc); !s) return s;
    if (ChromaFormatIdc == 3) {
      if (auto s = r.Flag(SeparateColourPlaneFlag); !s) return s;
    } else {
      SeparateColourPlaneFlag = false;
    }
    if (auto s = r.Ue(BitDepthLumaMinus8); !s) return s;
    if (auto s = r.Ue(BitDepthChromaMinus8); !s) return s;
    if (auto s = r.Flag(QpprimeYZeroTransformBypassFlag); !s) return s;

    bool matrix_present = false;
    if (auto s = r.Flag(matrix_present); !s) return s;
    if (matrix_present) {
      const int lists = ChromaFormatIdc == 3 ? 12 : 8;
      for (int i = 0; i < lists; ++i) {
        bool present = false;
        if (auto s = r.Flag(present); !s) return s;
        if (!present) continue;
        std::vector<int32_t> list;
        bool use_default = false;
        if (auto s = ReadScalingList(r, i < 6 ? 16 : 64, list, use_default); !s) return s;
        if (i < 6) {
          ScalingList4x4.push_back(std::move(list));
          UseDefaultScalingMatrix4x4Flag.push_back(use_default);
        } else {
          ScalingList8x8.push_back(std::move(list));
          UseDefaultScalingMatrix8x8Flag.push_back(use_default);
        }
      }
    }
  } else {
    ChromaFormatIdc = 1;
    SeparateColourPlaneFlag = false;
    BitDepthLumaMinus8 = 0;
    BitDepthChromaMinus8 = 0;
    QpprimeYZeroTransformBypassFlag = false;
  }

  if (auto s = r.Ue(Log2MaxFrameNumMinus4); !s) return s;
  if (auto s = r.Ue(PicOrderCntType); !s) return s;
  switch (PicOrderCntType) {
    case 0:
      if (auto s = r.Ue(Log2MaxPicOrderCntLsbMinus4); !s) return s;
      break;
    case 1: {
      if (auto s = r.Flag(DeltaPicOrderAlwaysZeroFlag); !s) return s;
      if (auto s = r.Se(OffsetForNonRefPic); !s) return s;
      if (auto s = r.Se(OffsetForTopToBottomField); !s) return s;
      uint32_t count = 0;
      if (auto s = r.Ue(count); !s) return s;
      if (count > MaxSPSRefFramesInPOCCycle) {
        return common::Fail(
            common::Sprintf("num_ref_frames_in_pic_order_cnt_cycle exceeds %d", MaxSPSRefFramesInPOCCycle));
      }
      OffsetForRefFrames.resize(count);
      for (int32_t& offset : OffsetForRefFrames) {
        if (auto s = r.Se(offset); !s) return s;
      }
      break;
    }
    case 2:
      break;
    default:
      return common::Fail(common::Sprintf("invalid pic_order_cnt_type: %d", PicOrderCntType));
  }

  if (auto s = r.Ue(MaxNumRefFrames); !s) return s;
  if (auto s = r.Flag(GapsInFrameNumValueAllowedFlag); !s) return s;
  if (auto s = r.Ue(PicWidthInMbsMinus1); !s) return s;
  if (auto s = r.Ue(PicHeightInMapUnitsMinus1); !s) return s;
  if (auto s = r.Flag(FrameMbsOnlyFlag); !s) return s;
  if (!FrameMbsOnlyFlag) {
    if (auto s = r.Flag(MbAdaptiveFrameFieldFlag); !s) return s;
  }
  if (auto s = r.Flag(Direct8x8InferenceFlag); !s) return s;

  bool present = false;
  if (auto s = r.Flag(present); !s) return s;
  if (present) {
    SPS_FrameCropping& c = FrameCropping.emplace();
    for (uint32_t* f : {&c.LeftOffset, &c.RightOffset, &c.TopOffset, &c.BottomOffset}) {
      if (auto s = r.Ue(*f); !s) return s;
    }
  }
  if (auto s = CheckGeometry(*this); !s) return s;

  if (auto s = r.Flag(present); !s) return s;
  if (present) {
    if (auto s = ReadVUI(r, VUI.emplace()); !s) return s;
  }
  return {};
}

int SPS::Width() const {
  const Geometry g = GeometryOf(*this);
  return ClampedDifference(g.coded_width, g.crop_width);
}

int SPS::Height() const {
  const Geometry g = GeometryOf(*this);
  return ClampedDifference(g.coded_height, g.crop_height);
}

double SPS::FPS() const {
  if (!VUI || !VUI->TimingInfo) return 0;
  const SPS_TimingInfo& t = *VUI->TimingInfo;
  // A zero field means the timing is not given (H.264 E.2.1 requires both to
  // be above 0); dividing by it would report an infinite or undefined rate.
  if (t.NumUnitsInTick == 0 || t.TimeScale == 0) return 0;
  return static_cast<double>(t.TimeScale) / (2.0 * static_cast<double>(t.NumUnitsInTick));
}

}  // namespace pelkora::h264
