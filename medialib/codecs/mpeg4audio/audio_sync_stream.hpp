// The LOAS synchronisation layer of LATM (AudioSyncStream, ISO/IEC 14496-3
// 1.7.2): each AudioMuxElement behind a 3-byte header holding the 11-bit
// syncword 0x2B7 and the 13-bit element length. It is the payload of MPEG-TS
// LATM tracks.
//
//   AudioSyncStream s;
//   if (auto ok = s.Unmarshal(pes_payload); !ok) { ... }
//   for (common::ByteView el : s.AudioMuxElements) { ... AudioMuxElement::Unmarshal(el) ... }
//
// `Unmarshal` appends the elements as views into the input, which the caller
// keeps unchanged while it uses them; `Marshal` copies them into one buffer.
#pragma once

#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace pelkora::mpeg4audio {

// Largest element the 13-bit audioMuxLengthBytes can describe.
inline constexpr size_t MaxAudioMuxElementSize = (1 << 13) - 1;

struct AudioSyncStream {
  std::vector<common::ByteView> AudioMuxElements;  // each one encoded AudioMuxElement

  // Errors: "invalid syncword", "buffer is too short" (also for an empty
  // buffer). Elements before a failing one stay appended.
  [[nodiscard]] common::Status Unmarshal(common::ByteView buf);

  // Fails when an element is longer than MaxAudioMuxElementSize.
  [[nodiscard]] common::Result<common::Bytes> Marshal() const;
};

}  // namespace pelkora::mpeg4audio
