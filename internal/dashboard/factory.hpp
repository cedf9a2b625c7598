// The core's slot of the dashboard (internal/core/components.hpp).
//
//   f[core::Slot::Dashboard] = dashboard::NewDashboardFactory(kVersion, common::LocalTime::Now());
#pragma once

#include <string>

#include "common/local_time.hpp"
#include "internal/core/components.hpp"

namespace velm::dashboard {

// Builds the dashboard from the effective configuration with the core as
// parent, its dashboard log and its path manager; `version` and `started`
// are what the overview shows.
[[nodiscard]] core::Factory NewDashboardFactory(std::string version, common::LocalTime started);

}  // namespace velm::dashboard
