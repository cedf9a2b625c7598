// How the core builds the profiler endpoint (its "pprof" slot).
#pragma once

#include "internal/core/components.hpp"

namespace velm::pprof {

[[nodiscard]] core::Factory NewPPROFFactory();

}  // namespace velm::pprof
