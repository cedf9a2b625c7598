// Turns the 33-bit 90 kHz timestamps of an MPEG-TS stream into one
// continuous timeline that starts at 0.
//
//   TimeDecoder td;                       // ready as it is
//   int64_t t = td.Decode(pes_pts);       // 0 for the first timestamp
//
// Later timestamps decode to their distance from the first, across the wrap
// of the 33-bit clock; any step shorter than 2^32 ticks (about 13 h 15 min)
// is taken in its own direction, so a timestamp a little earlier than the
// previous one decodes below it. One decoder serves every track of a stream,
// so that all tracks are timed from the first timestamp of any of them. Not
// safe for concurrent use.
#pragma once

#include <cstdint>

namespace pelkora::mpegts {

// The bits that timestamps and clock reference bases keep (a 33-bit clock).
inline constexpr uint64_t Mask33 = (uint64_t{1} << 33) - 1;

class TimeDecoder {
 public:
  // Nothing to do: a new decoder is ready.
  void Initialize() {}

  // The low 33 bits of ts count.
  [[nodiscard]] int64_t Decode(int64_t ts);

 private:
  bool initialized_ = false;
  int64_t overall_ = 0;
  int64_t prev_ = 0;
};

}  // namespace pelkora::mpegts
