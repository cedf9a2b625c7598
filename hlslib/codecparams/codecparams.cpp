/*
 * Builds the codec string of a track from its codec record. Marshal dispatches on the variant
 * through StringOf; H.264 takes its bytes straight from the SPS, while H.265 and AV1 parse their
 * headers first and give an empty string when that fails. The remaining codecs use fixed text or
 * fields of the record. The small encoders at the end format single parts and are also callable on
 * their own.
 */
#include "hlslib/codecparams/codecparams.hpp"

#include "common/format.hpp"
#include "medialib/codecs/av1/sequence_header.hpp"

namespace sundrel::codecparams {
namespace {

// Keeps the leading zero, so 0x0D becomes "0d" and the three H.264 bytes always fill six digits.
std::string Hex2(uint8_t v) { return common::Sprintf("%02x", v); }

std::string H264String(const codecs::H264& c) {
  // Byte 0 is the NAL unit header; bytes 1 to 3 are read below, hence at least 4.
  if (c.SPS.size() < 4) return "";
  // profile_idc, the constraint flags and level_idc (ISO/IEC 14496-15 5.4.1).
  return "avc1." + Hex2(c.SPS[1]) + Hex2(c.SPS[2]) + Hex2(c.SPS[3]);
}

std::string H265String(const codecs::H265& c) {
  pelkora::h265::SPS sps;
  if (!sps.Unmarshal(c.SPS)) return "";
  const auto& ptl = sps.ProfileTierLevel;
  // ISO/IEC 14496-15 annex E.3.
  std::string out = "hvc1.";
  static constexpr const char* kSpaces[] = {"", "A", "B", "C"};
  // Space 0 adds no letter; space 2 with profile 4 gives "B4". The mask keeps the index inside the
  // four entries.
  out += kSpaces[ptl.GeneralProfileSpace & 3];
  out += std::to_string(ptl.GeneralProfileIdc);
  out += '.';
  out += H265EncodeCompatibilityFlag(ptl.GeneralProfileCompatibilityFlag);
  out += '.';
  out += ptl.GeneralTierFlag ? 'H' : 'L';
  out += std::to_string(ptl.GeneralLevelIdc);
  out += '.';
  out += H265EncodeGeneralConstraintIndicatorFlags(ptl);
  return out;
}

std::string AV1String(const codecs::AV1& c) {
  pelkora::av1::SequenceHeader sh;
  if (!sh.Unmarshal(c.SequenceHeader)) return "";
  // AV1 Codec ISO Media File Format Binding, "Codecs Parameter String".
  const auto& cc = sh.ColorConfig;
  std::string out = "av01.";
  out += std::to_string(sh.SeqProfile);
  out += '.';
  // Level and tier come from the first operating point; empty lists count as level 0 and tier M.
  out += LeadingZeros(sh.SeqLevelIdx.empty() ? 0 : sh.SeqLevelIdx[0], 2);
  out += !sh.SeqTier.empty() && sh.SeqTier[0] ? 'H' : 'M';
  out += '.';
  out += LeadingZeros(static_cast<uint64_t>(cc.BitDepth), 2);
  out += '.';
  out += cc.MonoChrome ? '1' : '0';
  out += '.';
  // These two digits and the sample position form one field without dots: 4:2:0 with position 2
  // gives "112".
  out += cc.SubsamplingX ? '1' : '0';
  out += cc.SubsamplingY ? '1' : '0';
  out += std::to_string(static_cast<int>(cc.ChromaSamplePosition));
  out += '.';
  if (!cc.ColorDescriptionPresentFlag) {
    // Without a colour description the fields take these fixed values, so the string has the same
    // number of parts either way.
    out += "01.01.01.0";
  } else {
    out += LeadingZeros(static_cast<uint64_t>(cc.ColorPrimaries), 2) + '.';
    out += LeadingZeros(static_cast<uint64_t>(cc.TransferCharacteristics), 2) + '.';
    out += LeadingZeros(static_cast<uint64_t>(cc.MatrixCoefficients), 2) + '.';
    out += cc.ColorRange ? '1' : '0';
  }
  return out;
}

// Has one overload for each alternative of codecs::Codec; adding a codec there without one here
// stops std::visit from compiling.
struct StringOf {
  std::string operator()(const codecs::AV1& c) const { return AV1String(c); }
  std::string operator()(const codecs::FLAC&) const { return "flac"; }
  std::string operator()(const codecs::H264& c) const { return H264String(c); }
  std::string operator()(const codecs::H265& c) const { return H265String(c); }
  std::string operator()(const codecs::KLV&) const { return ""; }
  std::string operator()(const codecs::MPEG4Audio& c) const {
    // The suffix is the audio object type in decimal without padding, so type 5 gives "mp4a.40.5".
    return "mp4a.40." + std::to_string(static_cast<int>(c.Config.Type));
  }
  std::string operator()(const codecs::Opus&) const { return "opus"; }
  std::string operator()(const codecs::VP9& c) const {
    // VP9 Codec ISO Media File Format Binding; the level is not tracked.
    return "vp09." + LeadingZeros(c.Profile, 2) + ".10." + LeadingZeros(c.BitDepth, 2);
  }
};

}  // namespace

std::string Marshal(const codecs::Codec& codec) { return std::visit(StringOf{}, codec); }

std::string LeadingZeros(uint64_t value, int width) {
  std::string s = std::to_string(value);
  // Comparing as int lets a zero or negative width pass through unpadded; the subtraction runs
  // only when it is positive and cannot wrap.
  if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<size_t>(width) - s.size(), '0');
  return s;
}

