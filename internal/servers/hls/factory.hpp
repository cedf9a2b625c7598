// How the core builds the HLS server (its "HLS" slot).
#pragma once

#include "internal/core/components.hpp"

namespace velm::servers::hls {

[[nodiscard]] core::Factory NewServerFactory();

}  // namespace velm::servers::hls
