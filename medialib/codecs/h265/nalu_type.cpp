/*
 * Turns H.265 NAL unit types into labels through a table built at compile time, and decides
 * whether an access unit is a starting point for decoding from the first header byte of its NAL
 * units.
 */
#include "medialib/codecs/h265/nalu_type.hpp"

#include <array>
#include <string_view>

#include "common/format.hpp"

namespace pelkora::h265 {
namespace {

// Indexed by type value. Entries left unassigned stay empty, and String reports those as unknown,
// so 22 gives "unknown (22)".
constexpr std::array<std::string_view, 64> kNALUTypeLabels = [] {
  std::array<std::string_view, 64> l{};
  l[0] = "TRAIL_N", l[1] = "TRAIL_R", l[2] = "TSA_N", l[3] = "TSA_R", l[4] = "STSA_N", l[5] = "STSA_R";
  l[6] = "RADL_N", l[7] = "RADL_R", l[8] = "RASL_N", l[9] = "RASL_R";
  l[16] = "BLA_W_LP", l[17] = "BLA_W_RADL", l[18] = "BLA_N_LP", l[19] = "IDR_W_RADL", l[20] = "IDR_N_LP";
  l[21] = "CRA_NUT";
  l[32] = "VPS_NUT", l[33] = "SPS_NUT", l[34] = "PPS_NUT", l[35] = "AUD_NUT", l[36] = "EOS_NUT", l[37] = "EOB_NUT";
  l[38] = "FD_NUT", l[39] = "PREFIX_SEI_NUT", l[40] = "SUFFIX_SEI_NUT";
  l[48] = "AggregationUnit", l[49] = "FragmentationUnit";
  return l;
}();

}  // namespace

std::string String(NALUType t) {
  const auto v = static_cast<uint8_t>(t);
  if (v < kNALUTypeLabels.size() && !kNALUTypeLabels[v].empty()) return std::string(kNALUTypeLabels[v]);
  return common::Sprintf("unknown (%d)", v);
}

bool IsRandomAccess(std::span<const common::ByteView> au) {
  for (const auto& nalu : au) {
    // TypeOf needs nalu[0], so a unit without bytes is passed over before the read.
    if (nalu.empty()) continue;
    switch (TypeOf(nalu[0])) {
      case NALUType::IDR_W_RADL:
      case NALUType::IDR_N_LP:
      case NALUType::CRA_NUT:
        return true;
      default:
        break;
    }
  }
  return false;
}

}  // namespace pelkora::h265
