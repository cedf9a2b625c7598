// The core's slots of the RTSP and RTSPS servers (internal/core/components.hpp).
//
//   f[core::Slot::RTSP] = servers::rtsp::NewServerFactory(false);
//   f[core::Slot::RTSPS] = servers::rtsp::NewServerFactory(true);
#pragma once

#include "internal/core/components.hpp"

namespace velm::servers::rtsp {

// Builds the plain (`encrypted` false) or the secure server from the
// effective configuration, with the core's path manager, command pool and
// log; registers it with the metrics component when that one offers
// ServerMetrics.
[[nodiscard]] core::Factory NewServerFactory(bool encrypted);

}  // namespace velm::servers::rtsp
