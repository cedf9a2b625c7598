// What a publishing peer connection sends: one outgoing media track per
// kind, and data channels.
//
// The owner (the conversion from a path's stream) fills `Caps` or `Label`
// and appends the record to the connection's lists before `Start`; the
// connection binds each record to its stack connection in `Start` and ends
// it when the connection ends.
#pragma once

#include <string>

#include "internal/protocols/webrtc/codecs.hpp"

namespace velm::protocols::webrtc {

struct OutboundTrack {
  // The codec offered for the track.
  CodecCapability Caps;
};

struct OutboundDataChannel {
  std::string Label;
};

}  // namespace velm::protocols::webrtc
