/*
 * Parses an AV1 sequence header OBU bit by bit into a SequenceHeader, with helpers for the timing
 * and color parts. One bit position is passed by reference through every read, so the order of the
 * reads is the syntax itself: a field skipped or read twice shifts all that follow. Unchecked
 * reads come after a HasSpace call that covers their total width, while single fields mostly go
 * through Read. Values that the stream leaves out are set to what the syntax implies. Members are
 * assigned along the way, so a failure leaves the record partly filled.
 */
#include "medialib/codecs/av1/sequence_header.hpp"

#include "common/format.hpp"
#include "medialib/bits/bits.hpp"
#include "medialib/codecs/av1/obu.hpp"

namespace pelkora::av1 {
namespace {

// Reads the n-bit field at pos into out (a bool, integer or enumeration).
template <typename T>
[[nodiscard]] common::Status Read(common::ByteView buf, int64_t& pos, int n, T& out) {
  // On failure out keeps its earlier value.
  auto v = bits::ReadBits(buf, pos, n);
  if (!v) return common::Fail(v.error());
  out = static_cast<T>(*v);
  return common::Ok();
}

// timing_info() (AV1 section 5.5.3).
common::Status UnmarshalTimingInfo(common::ByteView buf, int64_t& pos, SequenceHeader_TimingInfo& t) {
  // Two 32-bit numbers and one flag, 65 bits, are covered by this one check. The uvlc number below
  // has a variable length and reports its own error.
  if (auto ok = bits::HasSpace(buf, pos, 65); !ok) return ok;
  t.NumUnitsInDisplayTick = static_cast<uint32_t>(bits::ReadBitsUnsafe(buf, pos, 32));
  t.TimeScale = static_cast<uint32_t>(bits::ReadBitsUnsafe(buf, pos, 32));
  t.EqualPictureInterval = bits::ReadFlagUnsafe(buf, pos);
  if (t.EqualPictureInterval) {
    auto ticks = bits::ReadGolombUnsigned(buf, pos);  // uvlc()
    if (!ticks) return common::Fail(ticks.error());
    t.NumTicksPerPictureMinus1 = *ticks;
  } else {
    // The count exists only for equal picture intervals; zero replaces a value from an earlier
    // parse.
    t.NumTicksPerPictureMinus1 = 0;
  }
  return common::Ok();
}

// color_config() (AV1 section 5.5.2).
common::Status UnmarshalColorConfig(common::ByteView buf, int64_t& pos, uint8_t seq_profile,
                                    SequenceHeader_ColorConfig& c) {
  if (auto ok = Read(buf, pos, 1, c.HighBitDepth); !ok) return ok;
  // The second depth bit is in the stream only for profile 2 with high_bitdepth set, and it
  // chooses between 10 and 12 bits. In profiles 0 and 1 the first bit alone chooses between 8 and
  // 10.
  if (seq_profile == 2 && c.HighBitDepth) {
    if (auto ok = Read(buf, pos, 1, c.TwelveBit); !ok) return ok;
    c.BitDepth = c.TwelveBit ? 12 : 10;
  } else if (seq_profile <= 2) {
    c.BitDepth = c.HighBitDepth ? 10 : 8;
  }

  if (seq_profile == 1) {
    // Profile 1 has no monochrome bit in the stream, so reading one here would shift every later
    // field.
    c.MonoChrome = false;
  } else {
    if (auto ok = Read(buf, pos, 1, c.MonoChrome); !ok) return ok;
  }

  if (auto ok = Read(buf, pos, 1, c.ColorDescriptionPresentFlag); !ok) return ok;
  if (c.ColorDescriptionPresentFlag) {
    // Three codes of 8 bits each.
    if (auto ok = bits::HasSpace(buf, pos, 24); !ok) return ok;
    c.ColorPrimaries = static_cast<SequenceHeader_ColorPrimaries>(bits::ReadBitsUnsafe(buf, pos, 8));
    c.TransferCharacteristics = static_cast<SequenceHeader_TransferCharacteristics>(bits::ReadBitsUnsafe(buf, pos, 8));
    c.MatrixCoefficients = static_cast<SequenceHeader_MatrixCoefficients>(bits::ReadBitsUnsafe(buf, pos, 8));
  } else {
    // Without a description the stream carries no codes. The sRGB test further down looks at these
    // values, so they must be set before it.
    c.ColorPrimaries = SequenceHeader_ColorPrimaries::Unspecified;
    c.TransferCharacteristics = SequenceHeader_TransferCharacteristics::Unspecified;
    c.MatrixCoefficients = SequenceHeader_MatrixCoefficients::Unspecified;
  }

  // Monochrome ends the color configuration early: neither subsampling, chroma position nor
  // separate_uv_delta_q is in the stream, and the next bit belongs to the caller.
  if (c.MonoChrome) {
    if (auto ok = Read(buf, pos, 1, c.ColorRange); !ok) return ok;
    c.SubsamplingX = true;
    c.SubsamplingY = true;
    c.ChromaSamplePosition = SequenceHeader_ChromaSamplePosition::Unknown;
    return common::Ok();
  }

  // BT.709 primaries with the sRGB transfer and identity matrix mean full-range 4:4:4, so there is
  // no color_range bit to read. All three must match.
  if (c.ColorPrimaries == SequenceHeader_ColorPrimaries::BT709 &&
      c.TransferCharacteristics == SequenceHeader_TransferCharacteristics::SRGB &&
      c.MatrixCoefficients == SequenceHeader_MatrixCoefficients::Identity) {
    c.ColorRange = true;
    c.SubsamplingX = false;
    c.SubsamplingY = false;
  } else {
    if (auto ok = Read(buf, pos, 1, c.ColorRange); !ok) return ok;
    // Profile 0 implies 4:2:0 and profile 1 implies 4:4:4, so neither has subsampling bits.
    if (seq_profile == 0) {
      c.SubsamplingX = true;
      c.SubsamplingY = true;
    } else if (seq_profile == 1) {
      c.SubsamplingX = false;
      c.SubsamplingY = false;
    } else if (c.BitDepth == 12) {
      if (auto ok = Read(buf, pos, 1, c.SubsamplingX); !ok) return ok;
      if (c.SubsamplingX) {
        if (auto ok = Read(buf, pos, 1, c.SubsamplingY); !ok) return ok;
      } else {
        c.SubsamplingY = false;
      }
    } else {
      // 4:2:2, implied for profile 2 at 8 or 10 bits.
      c.SubsamplingX = true;
      c.SubsamplingY = false;
    }
    // The chroma position is in the stream only for 4:2:0.
    if (c.SubsamplingX && c.SubsamplingY) {
      if (auto ok = Read(buf, pos, 2, c.ChromaSamplePosition); !ok) return ok;
    }
  }

  if (auto ok = bits::HasSpace(buf, pos, 1); !ok) return ok;
  // The flag is not kept, but its bit must be passed so that film_grain_params_present is read
  // from the right place.
  pos++;  // separate_uv_delta_q
  return common::Ok();
}

}  // namespace

// Accepts the OBU with or without its size field, and may be called again on a used record: the
// lists are rebuilt and TimingInfo is reset when absent.
common::Status SequenceHeader::Unmarshal(common::ByteView buf) {
  OBUHeader h;
  if (auto ok = h.Unmarshal(buf); !ok) return ok;
  // The header read succeeded, so there is at least one byte to drop.
  buf = buf.subspan(1);
  if (h.HasSize) {
    LEB128 obu_size;
    auto n = obu_size.Unmarshal(buf);
    if (!n) return common::Fail(n.error());
    buf = buf.subspan(*n);
    // The size must match exactly, so buf has to hold this one OBU and nothing after it. The bytes
    // 0x0A 0x03 must be followed by exactly three more.
    if (obu_size.Value != buf.size()) {
      return common::Fail(common::Sprintf("wrong buffer size: expected %d, got %d", obu_size.Value, buf.size()));
    }
  }

  // Bit offset from the first payload byte, since the header and size field are already cut off.
  int64_t pos = 0;
  // Three bits of profile and two flags.
  if (auto ok = bits::HasSpace(buf, pos, 5); !ok) return ok;
  SeqProfile = static_cast<uint8_t>(bits::ReadBitsUnsafe(buf, pos, 3));
  StillPicture = bits::ReadFlagUnsafe(buf, pos);
  ReducedStillPictureHeader = bits::ReadFlagUnsafe(buf, pos);

  // The reduced form carries just a 5-bit level here; the rest describes a single operating point
  // with implied values.
  if (ReducedStillPictureHeader) {
    TimingInfo.reset();
    DecoderModelInfoPresentFlag = false;
    InitialDisplayDelayPresentFlag = false;
    OperatingPointsCntMinus1 = 0;
    OperatingPointIdc = {0};
    uint8_t level = 0;
    if (auto ok = Read(buf, pos, 5, level); !ok) return ok;
    SeqLevelIdx = {level};
    SeqTier = {false};
    DecoderModelPresentForThisOp = {false};
    InitialDisplayPresentForThisOp = {false};
    // Left empty, unlike the other lists, which hold one entry. Check
    // InitialDisplayPresentForThisOp before indexing it.
    InitialDisplayDelayMinus1.clear();
  } else {
    bool timing_info_present = false;
    if (auto ok = Read(buf, pos, 1, timing_info_present); !ok) return ok;
    if (timing_info_present) {
      SequenceHeader_TimingInfo t;
      if (auto ok = UnmarshalTimingInfo(buf, pos, t); !ok) return ok;
      TimingInfo = t;
      // This flag is in the stream only when timing info is, hence the explicit false in the other
      // branch. If it is set, parsing stops, because the decoder model fields that would follow
      // are not read.
      if (auto ok = Read(buf, pos, 1, DecoderModelInfoPresentFlag); !ok) return ok;
      if (DecoderModelInfoPresentFlag) return common::Fail("decoder_model_info_present_flag is not supported yet");
    } else {
      TimingInfo.reset();
      DecoderModelInfoPresentFlag = false;
    }

    if (auto ok = bits::HasSpace(buf, pos, 6); !ok) return ok;
    InitialDisplayDelayPresentFlag = bits::ReadFlagUnsafe(buf, pos);
    OperatingPointsCntMinus1 = static_cast<uint8_t>(bits::ReadBitsUnsafe(buf, pos, 5));

    // The stream stores the count minus one in 5 bits, so there are 1 to 32 points and the loop
    // runs at least once.
    const size_t count = size_t{OperatingPointsCntMinus1} + 1;
    // Assigning replaces the contents as well as the length, so no entry of an earlier parse
    // survives.
    OperatingPointIdc.assign(count, 0);
    SeqLevelIdx.assign(count, 0);
    SeqTier.assign(count, false);
    DecoderModelPresentForThisOp.assign(count, false);
    InitialDisplayPresentForThisOp.assign(count, false);
    InitialDisplayDelayMinus1.assign(count, 0);

    for (size_t i = 0; i < count; ++i) {
      // 12 bits of idc and 5 of level; the tier bit is checked separately because not every point
      // has it.
      if (auto ok = bits::HasSpace(buf, pos, 17); !ok) return ok;
      OperatingPointIdc[i] = static_cast<uint16_t>(bits::ReadBitsUnsafe(buf, pos, 12));
      SeqLevelIdx[i] = static_cast<uint8_t>(bits::ReadBitsUnsafe(buf, pos, 5));
      // The tier bit follows only for level indexes above 7; otherwise the tier stays false from
      // the assign above.
      if (SeqLevelIdx[i] > 7) {
        bool tier = false;
        if (auto ok = Read(buf, pos, 1, tier); !ok) return ok;
        SeqTier[i] = tier;
      }
      // Without decoder model info there is no decoder model for any point.
      DecoderModelPresentForThisOp[i] = false;
      // Refused at the first point, since the per-point delay fields are not read and later
      // positions would be wrong.
      if (InitialDisplayDelayPresentFlag) {
        return common::Fail("initial_display_delay_present_flag is not supported yet");
      }
    }
  }

  if (auto ok = bits::HasSpace(buf, pos, 8); !ok) return ok;
  // The stream gives the width of the size fields first, 1 to 16 bits. A maximum width of 1920 is
  // stored as 1919, which fits in 11 bits, so the 4-bit field can hold 10.
  const int frame_width_bits = static_cast<int>(bits::ReadBitsUnsafe(buf, pos, 4)) + 1;
  const int frame_height_bits = static_cast<int>(bits::ReadBitsUnsafe(buf, pos, 4)) + 1;
  if (auto ok = Read(buf, pos, frame_width_bits, MaxFrameWidthMinus1); !ok) return ok;
  if (auto ok = Read(buf, pos, frame_height_bits, MaxFrameHeightMinus1); !ok) return ok;

  if (ReducedStillPictureHeader) {
    FrameIDNumbersPresentFlag = false;
  } else {
    if (auto ok = Read(buf, pos, 1, FrameIDNumbersPresentFlag); !ok) return ok;
  }
  // The two lengths, 4 and 3 bits, are in the stream only when frame ids are used.
  if (FrameIDNumbersPresentFlag) {
    if (auto ok = bits::HasSpace(buf, pos, 7); !ok) return ok;
    DeltaFrameIDLengthMinus2 = static_cast<uint8_t>(bits::ReadBitsUnsafe(buf, pos, 4));
    AdditionalFrameIDLengthMinus1 = static_cast<uint8_t>(bits::ReadBitsUnsafe(buf, pos, 3));
  }

  if (auto ok = bits::HasSpace(buf, pos, 3); !ok) return ok;
  Use128x128Superblock = bits::ReadFlagUnsafe(buf, pos);
  EnableFilterIntra = bits::ReadFlagUnsafe(buf, pos);
  EnableIntraEdgeFilter = bits::ReadFlagUnsafe(buf, pos);

  // A reduced header has none of these bits. The inter tools are off, and the two screen content
  // settings take their select values.
  if (ReducedStillPictureHeader) {
    EnableInterintraCompound = false;
    EnableMaskedCompound = false;
    EnableWarpedMotion = false;
    EnableDualFilter = false;
    EnableOrderHint = false;
    EnableJntComp = false;
    EnableRefFrameMvs = false;
    SeqForceScreenContentTools = SequenceHeader_SeqForceScreenContentTools::SelectScreenContentTools;
    SeqForceIntegerMv = SequenceHeader_SeqForceIntegerMv::SelectIntegerMv;
  } else {
    if (auto ok = bits::HasSpace(buf, pos, 5); !ok) return ok;
    EnableInterintraCompound = bits::ReadFlagUnsafe(buf, pos);
    EnableMaskedCompound = bits::ReadFlagUnsafe(buf, pos);
    EnableWarpedMotion = bits::ReadFlagUnsafe(buf, pos);
    EnableDualFilter = bits::ReadFlagUnsafe(buf, pos);
    EnableOrderHint = bits::ReadFlagUnsafe(buf, pos);
    // Both of these tools depend on order hints, so their bits are in the stream only when the
    // hint is enabled.
    if (EnableOrderHint) {
      if (auto ok = bits::HasSpace(buf, pos, 2); !ok) return ok;
      EnableJntComp = bits::ReadFlagUnsafe(buf, pos);
      EnableRefFrameMvs = bits::ReadFlagUnsafe(buf, pos);
    }

    if (auto ok = Read(buf, pos, 1, SeqChooseScreenContentTools); !ok) return ok;
    // A set choose bit stands for the select value and no more bits follow; a clear one is
    // followed by one bit with the forced setting.
    if (SeqChooseScreenContentTools) {
      SeqForceScreenContentTools = SequenceHeader_SeqForceScreenContentTools::SelectScreenContentTools;
    } else {
      if (auto ok = Read(buf, pos, 1, SeqForceScreenContentTools); !ok) return ok;
    }

    // The integer motion vector choice is coded only if screen content tools may be used. With
    // them off, no bit is read and the select value is implied.
    if (SeqForceScreenContentTools != SequenceHeader_SeqForceScreenContentTools::Off) {
      if (auto ok = Read(buf, pos, 1, SeqChooseIntegerMv); !ok) return ok;
      if (SeqChooseIntegerMv) {
        SeqForceIntegerMv = SequenceHeader_SeqForceIntegerMv::SelectIntegerMv;
      } else {
        if (auto ok = Read(buf, pos, 1, SeqForceIntegerMv); !ok) return ok;
      }
    } else {
      SeqForceIntegerMv = SequenceHeader_SeqForceIntegerMv::SelectIntegerMv;
    }

    // The hint length comes after the screen content fields, not next to its enable flag, so this
    // second test of EnableOrderHint cannot be merged into the first.
    if (EnableOrderHint) {
      if (auto ok = Read(buf, pos, 3, OrderHintBitsMinus1); !ok) return ok;
    }
  }

  if (auto ok = bits::HasSpace(buf, pos, 3); !ok) return ok;
  EnableSuperRes = bits::ReadFlagUnsafe(buf, pos);
  EnableCdef = bits::ReadFlagUnsafe(buf, pos);
  EnableRestoration = bits::ReadFlagUnsafe(buf, pos);

  // Needs SeqProfile from the start of the header, and moves pos past a part whose length depends
  // on the profile and color codes.
  if (auto ok = UnmarshalColorConfig(buf, pos, SeqProfile, ColorConfig); !ok) return ok;

  // The last field read; bits after it are not examined.
  if (auto ok = Read(buf, pos, 1, FilmGrainParamsPresent); !ok) return ok;
  return common::Ok();
}

}  // namespace pelkora::av1
