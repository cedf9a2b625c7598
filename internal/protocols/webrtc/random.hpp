// Random numbers of the WebRTC connections: the foundations of additional
// host candidates and the first sequence number of received tracks.
#pragma once

#include <cstdint>

#include "common/error.hpp"

namespace velm::protocols::webrtc {

// Four or two bytes of the secure random source, read as a big-endian
// number; the source's error is returned.
[[nodiscard]] common::Result<uint32_t> randUint32();
[[nodiscard]] common::Result<uint16_t> randUint16();

}  // namespace velm::protocols::webrtc
