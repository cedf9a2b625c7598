#include "medialib/codecs/h264/nalu_type.hpp"

#include <array>
#include <string_view>

#include "common/format.hpp"

namespace pelkora::h264 {
namespace {

constexpr std::array<std::string_view, 32> kNALUTypeLabels = {
    "",
    "NonIDR",
    "DataPartitionA",
    "DataPartitionB",
    "DataPartitionC",
    "IDR",
    "SEI",
    "SPS",
    "PPS",
    "AccessUnitDelimiter",
    "EndOfSequence",
    "EndOfStream",
    "FillerData",
    "SPSExtension",
    "Prefix",
    "SubsetSPS",
    "Reserved16",
    "Reserved17",
    "Reserved18",
    "SliceLayerWithoutPartitioning",
    "SliceExtension",
    "SliceExtensionDepth",
    "Reserved22",
    "Reserved23",
    "STAP-A",
    "STAP-B",
    "MTAP-16",
    "MTAP-24",
    "FU-A",
    "FU-B",
    "",
    "",
};

}  // namespace

std::string String(NALUType t) {
  const auto v = static_cast<uint8_t>(t);
  if (v < kNALUTypeLabels.size() && !kNALUTypeLabels[v].empty()) return std::string(kNALUTypeLabels[v]);
  return common::Sprintf("unknown (%d)", v);
}

}  // namespace pelkora::h264
