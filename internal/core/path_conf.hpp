// Which changes of a path's settings a running path takes in place.
#pragma once

#include "internal/conf/path.hpp"

namespace velm::core {

// True when `next` differs from `prev` only in settings that a running path
// applies without being re-created: its name and expression, label,
// forwarding, recording, offline content, NDI output and slate, and camera
// controls. Any other change (source, on-demand settings, maxReaders,
// overridePublisher, hooks, ...) re-creates the path.
[[nodiscard]] bool PathConfCanBeUpdated(const conf::Path& prev, const conf::Path& next);

}  // namespace velm::core
