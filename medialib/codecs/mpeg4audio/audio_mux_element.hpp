// One LATM frame (AudioMuxElement, ISO/IEC 14496-3 1.7.3.1): an optional
// in-band StreamMuxConfig, then for each subframe the payload lengths and the
// payloads of every program and layer.
//
// Reading needs the configuration the element was written with: set
// `MuxConfigPresent` when the stream may carry it in band (LOAS in MPEG-TS,
// "cpresent=1" in SDP), and preset `StreamMuxConfig` when it comes out of
// band or from an earlier element:
//
//   AudioMuxElement el;
//   el.MuxConfigPresent = true;
//   el.StreamMuxConfig = known;            // may be null before the first one
//   if (auto ok = el.Unmarshal(bytes); !ok) { ... }
//   known = el.StreamMuxConfig;            // replaced when the element had one
//   const common::Bytes& au = el.Payloads[0][0][0];
//
// The configuration is shared, never changed once made: a reader hands the
// same one to every element of a track. Only payload lengths of frame length
// type 0 are supported, and no other data. Payloads are copies, because they
// rarely start on a byte boundary.
#pragma once

#include <memory>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "medialib/codecs/mpeg4audio/stream_mux_config.hpp"

namespace pelkora::mpeg4audio {

struct AudioMuxElement {
  // Set by the user: elements of this stream may carry the configuration.
  bool MuxConfigPresent = false;
  // The configuration the element is read or written with.
  std::shared_ptr<const ::pelkora::mpeg4audio::StreamMuxConfig> StreamMuxConfig;
  // The element carries no configuration of its own.
  bool UseSameStreamMux = false;
  // The payload of every subframe, program and layer: Payloads[subframe][program][layer].
  std::vector<std::vector<std::vector<common::Bytes>>> Payloads;

  // Fills UseSameStreamMux (with MuxConfigPresent), replaces StreamMuxConfig
  // when the element carries one, and sets Payloads. Errors: those of
  // StreamMuxConfig, "no StreamMuxConfig available", "not enough bits",
  // "unsupported frameLengthType %d", "OtherDataPresent is not supported
  // (yet)", "detected unread bytes".
  [[nodiscard]] common::Status Unmarshal(common::ByteView buf);

  // Writes the element, the last byte padded with zero bits. Payloads must
  // have NumSubFrames + 1 entries, each with one list per program and one
  // payload per layer. Errors: "no StreamMuxConfig available", "unsupported
  // frameLengthType %d", "payloads don't match the StreamMuxConfig", and those
  // of StreamMuxConfig's writer.
  [[nodiscard]] common::Result<common::Bytes> Marshal() const;
};

}  // namespace pelkora::mpeg4audio
