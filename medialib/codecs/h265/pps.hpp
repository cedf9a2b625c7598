// The H.265 picture parameter set (ITU-T H.265 7.3.2.3), read only as far as
// the fields that slice headers depend on before their reference picture set:
// enough to read slice headers and to validate the sprop-pps of an SDP
// description.
//
//   h265::PPS pps;
//   if (auto ok = pps.Unmarshal(nalu); !ok) return ok.error();
//
// `Unmarshal` takes the whole NAL unit, two-byte header included; on failure
// the caller discards the record.
#pragma once

#include <cstdint>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace pelkora::h265 {

struct PPS {
  uint32_t ID = 0;
  uint32_t SPSID = 0;
  bool DependentSliceSegmentsEnabledFlag = false;
  bool OutputFlagPresentFlag = false;
  uint8_t NumExtraSliceHeaderBits = 0;

  [[nodiscard]] common::Status Unmarshal(common::ByteView nalu);
};

}  // namespace pelkora::h265
