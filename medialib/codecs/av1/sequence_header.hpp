// The AV1 sequence header OBU (AV1 Bitstream & Decoding Process
// Specification, section 5.5).
//
// The sequence header gives the frame size, profile, level, tier and colour
// format of a stream: what an MP4 "av01" sample entry, an HLS codec string
// and a track description need.
//
//   av1::SequenceHeader sh;
//   if (auto ok = sh.Unmarshal(obu); !ok) { ... }   // one OBU, header included
//   sh.Width(), sh.Height(), sh.SeqProfile, sh.SeqLevelIdx[0], sh.ColorConfig.BitDepth
//
// Headers with decoder model information or initial display delays are
// refused. Fields that a header does not carry keep their value: parse into a
// new record.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace pelkora::av1 {

// seq_force_screen_content_tools; 2 means chosen per frame.
enum class SequenceHeader_SeqForceScreenContentTools : uint8_t {
  Off = 0,
  On = 1,
  SelectScreenContentTools = 2,
};

// seq_force_integer_mv; 2 means chosen per frame.
enum class SequenceHeader_SeqForceIntegerMv : uint8_t {
  Off = 0,
  On = 1,
  SelectIntegerMv = 2,
};

// Code points of AV1 section 6.4.2 (the same as ITU-T H.273); any 8-bit value
// may occur, the ones named are those the reader itself uses.
enum class SequenceHeader_ColorPrimaries : uint8_t {
  BT709 = 1,
  Unspecified = 2,
};

enum class SequenceHeader_TransferCharacteristics : uint8_t {
  Unspecified = 2,
  SRGB = 13,
};

enum class SequenceHeader_MatrixCoefficients : uint8_t {
  Identity = 0,
  Unspecified = 2,
};

enum class SequenceHeader_ChromaSamplePosition : uint8_t {
  Unknown = 0,
  Vertical = 1,
  Colocated = 2,
};

// timing_info()
struct SequenceHeader_TimingInfo {
  uint32_t NumUnitsInDisplayTick = 0;
  uint32_t TimeScale = 0;
  bool EqualPictureInterval = false;
  uint32_t NumTicksPerPictureMinus1 = 0;
};

// color_config()
struct SequenceHeader_ColorConfig {
  bool HighBitDepth = false;
  bool TwelveBit = false;
  int BitDepth = 0;  // 8, 10 or 12
  bool MonoChrome = false;
  bool ColorDescriptionPresentFlag = false;
  SequenceHeader_ColorPrimaries ColorPrimaries{};
  SequenceHeader_TransferCharacteristics TransferCharacteristics{};
  SequenceHeader_MatrixCoefficients MatrixCoefficients{};
  bool ColorRange = false;
  bool SubsamplingX = false;
  bool SubsamplingY = false;
  SequenceHeader_ChromaSamplePosition ChromaSamplePosition{};
};

struct SequenceHeader {
  uint8_t SeqProfile = 0;
  bool StillPicture = false;
  bool ReducedStillPictureHeader = false;
  std::optional<SequenceHeader_TimingInfo> TimingInfo;
  bool DecoderModelInfoPresentFlag = false;
  bool InitialDisplayDelayPresentFlag = false;
  uint8_t OperatingPointsCntMinus1 = 0;
  // One entry per operating point.
  std::vector<uint16_t> OperatingPointIdc;
  std::vector<uint8_t> SeqLevelIdx;
  std::vector<bool> SeqTier;
  std::vector<bool> DecoderModelPresentForThisOp;
  std::vector<bool> InitialDisplayPresentForThisOp;
  std::vector<uint8_t> InitialDisplayDelayMinus1;
  uint32_t MaxFrameWidthMinus1 = 0;
  uint32_t MaxFrameHeightMinus1 = 0;
  bool FrameIDNumbersPresentFlag = false;
  uint8_t DeltaFrameIDLengthMinus2 = 0;
  uint8_t AdditionalFrameIDLengthMinus1 = 0;
  bool Use128x128Superblock = false;
  bool EnableFilterIntra = false;
  bool EnableIntraEdgeFilter = false;
  bool EnableInterintraCompound = false;
  bool EnableMaskedCompound = false;
  bool EnableWarpedMotion = false;
  bool EnableDualFilter = false;
  bool EnableOrderHint = false;
  bool EnableJntComp = false;
  bool EnableRefFrameMvs = false;
  bool SeqChooseScreenContentTools = false;
  SequenceHeader_SeqForceScreenContentTools SeqForceScreenContentTools{};
  bool SeqChooseIntegerMv = false;
  SequenceHeader_SeqForceIntegerMv SeqForceIntegerMv{};
  uint8_t OrderHintBitsMinus1 = 0;
  bool EnableSuperRes = false;
  bool EnableCdef = false;
  bool EnableRestoration = false;
  SequenceHeader_ColorConfig ColorConfig;
  bool FilmGrainParamsPresent = false;

  // Reads one sequence header OBU, its header byte included, with or without
  // a size field; with one, obu_size must cover exactly the rest of buf. The
  // OBU type is not checked. Bytes after film_grain_params_present are not
  // looked at.
  [[nodiscard]] common::Status Unmarshal(common::ByteView buf);

  [[nodiscard]] int Width() const { return static_cast<int>(MaxFrameWidthMinus1) + 1; }
  [[nodiscard]] int Height() const { return static_cast<int>(MaxFrameHeightMinus1) + 1; }
};

}  // namespace pelkora::av1
