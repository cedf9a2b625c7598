// Helpers of the JSEP fuzz targets (included by *_fuzz.cpp files only).
#pragma once

#include "webrtclib/jsep/codec.hpp"

namespace webrtclib::jsep::fuzzing {

// The codecs of a publisher: one VP8 track with its retransmission, one Opus
// track.
inline CodecRegistry PublishCodecs() {
  CodecRegistry reg;
  (void)reg.RegisterCodec(MediaKind::Video, {"video/VP8", 90000, 0, "", 96});
  (void)reg.RegisterCodec(MediaKind::Video, {"video/rtx", 90000, 0, "apt=96", 97});
  (void)reg.RegisterCodec(MediaKind::Audio, {"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", 98});
  RegisterDefaultFeedbackAndExtensions(reg);
  return reg;
}

}  // namespace webrtclib::jsep::fuzzing
