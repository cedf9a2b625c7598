// The H.265 sequence parameter set (ITU-T H.265 7.3.2.2, with the VUI of
// annex E), read as far as the server needs it: the picture size and frame
// rate that track descriptions, playlists and MP4 sample entries report, and
// the fields and short-term reference picture sets that slice headers refer to
// (the decode-timestamp extractor reads those).
//
//   h265::SPS sps;
//   if (auto ok = sps.Unmarshal(nalu); !ok) return ok.error();
//   int w = sps.Width(), h = sps.Height();
//   double fps = sps.FPS();
//
// `Unmarshal` takes the whole NAL unit, its two-byte header included, and
// fills a new record; on failure the record holds what was read so far and
// the caller discards it. Nothing after the VUI's timing information (HRD
// parameters, bitstream restrictions, extensions) is read. Every list whose
// length comes from the stream is bounded before it is allocated.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace pelkora::h265 {

// Limits against hostile input.
inline constexpr uint32_t MaxShortTermRefPicSets = 64;
inline constexpr uint32_t MaxPicsPerDirection = 255;
// The largest coded width or height accepted, in luma samples.
inline constexpr uint32_t MaxPictureSize = 16384;

// The general part of profile_tier_level (H.265 7.3.3) and the presence flags
// of the sub-layers, whose own parts are not supported.
struct SPS_ProfileTierLevel {
  uint8_t GeneralProfileSpace = 0;
  bool GeneralTierFlag = false;
  uint8_t GeneralProfileIdc = 0;
  std::array<bool, 32> GeneralProfileCompatibilityFlag{};
  bool GeneralProgressiveSourceFlag = false;
  bool GeneralInterlacedSourceFlag = false;
  bool GeneralNonPackedConstraintFlag = false;
  bool GeneralFrameOnlyConstraintFlag = false;
  bool GeneralMax12bitConstraintFlag = false;
  bool GeneralMax10bitConstraintFlag = false;
  bool GeneralMax8bitConstraintFlag = false;
  bool GeneralMax422ChromeConstraintFlag = false;
  bool GeneralMax420ChromaConstraintFlag = false;
  bool GeneralMaxMonochromeConstraintFlag = false;
  bool GeneralIntraConstraintFlag = false;
  bool GeneralOnePictureOnlyConstraintFlag = false;
  bool GeneralLowerBitRateConstraintFlag = false;
  bool GeneralMax14BitConstraintFlag = false;
  uint8_t GeneralLevelIdc = 0;
  std::vector<bool> SubLayerProfilePresentFlag;  // MaxSubLayersMinus1 entries
  std::vector<bool> SubLayerLevelPresentFlag;    // MaxSubLayersMinus1 entries

  [[nodiscard]] common::Status UnmarshalBits(common::ByteView buf, int64_t& pos, uint8_t max_sub_layers_minus1);
};

// A window of the picture in chroma sample units (conformance or default
// display window).
struct SPS_Window {
  uint32_t LeftOffset = 0;
  uint32_t RightOffset = 0;
  uint32_t TopOffset = 0;
  uint32_t BottomOffset = 0;

  [[nodiscard]] common::Status UnmarshalBits(common::ByteView buf, int64_t& pos);
};

// scaling_list_data (H.265 7.3.4), indexed by sizeId and matrixId; the
// coefficient deltas are read and dropped. The DC coefficients of sizeId 2
// and 3 are kept at rows 0 and 1.
struct SPS_ScalingListData {
  std::array<std::array<bool, 6>, 4> ScalingListPredModeFlag{};
  std::array<std::array<uint32_t, 6>, 4> ScalingListPredmatrixIDDelta{};
  std::array<std::array<int32_t, 6>, 4> ScalingListDcCoefMinus8{};

  [[nodiscard]] common::Status UnmarshalBits(common::ByteView buf, int64_t& pos);
};

// A short-term reference picture set (H.265 7.3.7, derived as 7.4.8).
// DeltaPocS0 holds the negative POC distances, nearest first; DeltaPocS1 the
// positive ones, nearest first.
struct SPS_ShortTermRefPicSet {
  bool InterRefPicSetPredictionFlag = false;
  uint32_t DeltaIdxMinus1 = 0;
  bool DeltaRpsSign = false;
  uint32_t AbsDeltaRpsMinus1 = 0;
  uint32_t NumNegativePics = 0;
  uint32_t NumPositivePics = 0;
  std::vector<int32_t> DeltaPocS0;
  std::vector<bool> UsedByCurrPicS0Flag;
  std::vector<int32_t> DeltaPocS1;
  std::vector<bool> UsedByCurrPicS1Flag;

