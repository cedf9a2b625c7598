// For tests and test tools only: a look at the muxer's streams.
#pragma once

#include "hlslib/muxer/internal.hpp"
#include "hlslib/muxer/muxer.hpp"

namespace sundrel {

struct MuxerTestAccess {
  static Muxer::State& State(Muxer& m) { return *m.state_; }
};

}  // namespace sundrel
