// E-AC-3 syncframe header (ATSC A/52 Annex E, E.2.2 syncinfo and the start
// of bsi), read so that the MPEG-TS reader learns the sample rate and the
// channel count of a track.
//
//   SyncInfo si;
//   if (auto ok = si.Unmarshal(frame); !ok) { ... }
//   int rate = si.SampleRate(), channels = si.ChannelCount();
//
// A syncframe is (Frmsiz + 1) words long and holds 1, 2, 3 or 6 audio blocks
// of 256 samples by Numblkscod.
#pragma once

#include <cstdint>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace pelkora::eac3 {

struct SyncInfo {
  uint8_t Strmtyp = 0;
  uint8_t Substreamid = 0;
  uint16_t Frmsiz = 0;  // 11 bits: words per syncframe - 1
  uint8_t Fscod = 0;
  uint8_t Fscod2 = 0;   // read only when Fscod is 3
  uint8_t Numblkscod = 0;
  uint8_t Acmod = 0;
  bool Lfeon = false;
  uint8_t Bsid = 0;     // 16 for E-AC-3

  // Reads from the sync word on. Errors: "not enough bytes", "invalid sync
  // word", "invalid fscod2", "invalid bsid for E-AC-3: %d (expected 16)".
  [[nodiscard]] common::Status Unmarshal(common::ByteView frame);

  // Hz; 0 for codes outside the tables.
  [[nodiscard]] int SampleRate() const;

  // Full-bandwidth channels of the coding mode, plus the LFE channel.
  [[nodiscard]] int ChannelCount() const;
};

}  // namespace pelkora::eac3
