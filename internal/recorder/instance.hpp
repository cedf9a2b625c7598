// One run of a recorder, the interface of its container formats and the
// rules both formats share (track selection, timing, drift, segment files).
// Internal to the recorder.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/timescale.hpp"
#include "internal/logger/writer.hpp"
#include "internal/recorder/recorder.hpp"
#include "internal/stream/reader.hpp"
#include "platform/positioned_file.hpp"
#include "rtsplib/description/media.hpp"
#include "rtsplib/format/format.hpp"

namespace velm::recorder {

using TimePoint = std::chrono::system_clock::time_point;

class RecorderInstance;

// A container format of a run: `Initialize` registers one callback per
// recorded track with the run's reader and tells whether there is any;
// `Close` finishes the current segment. The format's state is touched by
// the reader's task while the reader is attached and by the run's task
// after it was removed, never by both.
class Format {
 public:
  virtual ~Format() = default;
  [[nodiscard]] virtual bool Initialize() = 0;
  virtual void Close() = 0;
};

// A copy of the recorder's settings and hooks for one run.
class RecorderInstance final : public logger::Writer {
 public:
  std::string pathFormat;
  std::string format;
  std::chrono::nanoseconds partDuration{0};
  uint64_t maxPartSize = 0;
  std::chrono::nanoseconds segmentDuration{0};
  std::string pathName;
  stream::Stream* stream = nullptr;
  OnSegmentCreateFunc onSegmentCreate;
  OnSegmentCompleteFunc onSegmentComplete;
  logger::Writer* parent = nullptr;  // the recorder; not owned

  std::array<uint8_t, 16> streamID{};
  // The pattern with "%path" replaced and the extension appended.
  std::string pathFormat2;
  std::unique_ptr<Format> format2;
  bool skip = false;
  stream::Reader reader;

  // Draws the stream id, builds the format and attaches the reader when
  // there is something to record.
  void Initialize();

  [[nodiscard]] bool Enabled(logger::Level level) const override { return parent->Enabled(level); }
  void LogText(logger::Level level, std::string_view text) override { parent->LogText(level, text); }
};

// One callback of a recorded track, for exactly one media and format.
struct TrackCallback {
  std::shared_ptr<rivelka::description::Media> media;
  std::shared_ptr<rivelka::format::Format> format;
  stream::OnDataFunc callback;
};

// The shared track selection: registers the callbacks with the run's
// reader, logs the skipped formats and the recorded ones, and tells whether
// anything is recorded ("no supported tracks found, skipping recording"
// otherwise).
[[nodiscard]] bool RegisterTracks(RecorderInstance& ri, std::vector<TrackCallback> tracks);

using common::DurationToTicks;
using common::TicksToDuration;

// The drift reference of a track: the first unit fixes it, a later one
// whose absolute time and decode time drifted apart by more than 5 s fails
// with "detected drift between recording duration and absolute time,
// resetting".
class DriftCheck {
 public:
  [[nodiscard]] common::Status Check(std::chrono::nanoseconds dts, TimePoint ntp);

 private:
  bool startInitialized_ = false;
  std::chrono::nanoseconds startDTS_{0};
  TimePoint startNTP_{};
};

// Creates a segment file: logs "creating segment %s", creates the parent
// directories (0755) and the file (read-write, truncated, 0666), then calls
// the create hook.
[[nodiscard]] common::Result<platform::PositionedFile> CreateSegmentFile(RecorderInstance& ri,
                                                                         const std::string& path);

// The file path of a segment that starts at `ntp`.
[[nodiscard]] std::string SegmentPath(const RecorderInstance& ri, TimePoint ntp);

}  // namespace velm::recorder
