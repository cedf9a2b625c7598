// The fragmented-MP4 container format of a run.
#pragma once

#include "internal/recorder/instance.hpp"

namespace velm::recorder {

class FormatFMP4 final : public Format {
 public:
  explicit FormatFMP4(RecorderInstance& ri) : ri(ri) {}

  [[nodiscard]] bool Initialize() override { return RegisterTracks(ri, {}); }
  void Close() override {}

  RecorderInstance& ri;  // the run; not owned
};

}  // namespace velm::recorder