  // Reads set number `st_rps_idx` of a list of `num_short_term_ref_pic_sets`;
  // `sets` are the sets read before it, which a predicted set refers to. Slice
  // headers pass st_rps_idx = num_short_term_ref_pic_sets = the SPS's count.
  [[nodiscard]] common::Status UnmarshalBits(common::ByteView buf, int64_t& pos, uint32_t st_rps_idx,
                                             uint32_t num_short_term_ref_pic_sets,
                                             std::span<const SPS_ShortTermRefPicSet> sets);
};

struct SPS_TimingInfo {
  uint32_t NumUnitsInTick = 0;
  uint32_t TimeScale = 0;
  bool POCProportionalToTimingFlag = false;
  uint32_t NumTicksPOCDiffOneMinus1 = 0;

  [[nodiscard]] common::Status UnmarshalBits(common::ByteView buf, int64_t& pos);
};

// vui_parameters (H.265 E.2.1) up to the timing information.
struct SPS_VUI {
  bool AspectRatioInfoPresentFlag = false;
  uint8_t AspectRatioIdc = 0;
  uint16_t SarWidth = 0;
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
  bool NeutralChromaIndicationFlag = false;
  bool FieldSeqFlag = false;
  bool FrameFieldInfoPresentFlag = false;
  std::optional<SPS_Window> DefaultDisplayWindow;
  std::optional<SPS_TimingInfo> TimingInfo;

  [[nodiscard]] common::Status UnmarshalBits(common::ByteView buf, int64_t& pos);
};

struct SPS {
  uint8_t VPSID = 0;
  uint8_t MaxSubLayersMinus1 = 0;
  bool TemporalIDNestingFlag = false;
  SPS_ProfileTierLevel ProfileTierLevel;
  uint8_t ID = 0;
  uint32_t ChromaFormatIdc = 0;
  bool SeparateColourPlaneFlag = false;
  uint32_t PicWidthInLumaSamples = 0;
  uint32_t PicHeightInLumaSamples = 0;
  std::optional<SPS_Window> ConformanceWindow;
  uint32_t BitDepthLumaMinus8 = 0;
  uint32_t BitDepthChromaMinus8 = 0;
  uint32_t Log2MaxPicOrderCntLsbMinus4 = 0;
  bool SubLayerOrderingInfoPresentFlag = false;
  // One entry per sub-layer (MaxSubLayersMinus1 + 1); without ordering info
  // only the highest sub-layer's entry is read and the others stay 0.
  std::vector<uint32_t> MaxDecPicBufferingMinus1;
  std::vector<uint32_t> MaxNumReorderPics;
  std::vector<uint32_t> MaxLatencyIncreasePlus1;
  uint32_t Log2MinLumaCodingBlockSizeMinus3 = 0;
  uint32_t Log2DiffMaxMinLumaCodingBlockSize = 0;
  uint32_t Log2MinLumaTransformBlockSizeMinus2 = 0;
  uint32_t Log2DiffMaxMinLumaTransformBlockSize = 0;
  uint32_t MaxTransformHierarchyDepthInter = 0;
  uint32_t MaxTransformHierarchyDepthIntra = 0;
  bool ScalingListEnabledFlag = false;
  std::optional<SPS_ScalingListData> ScalingListData;
  bool AmpEnabledFlag = false;
  bool SampleAdaptiveOffsetEnabledFlag = false;
  bool PcmEnabledFlag = false;
  uint8_t PcmSampleBitDepthLumaMinus1 = 0;
  uint8_t PcmSampleBitDepthChromaMinus1 = 0;
  uint32_t Log2MinPcmLumaCodingBlockSizeMinus3 = 0;
  uint32_t Log2DiffMaxMinPcmLumaCodingBlockSize = 0;
  bool PcmLoopFilterDisabledFlag = false;
  std::vector<SPS_ShortTermRefPicSet> ShortTermRefPicSets;
  bool LongTermRefPicsPresentFlag = false;
  bool TemporalMvpEnabledFlag = false;
  bool StrongIntraSmoothingEnabledFlag = false;
  std::optional<SPS_VUI> VUI;

  // Reads a whole SPS NAL unit. Besides the stream's syntax, refuses coded
  // sizes of 0 or above `MaxPictureSize` and conformance windows that don't
  // leave at least one sample in each direction.
  [[nodiscard]] common::Status Unmarshal(common::ByteView nalu);

  // The picture size after the conformance window (the default display
  // window is not applied); 0 for a record that holds an impossible size,
  // which `Unmarshal` never yields.
  [[nodiscard]] int Width() const;
  [[nodiscard]] int Height() const;

  // TimeScale / NumUnitsInTick, or 0 without VUI timing information or when
  // either value is 0.
  [[nodiscard]] double FPS() const;
};

}  // namespace pelkora::h265
