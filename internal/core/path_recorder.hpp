// The recorder that paths record their streams with: builds a
// `recorder::Recorder` from a path's record settings. One factory per path
// manager:
//
//   path_manager.NewRecorder = core::PathRecorderFactory(runtime);
//
// The recorder keeps the path's stream alive until it has been closed.
#pragma once

#include "common/runtime.hpp"
#include "internal/core/path_seams.hpp"

namespace velm::core {

[[nodiscard]] RecorderFactory PathRecorderFactory(common::Runtime& runtime);

}  // namespace velm::core
