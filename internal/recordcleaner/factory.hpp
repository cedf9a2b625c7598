// How the core builds the record cleaner (its "record cleaner" slot, wanted
// while some path deletes old recordings).
#pragma once

#include "internal/core/components.hpp"

namespace velm::recordcleaner {

// The cleaner gets every path's settings and the core as its log parent;
// its `Keep` stays empty until a recordings library keeps ranges.
[[nodiscard]] core::Factory NewCleanerFactory();

}  // namespace velm::recordcleaner
