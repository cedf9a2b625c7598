// The factories of the components that other areas build for the core.
#pragma once

#include "internal/core/components.hpp"

namespace velm::app {

[[nodiscard]] core::Factories ComponentFactories();

}  // namespace velm::app
