// The H.264 sequence parameter set (ISO/IEC 14496-10 7.3.2.1.1, with the VUI
// of Annex E).
//
// `Unmarshal` takes a whole SPS NAL unit (header byte included, emulation
// prevention still in place) into a new, empty record; on failure the caller
// discards the record. The parsed record gives the picture size and frame rate
// (`Width`, `Height`, `FPS`) and the fields that slice-header readers need.
// Bits after the VUI (trailing bits, extensions) are neither read nor checked.
//
// Limits against hostile input: at most `MaxSPSRefFramesInPOCCycle` offsets
// of the picture order count cycle, at most 32 HRD schedules, at most 12
// scaling lists, and a coded picture of at most `MaxSPSPictureSize` samples
// in each direction whose cropping leaves at least one row and column; so
// `Width` and `Height` of a parsed record are always between 1 and that size.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace pelkora::h264 {

inline constexpr uint32_t MaxSPSRefFramesInPOCCycle = 255;
inline constexpr uint32_t MaxSPSCpbCntMinus1 = 31;
inline constexpr uint64_t MaxSPSPictureSize = 16384;

struct SPS_FrameCropping {
  uint32_t LeftOffset = 0;
  uint32_t RightOffset = 0;
  uint32_t TopOffset = 0;
  uint32_t BottomOffset = 0;
};

struct SPS_TimingInfo {
  uint32_t NumUnitsInTick = 0;
  uint32_t TimeScale = 0;
  bool FixedFrameRateFlag = false;
};

// hrd_parameters() (E.1.2); the three lists hold one entry per schedule.
struct SPS_HRD {
  uint32_t CpbCntMinus1 = 0;
  uint8_t BitRateScale = 0;
  uint8_t CpbSizeScale = 0;
  std::vector<uint32_t> BitRateValueMinus1;
  std::vector<uint32_t> CpbSizeValueMinus1;
  std::vector<bool> CbrFlag;
  uint8_t InitialCpbRemovalDelayLengthMinus1 = 0;
  uint8_t CpbRemovalDelayLengthMinus1 = 0;
  uint8_t DpbOutputDelayLengthMinus1 = 0;
  uint8_t TimeOffsetLength = 0;
};

struct SPS_BitstreamRestriction {
  bool MotionVectorsOverPicBoundariesFlag = false;
  uint32_t MaxBytesPerPicDenom = 0;
  uint32_t MaxBitsPerMbDenom = 0;
  uint32_t Log2MaxMvLengthHorizontal = 0;
  uint32_t Log2MaxMvLengthVertical = 0;
  uint32_t MaxNumReorderFrames = 0;
  uint32_t MaxDecFrameBuffering = 0;
};

// vui_parameters() (E.1.1). The presence flags of the four sub-records are not
// kept: a sub-record is present or absent.
struct SPS_VUI {
  bool AspectRatioInfoPresentFlag = false;
  uint8_t AspectRatioIdc = 0;
  uint16_t SarWidth = 0;  // only with AspectRatioIdc 255 (extended SAR)
  uint16_t SarHeight = 0;
  bool OverscanInfoPresentFlag = false;
  bool OverscanAppropriateFlag = false;
  bool VideoSignalTypePresentFlag = false;
  uint8_t VideoFormat = 0;
  bool VideoFullRangeFlag = false;
  bool ColourDescriptionPresentFlag = false;
  uint8_t ColourPrimaries = 0;
  uint8_t TransferCharacteristics = 0;
  uint8_t MatrixCoefficients = 0;
  bool ChromaLocInfoPresentFlag = false;
  uint32_t ChromaSampleLocTypeTopField = 0;
  uint32_t ChromaSampleLocTypeBottomField = 0;
  std::optional<SPS_TimingInfo> TimingInfo;
  std::optional<SPS_HRD> NalHRD;
  std::optional<SPS_HRD> VclHRD;
  bool LowDelayHrdFlag = false;  // only when either HRD is present
  bool PicStructPresentFlag = false;
  std::optional<SPS_BitstreamRestriction> BitstreamRestriction;
};

struct SPS {
  uint8_t ProfileIdc = 0;
  bool ConstraintSet0Flag = false;
  bool ConstraintSet1Flag = false;
  bool ConstraintSet2Flag = false;
  bool ConstraintSet3Flag = false;
  bool ConstraintSet4Flag = false;
  bool ConstraintSet5Flag = false;
  uint8_t LevelIdc = 0;
  uint32_t ID = 0;

  // Read only for the profiles that carry them (High and the profiles built
  // on it); the defaults are what the others imply (4:2:0, 8 bits, flat).
  uint32_t ChromaFormatIdc = 1;
  bool SeparateColourPlaneFlag = false;
  uint32_t BitDepthLumaMinus8 = 0;
  uint32_t BitDepthChromaMinus8 = 0;
  bool QpprimeYZeroTransformBypassFlag = false;
  // The lists that are present, in index order (a position is not an index).
  std::vector<std::vector<int32_t>> ScalingList4x4;
  std::vector<bool> UseDefaultScalingMatrix4x4Flag;
  std::vector<std::vector<int32_t>> ScalingList8x8;
  std::vector<bool> UseDefaultScalingMatrix8x8Flag;

  uint32_t Log2MaxFrameNumMinus4 = 0;
  uint32_t PicOrderCntType = 0;
  uint32_t Log2MaxPicOrderCntLsbMinus4 = 0;  // pic_order_cnt_type 0
  bool DeltaPicOrderAlwaysZeroFlag = false;  // pic_order_cnt_type 1 ...
  int32_t OffsetForNonRefPic = 0;
  int32_t OffsetForTopToBottomField = 0;
  std::vector<int32_t> OffsetForRefFrames;
  uint32_t MaxNumRefFrames = 0;
  bool GapsInFrameNumValueAllowedFlag = false;
  uint32_t PicWidthInMbsMinus1 = 0;
  uint32_t PicHeightInMapUnitsMinus1 = 0;
  bool FrameMbsOnlyFlag = false;
  bool MbAdaptiveFrameFieldFlag = false;  // only when FrameMbsOnlyFlag is false
  bool Direct8x8InferenceFlag = false;
  std::optional<SPS_FrameCropping> FrameCropping;
  std::optional<SPS_VUI> VUI;

  // Fills the record from an SPS NAL unit. Errors: "not enough bits",
  // "invalid value", "not a SPS", "invalid pic_order_cnt_type: %d",
  // "num_ref_frames_in_pic_order_cnt_cycle exceeds %d",
  // "invalid cpb_cnt_minus1", and the picture-size errors of the limits above.
  [[nodiscard]] common::Status Unmarshal(common::ByteView nalu);

  // The displayed picture size: the coded size less the cropping (H.264
  // 7.4.2.1.1). Field-coded streams report the frame height. Never fails;
  // for a record not made by Unmarshal the result is clamped at 0.
  [[nodiscard]] int Width() const;
  [[nodiscard]] int Height() const;

  // Frames per second from the VUI timing information: TimeScale divided by
  // twice NumUnitsInTick. 0 when the timing information is absent or either
  // field is 0.
  [[nodiscard]] double FPS() const;
};

}  // namespace pelkora::h264
