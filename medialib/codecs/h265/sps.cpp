/*
 * Reads an H.265 sequence parameter set into SPS and its nested records, and derives the cropped
 * picture size and the frame rate from them. SPS::Unmarshal strips the emulation prevention bytes,
 * then hands one buffer and one bit position through the UnmarshalBits methods, each of which
 * moves the position past its own part. Fields are read strictly in stream order, because where
 * one starts depends on the values before it. The first error ends the read and leaves the fields
 * stored so far in place. Width, Height and FPS work from stored fields alone and return 0 when
 * these give no usable result.
 */
#include "medialib/codecs/h265/sps.hpp"

#include <algorithm>

#include "common/format.hpp"
#include "medialib/bits/bits.hpp"
#include "medialib/codecs/h264/framing.hpp"
#include "medialib/codecs/h265/nalu_type.hpp"
#include "medialib/codecs/h265/read_util.hpp"

namespace pelkora::h265 {
namespace {

using detail::ReadFlag;
using detail::ReadSE;
using detail::ReadUE;

// Indexed by ChromaFormatIdc (H.265 table 6-1).
constexpr std::array<uint32_t, 4> subWidthC = {1, 2, 2, 1};
// Differs from subWidthC only at index 2 (4:2:2), where chroma is halved across but not down.
constexpr std::array<uint32_t, 4> subHeightC = {1, 2, 1, 1};

// Signed 32-bit sums and differences that wrap instead of overflowing, as the
// POC distances of hostile sets may.
int32_t Add32(int32_t a, int32_t b) {
  // Unsigned arithmetic wraps by definition, while signed overflow would be undefined behaviour.
  // 2147483647 + 1 gives -2147483648 here.
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int32_t Sub32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// The size left by a window along one axis (offsets a and b in units of
// `unit` samples), or 0 when the coded size is out of range or the window
// leaves no sample. 64-bit, so no offset can overflow.
int CroppedSize(uint32_t coded, uint32_t unit, bool windowed, uint32_t a, uint32_t b) {
  if (coded == 0 || coded > MaxPictureSize) return 0;
  if (!windowed) return static_cast<int>(coded);
  // Offsets count chroma units: a coded height of 1088 with unit 2 and offsets 0 and 4 loses 8
  // samples and leaves 1080.
  const uint64_t crop = uint64_t{unit} * (uint64_t{a} + b);
  // Tested before the subtraction, which is unsigned and would wrap to a huge size if the window
  // were larger than the picture.
  if (crop >= coded) return 0;
  return static_cast<int>(coded - crop);
}

// The per-entry flags of a predicted set: fixed storage for the usual sizes,
// an allocation only for larger sets.
class FlagArray {
 public:
  // Up to 32 entries live inside the object; 33 or more go to the vector. Both start zeroed, and
  // data_ points at whichever is in use.
  explicit FlagArray(size_t n) : data_(small_.data()) {
    if (n > small_.size()) {
      large_.assign(n, 0);
      data_ = large_.data();
    }
  }
  // A copied data_ would still point into the storage of the source object, so copying is ruled
  // out.
  FlagArray(const FlagArray&) = delete;
  FlagArray& operator=(const FlagArray&) = delete;

  // There is no bounds check: i must be below the n given to the constructor.
  uint8_t& operator[](size_t i) { return data_[i]; }

 private:
  std::array<uint8_t, 32> small_{};
  std::vector<uint8_t> large_;
  uint8_t* data_;
};

}  // namespace

common::Status SPS_ProfileTierLevel::UnmarshalBits(common::ByteView buf, int64_t& pos, uint8_t max_sub_layers_minus1) {
  // Covers the whole fixed-size general part: 8 bits of space, tier and profile, 32 compatibility
  // flags, 13 single flags, 35 bits that depend on the profile, and 8 bits of level.
  COMMON_RETURN_IF_ERROR(bits::HasSpace(buf, pos, 96));
  GeneralProfileSpace = static_cast<uint8_t>(bits::ReadBitsUnsafe(buf, pos, 2));
  GeneralTierFlag = bits::ReadFlagUnsafe(buf, pos);
  GeneralProfileIdc = static_cast<uint8_t>(bits::ReadBitsUnsafe(buf, pos, 5));
  for (auto& f : GeneralProfileCompatibilityFlag) f = bits::ReadFlagUnsafe(buf, pos);
  GeneralProgressiveSourceFlag = bits::ReadFlagUnsafe(buf, pos);
  GeneralInterlacedSourceFlag = bits::ReadFlagUnsafe(buf, pos);
  GeneralNonPackedConstraintFlag = bits::ReadFlagUnsafe(buf, pos);
  GeneralFrameOnlyConstraintFlag = bits::ReadFlagUnsafe(buf, pos);
  GeneralMax12bitConstraintFlag = bits::ReadFlagUnsafe(buf, pos);
  GeneralMax10bitConstraintFlag = bits::ReadFlagUnsafe(buf, pos);
  GeneralMax8bitConstraintFlag = bits::ReadFlagUnsafe(buf, pos);
  GeneralMax422ChromeConstraintFlag = bits::ReadFlagUnsafe(buf, pos);
  GeneralMax420ChromaConstraintFlag = bits::ReadFlagUnsafe(buf, pos);
  GeneralMaxMonochromeConstraintFlag = bits::ReadFlagUnsafe(buf, pos);
  GeneralIntraConstraintFlag = bits::ReadFlagUnsafe(buf, pos);
  GeneralOnePictureOnlyConstraintFlag = bits::ReadFlagUnsafe(buf, pos);
  GeneralLowerBitRateConstraintFlag = bits::ReadFlagUnsafe(buf, pos);

  // The 14-bit constraint exists for the high-throughput and screen-content
  // profiles (H.265 7.3.3); other profiles have reserved bits in its place.
  const auto profile_is = [&](int idc) {
    return GeneralProfileIdc == idc || GeneralProfileCompatibilityFlag[static_cast<size_t>(idc)];
  };
  if (profile_is(5) || profile_is(9) || profile_is(10) || profile_is(11)) {
    GeneralMax14BitConstraintFlag = bits::ReadFlagUnsafe(buf, pos);
    // With the flag just read this makes 35 bits, the same as the other branch skips, so the level
    // starts at the same offset for every profile.
    pos += 34;
  } else {
    pos += 35;
  }
  GeneralLevelIdc = static_cast<uint8_t>(bits::ReadBitsUnsafe(buf, pos, 8));

  // With a single sub-layer neither flags nor padding are in the stream, and the two vectors are
  // left as they are.
  if (max_sub_layers_minus1 > 0) {
    COMMON_RETURN_IF_ERROR(bits::HasSpace(buf, pos, 2 * max_sub_layers_minus1));
    SubLayerProfilePresentFlag.resize(max_sub_layers_minus1);
    SubLayerLevelPresentFlag.resize(max_sub_layers_minus1);
    for (size_t i = 0; i < max_sub_layers_minus1; ++i) {
      SubLayerProfilePresentFlag[i] = bits::ReadFlagUnsafe(buf, pos);
      SubLayerLevelPresentFlag[i] = bits::ReadFlagUnsafe(buf, pos);
    }
    // reserved_zero_2bits up to eight sub-layers
    COMMON_RETURN_IF_ERROR(bits::HasSpace(buf, pos, 2 * (8 - max_sub_layers_minus1)));
    // Flags and padding together take 16 bits whatever the count: with max_sub_layers_minus1 at 2,
    // 4 bits of flags are followed by 12 bits of padding.
    pos += 2 * (8 - max_sub_layers_minus1);
    for (size_t i = 0; i < max_sub_layers_minus1; ++i) {
      // A set flag means that profile or level data for the sub-layer comes next. It isn't parsed,
      // so going on would read the SPS id and everything after it from the wrong position.
      if (SubLayerProfilePresentFlag[i]) return common::Fail("SubLayerProfilePresentFlag not supported yet");
      if (SubLayerLevelPresentFlag[i]) return common::Fail("SubLayerLevelPresentFlag not supported yet");
    }
  }
  return common::Ok();
}

common::Status SPS_Window::UnmarshalBits(common::ByteView buf, int64_t& pos) {
  COMMON_RETURN_IF_ERROR(ReadUE(buf, pos, LeftOffset));
  COMMON_RETURN_IF_ERROR(ReadUE(buf, pos, RightOffset));
  COMMON_RETURN_IF_ERROR(ReadUE(buf, pos, TopOffset));
  return ReadUE(buf, pos, BottomOffset);
}

// Keeps the prediction flags, matrix deltas and DC coefficients, but drops the list coefficients,
// which are read only to move pos past them.
common::Status SPS_ScalingListData::UnmarshalBits(common::ByteView buf, int64_t& pos) {
  for (size_t size_id = 0; size_id < 4; ++size_id) {
    // The largest size codes just matrices 0 and 3, hence the step of 3; the entries between them
    // aren't touched.
    for (size_t matrix_id = 0; matrix_id < 6; matrix_id += (size_id == 3) ? 3 : 1) {
      COMMON_RETURN_IF_ERROR(ReadFlag(buf, pos, ScalingListPredModeFlag[size_id][matrix_id]));
      // A clear flag means the list is taken from another one, so the delta that selects it is all
      // the stream holds for this matrix.
      if (!ScalingListPredModeFlag[size_id][matrix_id]) {
        COMMON_RETURN_IF_ERROR(ReadUE(buf, pos, ScalingListPredmatrixIDDelta[size_id][matrix_id]));
        continue;
      }
      // Gives 16 for size_id 0 and 64 for the others: at size_id 2 the shift yields 256, which is
      // capped to 64.
      const int coef_num = std::min(64, 1 << (4 + (size_id << 1)));
      // Only the two larger sizes carry a separate DC coefficient, so their rows are stored from
      // index 0.
      if (size_id > 1) COMMON_RETURN_IF_ERROR(ReadSE(buf, pos, ScalingListDcCoefMinus8[size_id - 2][matrix_id]));
      for (int i = 0; i < coef_num; ++i) {
        int32_t scaling_list_delta_coef = 0;
        COMMON_RETURN_IF_ERROR(ReadSE(buf, pos, scaling_list_delta_coef));
      }
    }
  }
  return common::Ok();
}

// Fills one set, either from explicit distances or by shifting an earlier set. An index below
// num_short_term_ref_pic_sets means a set inside the SPS; an index equal to it means a set coded
// in a slice header. This object must not be an element of `sets`, because its lists are cleared
// while the reference set is still being read.
common::Status SPS_ShortTermRefPicSet::UnmarshalBits(common::ByteView buf, int64_t& pos, uint32_t st_rps_idx,
                                                     uint32_t num_short_term_ref_pic_sets,
                                                     std::span<const SPS_ShortTermRefPicSet> sets) {
  // Set 0 has no earlier set to be predicted from, so the stream carries no flag for it.
  if (st_rps_idx != 0) COMMON_RETURN_IF_ERROR(ReadFlag(buf, pos, InterRefPicSetPredictionFlag));

  if (!InterRefPicSetPredictionFlag) {
    COMMON_RETURN_IF_ERROR(ReadUE(buf, pos, NumNegativePics));
    COMMON_RETURN_IF_ERROR(ReadUE(buf, pos, NumPositivePics));
    // Both counts come straight from the stream and are bounded before they size the vectors and
    // loops below.
    if (NumNegativePics > MaxPicsPerDirection) {
      return common::Fail(common::Sprintf("num_negative_pics exceeds %d", MaxPicsPerDirection));
    }
    if (NumPositivePics > MaxPicsPerDirection) {
      return common::Fail(common::Sprintf("num_positive_pics exceeds %d", MaxPicsPerDirection));
    }
    DeltaPocS0.resize(NumNegativePics);
    UsedByCurrPicS0Flag.resize(NumNegativePics);
    int32_t poc = 0;
    for (uint32_t i = 0; i < NumNegativePics; ++i) {
      uint32_t delta_poc_s0_minus1 = 0;
      COMMON_RETURN_IF_ERROR(ReadUE(buf, pos, delta_poc_s0_minus1));
      bool used = false;
      COMMON_RETURN_IF_ERROR(ReadFlag(buf, pos, used));
      // Each distance is coded relative to the previous entry, less one: coded values 0 and 1 give
      // -1 and then -3.
      poc = Sub32(poc, static_cast<int32_t>(delta_poc_s0_minus1 + 1));
      DeltaPocS0[i] = poc;
      UsedByCurrPicS0Flag[i] = used;
    }
    DeltaPocS1.resize(NumPositivePics);
    UsedByCurrPicS1Flag.resize(NumPositivePics);
    // Positive distances start again from the current picture, so coded values 0 and 1 give 1 and
    // then 3.
    poc = 0;
    for (uint32_t i = 0; i < NumPositivePics; ++i) {
      uint32_t delta_poc_s1_minus1 = 0;
      COMMON_RETURN_IF_ERROR(ReadUE(buf, pos, delta_poc_s1_minus1));
      bool used = false;
      COMMON_RETURN_IF_ERROR(ReadFlag(buf, pos, used));
      poc = Add32(poc, static_cast<int32_t>(delta_poc_s1_minus1 + 1));
      DeltaPocS1[i] = poc;
      UsedByCurrPicS1Flag[i] = used;
    }
    return common::Ok();
  }

  // Predicted from an earlier set (H.265 7.4.8, equations 7-61 and 7-62).
  if (st_rps_idx == num_short_term_ref_pic_sets) COMMON_RETURN_IF_ERROR(ReadUE(buf, pos, DeltaIdxMinus1));
  COMMON_RETURN_IF_ERROR(ReadFlag(buf, pos, DeltaRpsSign));
  COMMON_RETURN_IF_ERROR(ReadUE(buf, pos, AbsDeltaRpsMinus1));

  // With DeltaIdxMinus1 at 0, set 3 is predicted from set 2. A delta reaching back past set 0
  // wraps to a large unsigned value, which the range check below rejects.
  const uint32_t ref_rps_idx = st_rps_idx - (DeltaIdxMinus1 + 1);
  if (ref_rps_idx >= sets.size()) return common::Fail("invalid refRpsIdx");
  const SPS_ShortTermRefPicSet& ref = sets[ref_rps_idx];
  const size_t ref_neg = ref.DeltaPocS0.size();
  const size_t ref_pos = ref.DeltaPocS1.size();
  const size_t num_delta_pocs = ref_neg + ref_pos;

  // One entry more than the reference set has pictures: the last stands for the picture that the
  // reference set belongs to, whose distance is delta_rps itself.
  FlagArray used_by_curr_pic_flag(num_delta_pocs + 1);
  FlagArray use_delta_flag(num_delta_pocs + 1);
  for (size_t j = 0; j <= num_delta_pocs; ++j) {
    bool used = false;
    COMMON_RETURN_IF_ERROR(ReadFlag(buf, pos, used));
    used_by_curr_pic_flag[j] = used ? 1 : 0;
    // use_delta is coded only for an entry the current picture doesn't use. A used entry always
    // stays in the set, so true is assumed for it.
    bool use_delta = true;
    if (!used) COMMON_RETURN_IF_ERROR(ReadFlag(buf, pos, use_delta));
    use_delta_flag[j] = use_delta ? 1 : 0;
  }

  // Negated as unsigned so that no value can overflow: with the sign set and AbsDeltaRpsMinus1 at
  // 0, the subtraction gives 0xFFFFFFFF, which becomes -1.
  const int32_t delta_rps =
      static_cast<int32_t>((DeltaRpsSign ? uint32_t{0} - (AbsDeltaRpsMinus1 + 1) : AbsDeltaRpsMinus1 + 1));

  DeltaPocS0.clear();
  UsedByCurrPicS0Flag.clear();
  DeltaPocS1.clear();
  UsedByCurrPicS1Flag.clear();
  // The sign of the shifted distance decides the list. A distance of 0 would be the current
  // picture itself and enters neither list.
  const auto add_negative = [&](int32_t d_poc, size_t flag_idx) {
    if (d_poc < 0 && use_delta_flag[flag_idx] != 0) {
      DeltaPocS0.push_back(d_poc);
      UsedByCurrPicS0Flag.push_back(used_by_curr_pic_flag[flag_idx] != 0);
    }
  };
  const auto add_positive = [&](int32_t d_poc, size_t flag_idx) {
    if (d_poc > 0 && use_delta_flag[flag_idx] != 0) {
      DeltaPocS1.push_back(d_poc);
      UsedByCurrPicS1Flag.push_back(used_by_curr_pic_flag[flag_idx] != 0);
    }
  };

  // Flags are indexed with the reference's negative entries first, then its positive ones, then
  // the extra entry. The visiting order keeps the result sorted from nearest to farthest: a
  // reference with S0 {-1, -3} and S1 {2}, shifted by -3 with all entries kept, gives -1, -3, -4,
  // -6.
  for (size_t j = ref_pos; j-- > 0;) add_negative(Add32(ref.DeltaPocS1[j], delta_rps), ref_neg + j);
  add_negative(delta_rps, num_delta_pocs);
  for (size_t j = 0; j < ref_neg; ++j) add_negative(Add32(ref.DeltaPocS0[j], delta_rps), j);

  // The mirror image for later pictures: the same reference shifted by 4 gives 1 and 3 from S0
  // walked backwards, then 4, then 6 from S1.
  for (size_t j = ref_neg; j-- > 0;) add_positive(Add32(ref.DeltaPocS0[j], delta_rps), j);
  add_positive(delta_rps, num_delta_pocs);
  for (size_t j = 0; j < ref_pos; ++j) add_positive(Add32(ref.DeltaPocS1[j], delta_rps), ref_neg + j);

  // A predicted set has no coded counts, so they are taken from the lists, and code that relies on
  // the counts can treat both kinds of set alike.
  NumNegativePics = static_cast<uint32_t>(DeltaPocS0.size());
  NumPositivePics = static_cast<uint32_t>(DeltaPocS1.size());
  return common::Ok();
}

common::Status SPS_TimingInfo::UnmarshalBits(common::ByteView buf, int64_t& pos) {
  // Two 32-bit values and one flag; the tick count after them is variable-length and checked by
  // its own reader.
  COMMON_RETURN_IF_ERROR(bits::HasSpace(buf, pos, 65));
  NumUnitsInTick = static_cast<uint32_t>(bits::ReadBitsUnsafe(buf, pos, 32));
  TimeScale = static_cast<uint32_t>(bits::ReadBitsUnsafe(buf, pos, 32));
  POCProportionalToTimingFlag = bits::ReadFlagUnsafe(buf, pos);
  if (POCProportionalToTimingFlag) COMMON_RETURN_IF_ERROR(ReadUE(buf, pos, NumTicksPOCDiffOneMinus1));
  return common::Ok();
}

// Each optional group follows its own presence flag, and a group that is absent leaves its fields
// unchanged. Reading stops after the timing information. This works because SPS::Unmarshal reads
// nothing after the VUI, so a new field behind it would first need the rest of the VUI parsed.
common::Status SPS_VUI::UnmarshalBits(common::ByteView buf, int64_t& pos) {
  COMMON_RETURN_IF_ERROR(ReadFlag(buf, pos, AspectRatioInfoPresentFlag));
  if (AspectRatioInfoPresentFlag) {
    auto idc = bits::ReadBits(buf, pos, 8);
    if (!idc) return common::Fail(idc.error());
    AspectRatioIdc = static_cast<uint8_t>(*idc);
    // Only this value is followed by an explicit 16-bit width and height; for the others SarWidth
    // and SarHeight are not set.
    if (AspectRatioIdc == 255) {  // EXTENDED_SAR
      COMMON_RETURN_IF_ERROR(bits::HasSpace(buf, pos, 32));
      SarWidth = static_cast<uint16_t>(bits::ReadBitsUnsafe(buf, pos, 16));
      SarHeight = static_cast<uint16_t>(bits::ReadBitsUnsafe(buf, pos, 16));
    }
  }

  COMMON_RETURN_IF_ERROR(ReadFlag(buf, pos, OverscanInfoPresentFlag));
  if (OverscanInfoPresentFlag) COMMON_RETURN_IF_ERROR(ReadFlag(buf, pos, OverscanAppropriateFlag));

  COMMON_RETURN_IF_ERROR(ReadFlag(buf, pos, VideoSignalTypePresentFlag));
  if (VideoSignalTypePresentFlag) {
    COMMON_RETURN_IF_ERROR(bits::HasSpace(buf, pos, 5));
    VideoFormat = static_cast<uint8_t>(bits::ReadBitsUnsafe(buf, pos, 3));
    VideoFullRangeFlag = bits::ReadFlagUnsafe(buf, pos);
    ColourDescriptionPresentFlag = bits::ReadFlagUnsafe(buf, pos);
    if (ColourDescriptionPresentFlag) {
      COMMON_RETURN_IF_ERROR(bits::HasSpace(buf, pos, 24));
      ColourPrimaries = static_cast<uint8_t>(bits::ReadBitsUnsafe(buf, pos, 8));
      TransferCharacteristics = static_cast<uint8_t>(bits::ReadBitsUnsafe(buf, pos, 8));
      MatrixCoefficients = static_cast<uint8_t>(bits::ReadBitsUnsafe(buf, pos, 8));
    }
  }

  COMMON_RETURN_IF_ERROR(ReadFlag(buf, pos, ChromaLocInfoPresentFlag));
  if (ChromaLocInfoPresentFlag) {
    COMMON_RETURN_IF_ERROR(ReadUE(buf, pos, ChromaSampleLocTypeTopField));
    COMMON_RETURN_IF_ERROR(ReadUE(buf, pos, ChromaSampleLocTypeBottomField));
  }

  COMMON_RETURN_IF_ERROR(ReadFlag(buf, pos, NeutralChromaIndicationFlag));
  COMMON_RETURN_IF_ERROR(ReadFlag(buf, pos, FieldSeqFlag));
  COMMON_RETURN_IF_ERROR(ReadFlag(buf, pos, FrameFieldInfoPresentFlag));

  bool default_display_window_flag = false;
  COMMON_RETURN_IF_ERROR(ReadFlag(buf, pos, default_display_window_flag));
  // The optional is created before its content is read, so it marks presence even if that read
  // then fails.
  if (default_display_window_flag) COMMON_RETURN_IF_ERROR(DefaultDisplayWindow.emplace().UnmarshalBits(buf, pos));

  bool vui_timing_info_present_flag = false;
  COMMON_RETURN_IF_ERROR(ReadFlag(buf, pos, vui_timing_info_present_flag));
  if (vui_timing_info_present_flag) COMMON_RETURN_IF_ERROR(TimingInfo.emplace().UnmarshalBits(buf, pos));
  return common::Ok();
}

// Expects a fresh object: elements absent from the stream keep their earlier values, and reference
// picture sets are appended to those already held.
common::Status SPS::Unmarshal(common::ByteView nalu) {
  if (nalu.size() < 2) return common::Fail(bits::ErrNotEnoughBits);
  if (TypeOf(nalu[0]) != NALUType::SPS_NUT) return common::Fail("not a SPS");

  // Emulation prevention bytes have to go before any bit is read, as each would shift all later
  // fields by 8 bits. The buffer starts at the second header byte.
  const common::Bytes buf = h264::EmulationPreventionRemove(nalu.subspan(1));
  int64_t pos = 8;  // past the second header byte

  COMMON_RETURN_IF_ERROR(bits::HasSpace(buf, pos, 8));
  VPSID = static_cast<uint8_t>(bits::ReadBitsUnsafe(buf, pos, 4));
  MaxSubLayersMinus1 = static_cast<uint8_t>(bits::ReadBitsUnsafe(buf, pos, 3));
  TemporalIDNestingFlag = bits::ReadFlagUnsafe(buf, pos);

  COMMON_RETURN_IF_ERROR(ProfileTierLevel.UnmarshalBits(buf, pos, MaxSubLayersMinus1));

  uint32_t id = 0;
  COMMON_RETURN_IF_ERROR(ReadUE(buf, pos, id));
  ID = static_cast<uint8_t>(id);

  COMMON_RETURN_IF_ERROR(ReadUE(buf, pos, ChromaFormatIdc));
  // Checked right after the read because Width and Height, called further down, use the value as
  // an index into four-entry tables.
  if (ChromaFormatIdc > 3) return common::Fail("invalid chroma_format_idc");
  if (ChromaFormatIdc == 3) COMMON_RETURN_IF_ERROR(ReadFlag(buf, pos, SeparateColourPlaneFlag));

  COMMON_RETURN_IF_ERROR(ReadUE(buf, pos, PicWidthInLumaSamples));
  COMMON_RETURN_IF_ERROR(ReadUE(buf, pos, PicHeightInLumaSamples));
  if (PicWidthInLumaSamples == 0 || PicWidthInLumaSamples > MaxPictureSize) {
    return common::Fail("invalid pic_width_in_luma_samples");
  }
  if (PicHeightInLumaSamples == 0 || PicHeightInLumaSamples > MaxPictureSize) {
    return common::Fail("invalid pic_height_in_luma_samples");
  }

  bool conformance_window_flag = false;
  COMMON_RETURN_IF_ERROR(ReadFlag(buf, pos, conformance_window_flag));
  if (conformance_window_flag) {
    COMMON_RETURN_IF_ERROR(ConformanceWindow.emplace().UnmarshalBits(buf, pos));
    // Width and Height already work here, since the chroma format, coded size and window are
    // stored by now. A coded width of 16 in 4:2:0 with left and right offsets of 4 loses all 16
    // samples and is refused.
    if (Width() == 0 || Height() == 0) return common::Fail("invalid conformance window");
  }

  COMMON_RETURN_IF_ERROR(ReadUE(buf, pos, BitDepthLumaMinus8));
  COMMON_RETURN_IF_ERROR(ReadUE(buf, pos, BitDepthChromaMinus8));
  COMMON_RETURN_IF_ERROR(ReadUE(buf, pos, Log2MaxPicOrderCntLsbMinus4));

  COMMON_RETURN_IF_ERROR(ReadFlag(buf, pos, SubLayerOrderingInfoPresentFlag));
  const size_t sub_layers = size_t{MaxSubLayersMinus1} + 1;
  MaxDecPicBufferingMinus1.assign(sub_layers, 0);
  MaxNumReorderPics.assign(sub_layers, 0);
  MaxLatencyIncreasePlus1.assign(sub_layers, 0);
  // With the flag clear the stream holds values for the highest sub-layer only: for
  // MaxSubLayersMinus1 of 2 just index 2 is read, and entries 0 and 1 stay 0.
  for (size_t i = SubLayerOrderingInfoPresentFlag ? 0 : MaxSubLayersMinus1; i < sub_layers; ++i) {
    COMMON_RETURN_IF_ERROR(ReadUE(buf, pos, MaxDecPicBufferingMinus1[i]));
    COMMON_RETURN_IF_ERROR(ReadUE(buf, pos, MaxNumReorderPics[i]));
    COMMON_RETURN_IF_ERROR(ReadUE(buf, pos, MaxLatencyIncreasePlus1[i]));
  }

  COMMON_RETURN_IF_ERROR(ReadUE(buf, pos, Log2MinLumaCodingBlockSizeMinus3));
  COMMON_RETURN_IF_ERROR(ReadUE(buf, pos, Log2DiffMaxMinLumaCodingBlockSize));
  COMMON_RETURN_IF_ERROR(ReadUE(buf, pos, Log2MinLumaTransformBlockSizeMinus2));
  COMMON_RETURN_IF_ERROR(ReadUE(buf, pos, Log2DiffMaxMinLumaTransformBlockSize));
  COMMON_RETURN_IF_ERROR(ReadUE(buf, pos, MaxTransformHierarchyDepthInter));
  COMMON_RETURN_IF_ERROR(ReadUE(buf, pos, MaxTransformHierarchyDepthIntra));

  COMMON_RETURN_IF_ERROR(ReadFlag(buf, pos, ScalingListEnabledFlag));
  if (ScalingListEnabledFlag) {
    bool sps_scaling_list_data_present_flag = false;
    COMMON_RETURN_IF_ERROR(ReadFlag(buf, pos, sps_scaling_list_data_present_flag));
    if (sps_scaling_list_data_present_flag) COMMON_RETURN_IF_ERROR(ScalingListData.emplace().UnmarshalBits(buf, pos));
  }

  COMMON_RETURN_IF_ERROR(ReadFlag(buf, pos, AmpEnabledFlag));
  COMMON_RETURN_IF_ERROR(ReadFlag(buf, pos, SampleAdaptiveOffsetEnabledFlag));
  COMMON_RETURN_IF_ERROR(ReadFlag(buf, pos, PcmEnabledFlag));
  if (PcmEnabledFlag) {
    COMMON_RETURN_IF_ERROR(bits::HasSpace(buf, pos, 8));
    PcmSampleBitDepthLumaMinus1 = static_cast<uint8_t>(bits::ReadBitsUnsafe(buf, pos, 4));
    PcmSampleBitDepthChromaMinus1 = static_cast<uint8_t>(bits::ReadBitsUnsafe(buf, pos, 4));
    COMMON_RETURN_IF_ERROR(ReadUE(buf, pos, Log2MinPcmLumaCodingBlockSizeMinus3));
    COMMON_RETURN_IF_ERROR(ReadUE(buf, pos, Log2DiffMaxMinPcmLumaCodingBlockSize));
    COMMON_RETURN_IF_ERROR(ReadFlag(buf, pos, PcmLoopFilterDisabledFlag));
  }

  uint32_t num_short_term_ref_pic_sets = 0;
  COMMON_RETURN_IF_ERROR(ReadUE(buf, pos, num_short_term_ref_pic_sets));
  // Bounds the reserve and the loop below, as the count is an arbitrary stream value.
  if (num_short_term_ref_pic_sets > MaxShortTermRefPicSets) {
    return common::Fail(common::Sprintf("num_short_term_ref_pic_sets exceeds %d", MaxShortTermRefPicSets));
  }
  ShortTermRefPicSets.reserve(num_short_term_ref_pic_sets);
  for (uint32_t i = 0; i < num_short_term_ref_pic_sets; ++i) {
    SPS_ShortTermRefPicSet set;
    // ShortTermRefPicSets holds exactly the i sets read so far, so a set can be predicted only
    // from an earlier one. The new set joins it after a successful read.
    COMMON_RETURN_IF_ERROR(set.UnmarshalBits(buf, pos, i, num_short_term_ref_pic_sets, ShortTermRefPicSets));
    ShortTermRefPicSets.push_back(std::move(set));
  }

  COMMON_RETURN_IF_ERROR(ReadFlag(buf, pos, LongTermRefPicsPresentFlag));
  if (LongTermRefPicsPresentFlag) {
    uint32_t num_long_term_ref_pics_sps = 0;
    COMMON_RETURN_IF_ERROR(ReadUE(buf, pos, num_long_term_ref_pics_sps));
    // A nonzero count is followed by entries that aren't parsed here, and the flags after them
    // would be misread.
    if (num_long_term_ref_pics_sps != 0) return common::Fail("long term ref pics inside SPS are not supported yet");
  }

  COMMON_RETURN_IF_ERROR(ReadFlag(buf, pos, TemporalMvpEnabledFlag));
  COMMON_RETURN_IF_ERROR(ReadFlag(buf, pos, StrongIntraSmoothingEnabledFlag));

  bool vui_parameters_present_flag = false;
  COMMON_RETURN_IF_ERROR(ReadFlag(buf, pos, vui_parameters_present_flag));
  if (vui_parameters_present_flag) COMMON_RETURN_IF_ERROR(VUI.emplace().UnmarshalBits(buf, pos));
  return common::Ok();
}

int SPS::Width() const {
  // Needed although Unmarshal checks the value too: a failed Unmarshal leaves it stored, and Width
  // can still be called on that record.
  if (ChromaFormatIdc > 3) return 0;
  const auto& w = ConformanceWindow;
  return CroppedSize(PicWidthInLumaSamples, subWidthC[ChromaFormatIdc], w.has_value(), w ? w->LeftOffset : 0,
                     w ? w->RightOffset : 0);
}

int SPS::Height() const {
  if (ChromaFormatIdc > 3) return 0;
  const auto& w = ConformanceWindow;
  // The vertical unit depends on the chroma format: a BottomOffset of 4 removes 8 rows in 4:2:0
  // but 4 rows in 4:2:2.
  return CroppedSize(PicHeightInLumaSamples, subHeightC[ChromaFormatIdc], w.has_value(), w ? w->TopOffset : 0,
                     w ? w->BottomOffset : 0);
}

// Time units per second divided by units per tick: 60000 over 1001 gives about 59.94. Missing
// timing information or a zero in either value gives 0, which also keeps the division from having
// a zero divisor.
double SPS::FPS() const {
  if (!VUI || !VUI->TimingInfo) return 0;
  const SPS_TimingInfo& t = *VUI->TimingInfo;
  if (t.NumUnitsInTick == 0 || t.TimeScale == 0) return 0;
  return static_cast<double>(t.TimeScale) / static_cast<double>(t.NumUnitsInTick);
}

}  // namespace pelkora::h265
