// The recorder of one path: its stream written into a sequence of segment
// files, MPEG-TS or fragmented MP4.
//
// The path creates a `Recorder` when recording is on and its stream is
// available, fills the fields below from its record settings and calls
// `Initialize`; it calls `Close` when recording stops, the record settings
// change or the stream goes away:
//
//   recorder::Recorder r(runtime);
//   r.PathFormat = conf.RecordPath;               // "%path" and time tokens, no extension
//   r.Format = conf.RecordFormat;                 // "mpegts" or "fmp4"
//   r.PartDuration = ...; r.MaxPartSize = ...; r.SegmentDuration = ...;
//   r.PathName = name;
//   r.Stream = stream;                            // the path's stream, outlives the recorder
//   r.OnSegmentCreate = [](const std::string& path) { ... runOnRecordSegmentCreate ... };
//   r.OnSegmentComplete = [](const std::string& path, std::chrono::nanoseconds d) { ... };
//   r.Parent = &path_log;
//   r.Initialize();
//   ...
//   r.Close();     // or co_await r.AsyncClose() on a pool thread
//
// The recorder supervises runs: a run attaches one reader to the stream and
// writes segments until its first write error; the recorder then waits
// `RestartPause` (2 s) and starts a fresh run, with a new random stream id
// and segment numbers from 0. A stream with nothing to record yields one
// warning and a recorder that only waits to be closed.
//
// Threads: the segment hooks run on the stream reader's task while
// recording, and on the recorder's task for the last segment of a run; never
// on the caller of Initialize. `Close` returns after the last segment file
// was finished and its completion hook ran.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/actor.hpp"
#include "common/clock.hpp"
#include "common/runtime.hpp"
#include "common/sync.hpp"
#include "internal/logger/writer.hpp"
#include "internal/stream/stream.hpp"

namespace velm::recorder {

// Called after a segment file was created, with its path.
using OnSegmentCreateFunc = std::function<void(const std::string& path)>;
// Called after a segment file was closed, with its path and duration.
using OnSegmentCompleteFunc = std::function<void(const std::string& path, std::chrono::nanoseconds duration)>;

class RecorderInstance;

class Recorder final : public logger::Writer {
 public:
  // Record path pattern without extension ("%path" and the time tokens).
  std::string PathFormat;
  // "mpegts" selects MPEG-TS; every other value selects fMP4.
  std::string Format;
  // fMP4: length of one fragment; MPEG-TS: interval between buffer flushes.
  std::chrono::nanoseconds PartDuration{0};
  // fMP4: largest payload total of one fragment, in bytes.
  uint64_t MaxPartSize = 0;
  // Minimum length of a segment before it may be cut.
  std::chrono::nanoseconds SegmentDuration{0};
  // Substituted for "%path".
  std::string PathName;
  // The path's stream; not owned, outlives the recorder.
  stream::Stream* Stream = nullptr;
  // Optional hooks; see the types above.
  OnSegmentCreateFunc OnSegmentCreate;
  OnSegmentCompleteFunc OnSegmentComplete;
  // The path's log; not owned.
  logger::Writer* Parent = nullptr;
  // Pause between a failed run and the next; 2 s when zero.
  std::chrono::nanoseconds RestartPause{0};
  // The clock of the pause; the steady clock when null. Not owned.
  common::Clock* TimerClock = nullptr;

  explicit Recorder(common::Runtime& runtime);
  ~Recorder() override;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Starts the first run on the caller's task, then the recorder's task.
  // Does not fail.
  void Initialize();

  // Logs "recording stopped", stops the current run (finishing its segment)
  // and waits for the recorder's task. Idempotent. The blocking form is for
  // threads outside the runtime's pool.
  void Close();
  [[nodiscard]] common::Task<void> AsyncClose();

  // Lines of the recorder, its runs and their readers get "[recorder] ".
  [[nodiscard]] bool Enabled(logger::Level level) const override;
  void LogText(logger::Level level, std::string_view text) override;

 private:
  [[nodiscard]] common::Task<void> Run();
  void NewInstance();

  std::unique_ptr<RecorderInstance> current_;
  common::Signal terminate_;
  common::Signal done_;
  bool initialized_ = false;
  bool closed_ = false;
  common::Actor actor_;  // last: closed before the rest goes
};

}  // namespace velm::recorder