std::string H265EncodeCompatibilityFlag(const std::array<bool, 32>& flags) {
  uint32_t v = 0;
  for (size_t j = 0; j < flags.size(); ++j) {
    // Flags 1 and 2 give 2 + 4 = 6. The unsigned 1 lets flag 31 reach the top bit without signed
    // overflow.
    if (flags[j]) v |= uint32_t{1} << j;
  }
  return common::Sprintf("%x", v);
}

std::string H265EncodeGeneralConstraintIndicatorFlags(const pelkora::h265::SPS_ProfileTierLevel& ptl) {
  const auto bit = [](bool f, int n) { return static_cast<uint8_t>(f ? 1 << n : 0); };
  // Progressive (bit 7) and frame-only (bit 4) together give 0x80 + 0x10, written "90".
  const uint8_t first = bit(ptl.GeneralProgressiveSourceFlag, 7) | bit(ptl.GeneralInterlacedSourceFlag, 6) |
                        bit(ptl.GeneralNonPackedConstraintFlag, 5) | bit(ptl.GeneralFrameOnlyConstraintFlag, 4) |
                        bit(ptl.GeneralMax12bitConstraintFlag, 3) | bit(ptl.GeneralMax10bitConstraintFlag, 2) |
                        bit(ptl.GeneralMax8bitConstraintFlag, 1) | bit(ptl.GeneralMax422ChromeConstraintFlag, 0);
  // The two lowest bits stay 0, so the smallest non-zero value is 4, written ".4" without padding.
  const uint8_t second = bit(ptl.GeneralMax420ChromaConstraintFlag, 7) |
                         bit(ptl.GeneralMaxMonochromeConstraintFlag, 6) | bit(ptl.GeneralIntraConstraintFlag, 5) |
                         bit(ptl.GeneralOnePictureOnlyConstraintFlag, 4) |
                         bit(ptl.GeneralLowerBitRateConstraintFlag, 3) | bit(ptl.GeneralMax14BitConstraintFlag, 2);
  // The first byte is written even when it is 0, so the result is never empty.
  std::string out = common::Sprintf("%x", first);
  if (second != 0) out += common::Sprintf(".%x", second);
  return out;
}

}  // namespace sundrel::codecparams
