// One elementary stream of the HLS muxer or client.
//
// The muxer is given its tracks by its user and identifies them by address:
// a write names the track it is for. While a stream has no initialization
// file yet, the muxer updates the track's codec record with the parameter
// sets found in the units, so that the record describes the stream as sent.
#pragma once

#include <string>

#include "hlslib/codecs/codecs.hpp"

namespace sundrel {

struct Track {
  codecs::Codec Codec;
  // Ticks per second of the track's timestamps: 90000 for video and KLV,
  // 48000 for Opus, the sample rate for MPEG-4 audio and FLAC.
  int ClockRate = 0;
  // Of an audio rendition: "NAME" (the stream id when empty), "LANGUAGE",
  // "DEFAULT=YES".
  std::string Name;
  std::string Language;
  bool IsDefault = false;

  friend bool operator==(const Track&, const Track&) = default;
};

}  // namespace sundrel
