// The core's slot of the control API (internal/core/components.hpp).
//
//   f[core::Slot::API] = api::NewAPIFactory(kVersion, common::LocalTime::Now());
#pragma once

#include <string>

#include "common/local_time.hpp"
#include "internal/core/components.hpp"

namespace velm::api {

// Builds the API from the effective configuration with the core as parent,
// the core's authentication and path managers and every protocol server
// that runs; `version` and `started` are what "/v3/info" shows.
[[nodiscard]] core::Factory NewAPIFactory(std::string version, common::LocalTime started);

}  // namespace velm::api
