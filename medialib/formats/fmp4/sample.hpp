// One sample of an fMP4 track: an access unit with its timing and sync flag,
// and the conversions between the access units of H.264, H.265 and AV1 and
// the payload form that MP4 stores.
//
// H.264 and H.265 payloads hold NAL units each after its length as a 4-byte
// big-endian integer (lengthSizeMinusOne 3 of avcC and hvcC); AV1 payloads
// hold a temporal unit in the low-overhead form, every OBU with its size
// field. For the other codecs the payload is the access unit itself, set by
// the caller.
//
//   fmp4::Sample s;
//   s.Duration = 3000;                          // in the track's timescale
//   if (auto ok = s.FillH264(pts - dts, au); !ok) { ... }
//   ...
//   auto nalus = s.GetH264();                   // views into s.Payload
//
// The payload is an immutable shared buffer: a sample read from a segment
// shares the segment's bytes and copies nothing.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "medialib/codecs/h264/framing.hpp"

namespace pelkora::fmp4 {

struct Sample {
  uint32_t Duration = 0;         // in timescale ticks
  int32_t PTSOffset = 0;         // presentation time minus decode time, in ticks
  bool IsNonSyncSample = false;  // not a random-access point
  common::SharedBytes Payload;   // the sample data as stored in mdat

  // Payload = the NAL units of au, each after its 4-byte length; PTSOffset =
  // ptsOffset; IsNonSyncSample unless the unit is a random-access point
  // (an IDR slice, or a recovery point SEI with recovery_frame_cnt 0).
  // Never fails today; an error would leave the sample unchanged.
  [[nodiscard]] common::Status FillH264(int32_t ptsOffset, std::span<const common::ByteView> au);

  // As FillH264; the sample is a sync sample when au holds an IDR_W_RADL,
  // IDR_N_LP or CRA_NUT NAL unit.
  [[nodiscard]] common::Status FillH265(int32_t ptsOffset, std::span<const common::ByteView> au);

  // Payload = the temporal unit in the low-overhead form; the sample is a
  // sync sample when tu holds a sequence header OBU. PTSOffset is left as it
  // is. An OBU whose header does not read fails, leaving the sample
  // unchanged.
  [[nodiscard]] common::Status FillAV1(std::span<const common::ByteView> tu);

  // The NAL units of the payload, as views into it (the sample's payload
  // must outlive them). Errors and limits of h264::AVCC::Unmarshal.
  [[nodiscard]] common::Result<h264::NALUs> GetH264() const;
  [[nodiscard]] common::Result<h264::NALUs> GetH265() const;

  // The OBUs of the payload, without size fields (copies). Errors of
  // av1::Bitstream::Unmarshal.
  [[nodiscard]] common::Result<std::vector<common::Bytes>> GetAV1() const;
};

}  // namespace pelkora::fmp4
