// The recorder panel: each configured path's record switch with a timer of
// how long it has recorded, pauses left out.
//
// Recording itself follows the path's `record` setting; a pause turns it off
// like a stop but keeps the path's timer and writes no STOP cut, so the take
// goes on after a resume. The timers live in memory only.
//
//   std::lock_guard lock(state.mutex);
//   applyRecAction(state.sessions, "cam", recAction::Pause, /*was_recording=*/true, now);
//   auto items = recorderItems(state.sessions, configuredPaths(*conf), now);
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dashboard/paths.hpp"
#include "internal/dashboard/rec_meta.hpp"

namespace velm::dashboard {

// One path's recording timer.
struct recSession {
  recTimePoint Start;
  std::optional<recTimePoint> PausedAt;  // when the current pause began
  std::chrono::nanoseconds Paused{0};    // the earlier pauses together

  // The time recorded up to `now`, pauses left out.
  [[nodiscard]] std::chrono::nanoseconds elapsed(recTimePoint now) const;
};

// The timers by path name. The recorder mutex comes before the metadata
// store's mutex, never after it.
struct recorderState {
  std::mutex mutex;
  std::map<std::string, recSession> sessions;
};

enum class recAction { Start, Pause, Resume, Stop };

// "start", "pause", "resume" or "stop"; none for any other text.
[[nodiscard]] std::optional<recAction> parseRecAction(std::string_view text);
// Whether the action leaves the path recording ("start", "resume").
[[nodiscard]] bool recordsAfter(recAction a);
// "recording started", "recording paused", ...
[[nodiscard]] std::string_view recActionWords(recAction a);

// The timer step of an action at `now`; `was_recording` is the path's
// `record` setting before the change. The caller holds the mutex.
void applyRecAction(std::map<std::string, recSession>& sessions, const std::string& name, recAction a,
                    bool was_recording, recTimePoint now);

// One path on the panel.
struct recorderItem {
  std::string Name;
  bool Recording = false;
  bool Paused = false;
  std::optional<recTimePoint> Start;  // none without a timer
  double Elapsed = 0;                 // seconds

  // {"name", "recording", "paused", "start", "elapsed"}; "start" is
  // "0001-01-01T00:00:00Z" without a timer.
  [[nodiscard]] defs::JSON MarshalJSON() const;
};

// The panel's items in the order of `paths`, after bringing the timers in
// line with the settings: a path found recording without a timer is timed
// from `now`, the timer of a path that no longer records and is not paused
// goes. The caller holds the mutex.
[[nodiscard]] std::vector<recorderItem> recorderItems(std::map<std::string, recSession>& sessions,
                                                      const std::vector<streamPath>& paths, recTimePoint now);

// The body of a recorder action: {"name", "action"}; other keys are
// ignored, a value of the wrong type is refused with the JSON reader's
// message.
struct recorderRequest {
  std::string name;
  std::string action;
};
[[nodiscard]] common::Result<recorderRequest> decodeRecorderRequest(std::string_view body);

// The body of a path's record switch: {"name", "enabled"}.
struct recordSwitchRequest {
  std::string name;
  bool enabled = false;
};
[[nodiscard]] common::Result<recordSwitchRequest> decodeRecordSwitchRequest(std::string_view body);

}  // namespace velm::dashboard
