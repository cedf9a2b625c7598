/*
 * Reads the leading fields of an H.265 PPS, checking the unit's length and type before it strips
 * the emulation prevention bytes and parses.
 */
#include "medialib/codecs/h265/pps.hpp"

#include "medialib/bits/bits.hpp"
#include "medialib/codecs/h264/framing.hpp"
#include "medialib/codecs/h265/nalu_type.hpp"
#include "medialib/codecs/h265/read_util.hpp"

namespace pelkora::h265 {

common::Status PPS::Unmarshal(common::ByteView nalu) {
  if (nalu.size() < 2) return common::Fail(bits::ErrNotEnoughBits);
  if (TypeOf(nalu[0]) != NALUType::PPS_NUT) return common::Fail("not a PPS");

  // The first header byte is dropped here, so the buffer begins with the second one, which the
  // starting position of 8 bits skips.
  const common::Bytes buf = h264::EmulationPreventionRemove(nalu.subspan(1));
  int64_t pos = 8;  // past the second header byte

  COMMON_RETURN_IF_ERROR(detail::ReadUE(buf, pos, ID));
  COMMON_RETURN_IF_ERROR(detail::ReadUE(buf, pos, SPSID));
  // One check covers the two flags and the 3-bit count, because the Unsafe readers do none
  // themselves.
  COMMON_RETURN_IF_ERROR(bits::HasSpace(buf, pos, 5));
  DependentSliceSegmentsEnabledFlag = bits::ReadFlagUnsafe(buf, pos);
  OutputFlagPresentFlag = bits::ReadFlagUnsafe(buf, pos);
  NumExtraSliceHeaderBits = static_cast<uint8_t>(bits::ReadBitsUnsafe(buf, pos, 3));
  return common::Ok();
}

}  // namespace pelkora::h265
