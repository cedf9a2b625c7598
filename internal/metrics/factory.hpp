// How the core builds the metrics endpoint (its "metrics" slot). The
// component it returns is also the registration seam of every protocol
// server (each finds its own through the core's `Get`).
#pragma once

#include "internal/core/components.hpp"

namespace velm::metrics {

[[nodiscard]] core::Factory NewMetricsFactory();

}  // namespace velm::metrics
