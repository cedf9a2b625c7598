// How the core builds the record cleaner (its "record cleaner" slot, wanted
// while some path deletes old recordings).
#pragma once

#include <functional>
#include <string>

#include "internal/core/components.hpp"
#include "internal/recordcleaner/recordcleaner.hpp"

namespace velm::recordcleaner {

// The check that spares kept recordings, made for the configuration file
// (its path; empty without a file). It may give no function: then nothing
// is spared.
using KeepMaker = std::function<KeepFunc(const std::string& conf_path)>;

// The cleaner gets every path's settings, the core as its log parent, and
// as its `Keep` what `keep` makes for the configuration file (none without
// `keep`).
[[nodiscard]] core::Factory NewCleanerFactory(KeepMaker keep = nullptr);

}  // namespace velm::recordcleaner
