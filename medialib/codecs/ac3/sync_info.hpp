// AC-3 syncframe headers (ATSC A/52, 5.3.1 syncinfo and 5.3.2 bsi), read so
// that containers and payload formats find frame boundaries, sample rates
// and channel counts without decoding audio.
//
//   SyncInfo si;
//   if (auto ok = si.Unmarshal(frame); !ok) { ... }
//   BSI bsi;
//   if (auto ok = bsi.Unmarshal(frame.subspan(5)); !ok) { ... }
//   next = frame.subspan(si.FrameSize());
//
// The getters are meant for records that a successful Unmarshal filled.
#pragma once

#include <cstdint>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace pelkora::ac3 {

// The syncinfo of a syncframe.
struct SyncInfo {
  uint8_t Fscod = 0;       // sample-rate code 0 to 2
  uint8_t Frmsizecod = 0;  // frame-size code 0 to 37

  // Reads the 5 bytes from the sync word on; crc1 is not checked. Errors:
  // "not enough bits", "invalid sync word", "invalid fscod", "invalid
  // frmsizecod".
  [[nodiscard]] common::Status Unmarshal(common::ByteView frame);

  // Syncframe length in bytes (A/52 Table 5.18); 0 for codes out of range.
  [[nodiscard]] int FrameSize() const;

  // Hz: 48000, 44100 or 32000.
  [[nodiscard]] int SampleRate() const;
};

// The start of the bit stream information that follows the syncinfo.
struct BSI {
  uint8_t Bsid = 0;
  uint8_t Bsmod = 0;
  uint8_t Acmod = 0;  // audio coding mode 0 to 7
  bool LfeOn = false;

  // Reads from the bytes after the syncinfo. Errors: "not enough bits",
  // "unsupported bsid: %v" (above 8, that is not AC-3).
  [[nodiscard]] common::Status Unmarshal(common::ByteView buf);

  // Full-bandwidth channels of the coding mode, plus the LFE channel.
  [[nodiscard]] int ChannelCount() const;
};

}  // namespace pelkora::ac3
