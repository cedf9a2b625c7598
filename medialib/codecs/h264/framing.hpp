// Splitting and joining the NAL units of one access unit.
//
// Two byte forms carry an access unit: Annex B (each NAL unit after a start
// code 00 00 01 or 00 00 00 01; MPEG-TS, RTSP cameras) and AVCC (each NAL unit
// after its length as a 4-byte big-endian integer; MP4, RTMP). The forms are
// codec-neutral at the byte level, so H.265 uses the same functions.
//
// `Unmarshal` returns views into the input buffer: the caller keeps the buffer
// alive and unchanged while it uses them. `Marshal` copies into one buffer of
// exactly the needed size. Limits against hostile input: an access unit holds
// at most `MaxAccessUnitSize` bytes of NAL units and at most `MaxNALUsPerAccessUnit`
// units.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace pelkora::h264 {

inline constexpr size_t MaxAccessUnitSize = 8 * 1024 * 1024;
inline constexpr size_t MaxNALUsPerAccessUnit = 50;

inline constexpr common::ErrorKind ErrAnnexBNoNALUs{"Annex-B unit doesn't contain any NALU"};
inline constexpr common::ErrorKind ErrAnnexBNoInitialDelimiter{"initial delimiter not found"};
inline constexpr common::ErrorKind ErrAVCCNoNALUs{"AVCC unit doesn't contain any NALU"};

// The NAL units of one access unit, in decode order.
using NALUs = std::vector<common::ByteView>;

namespace detail {
template <typename Range>
size_t PrefixedSize(const Range& nalus) {
  size_t n = 0;
  for (const auto& nalu : nalus) n += 4 + common::ByteView(nalu).size();
  return n;
}
}  // namespace detail

struct AnnexB {
  // Splits an Annex B buffer. Empty units (start codes back to back) are
  // skipped; a zero byte just before a start code belongs to that start code.
  [[nodiscard]] static common::Result<NALUs> Unmarshal(common::ByteView buf);

  // Joins units, each after the start code 00 00 00 01.
  template <typename Range>
  [[nodiscard]] static common::Bytes Marshal(const Range& nalus) {
    common::Bytes out(detail::PrefixedSize(nalus));
    uint8_t* p = out.data();
    for (const auto& n : nalus) {
      const common::ByteView nalu(n);
      p[0] = 0, p[1] = 0, p[2] = 0, p[3] = 1;
      if (!nalu.empty()) std::memcpy(p + 4, nalu.data(), nalu.size());
      p += 4 + nalu.size();
    }
    return out;
  }
};

struct AVCC {
  // Splits a length-prefixed buffer; zero-length entries are skipped.
  [[nodiscard]] static common::Result<NALUs> Unmarshal(common::ByteView buf);

  // Joins units, each after its length as a 4-byte big-endian integer.
  template <typename Range>
  [[nodiscard]] static common::Bytes Marshal(const Range& nalus) {
    common::Bytes out(detail::PrefixedSize(nalus));
    uint8_t* p = out.data();
    for (const auto& n : nalus) {
      const common::ByteView nalu(n);
      const auto len = static_cast<uint32_t>(nalu.size());
      p[0] = static_cast<uint8_t>(len >> 24), p[1] = static_cast<uint8_t>(len >> 16);
      p[2] = static_cast<uint8_t>(len >> 8), p[3] = static_cast<uint8_t>(len);
      if (!nalu.empty()) std::memcpy(p + 4, nalu.data(), nalu.size());
      p += 4 + nalu.size();
    }
    return out;
  }
};

// Removes the emulation-prevention byte of every 00 00 03 sequence
// (ISO/IEC 14496-10 7.4.1), giving the RBSP of a NAL unit (applied to the unit
// without its header, or to a part of one). Always returns a new buffer.
[[nodiscard]] common::Bytes EmulationPreventionRemove(common::ByteView nalu);

// Whether an H.264 SEI NAL unit holds a recovery point SEI message (D.1.8)
// with recovery_frame_cnt 0 and ends with exactly the RBSP stop byte.
[[nodiscard]] bool HasRecoveryPoint(common::ByteView sei);

// Whether decoding can start at this H.264 access unit: it holds an IDR slice,
// or an SEI recovery point with recovery_frame_cnt 0 before its first non-IDR
// slice, followed by one.
[[nodiscard]] bool IsRandomAccess(const NALUs& au);

}  // namespace pelkora::h264
