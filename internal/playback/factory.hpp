// How the core builds the playback server (its "playback" slot).
#pragma once

#include "internal/core/components.hpp"

namespace velm::playback {

[[nodiscard]] core::Factory NewServerFactory();

}  // namespace velm::playback
