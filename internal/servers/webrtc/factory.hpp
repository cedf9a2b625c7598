// The WebRTC server as a component of the core: built when "webrtc" is on,
// from the global settings and the core's path manager, command pool and
// log.
#pragma once

#include "internal/core/components.hpp"

namespace velm::servers::webrtc {

[[nodiscard]] core::Factory NewServerFactory();

}  // namespace velm::servers::webrtc
