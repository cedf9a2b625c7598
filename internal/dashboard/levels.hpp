// Level meters: one ffmpeg child per live path with sound reads the path
// from this computer's own RTSP server and prints the peak and RMS level of
// every channel each 100 ms; the dashboard keeps the latest frame of each
// path, warns when a path has been silent for 30 s, and answers GET
// /api/levels. The loop, the meters' tasks and the handler are members of
// `Dashboard` (levels.cpp); the line parser, the store and the silence rule
// are plain functions here.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/sync.hpp"
#include "internal/defs/json.hpp"

namespace velm::dashboard {

// The level that stands for "no signal", and for channels a frame did not
// report.
inline constexpr double kNoSignal = -120;
// The loudest channel at or below this is silence.
inline constexpr double kSilenceLevel = -60;
// How long a silence lasts before it is an event.
inline constexpr std::chrono::seconds kSilenceAlert{30};

// The latest levels of one metered path.
struct pathLevel {
  std::vector<double> Peak;  // dBFS per channel, channel 1 first
  std::vector<double> RMS;   // as long as Peak
  common::SteadyTime updated{};
  std::optional<common::SteadyTime> silentSince;  // none while there is sound
  bool alerted = false;                           // the silence warning is out

  // {"peak","rms","silentFor"}: silentFor in seconds since silentSince at
  // `now`, 0 while there is sound.
  [[nodiscard]] defs::JSON MarshalJSON(common::SteadyTime now) const;
};

// One running meter: `cancel` stops its task and kills its ffmpeg; `done` is
// set once its task has ended.
struct meter {
  std::shared_ptr<common::Signal> cancel = std::make_shared<common::Signal>();
  std::shared_ptr<common::Signal> done = std::make_shared<common::Signal>();
  // Kills the meter's ffmpeg once it runs (set by its task under the
  // levels' mutex): its output is read without watching `cancel`.
  std::shared_ptr<std::function<void()>> kill = std::make_shared<std::function<void()>>();

  // Sets `cancel` and kills the ffmpeg; under the levels' mutex.
  void Cancel() const {
    cancel->Set();
    if (*kill) (*kill)();
  }
};

// Shared by the loop, the meters and the handler, under `mutex`.
struct levelsState {
  std::mutex mutex;
  std::map<std::string, pathLevel, std::less<>> levels;
  std::map<std::string, meter, std::less<>> meters;
  // Meters cancelled but maybe not ended yet: the loop waits for them too
  // before the dashboard goes away.
  std::vector<std::shared_ptr<common::Signal>> stopping;
};

// One value line of ffmpeg's statistics output:
// "lavfi.astats.<channel>.<key>=<value>".
struct levelLine {
  int Channel = 0;   // 1 to 16
  std::string Key;   // "Peak_level", "RMS_level", ...
  double Value = 0;  // finite, at least kNoSignal
};

// Parses one line; none when it is no per-channel value line (other
// prefixes, the "Overall" figures, a channel out of 1 to 16, a value that is
// no number or NaN). Values below kNoSignal and values that are not finite
// ("-inf", "inf") read as kNoSignal.
[[nodiscard]] std::optional<levelLine> parseLevelLine(std::string_view line);

// The levels of one frame as they are read: both lists grow together up to
// the highest channel seen, with kNoSignal where nothing was reported.
struct levelBatch {
  std::vector<double> Peak;
  std::vector<double> RMS;
  void Add(const levelLine& l);
};

// Stores a frame as the path's latest (creating its record), under the
// state's mutex, and updates the start of its silence; a batch without
// peaks stores nothing. The batch is left empty.
void storeLevels(levelsState& st, const std::string& path, levelBatch& batch, common::SteadyTime now);

// What a silence check found.
enum class silenceChange { none, silent, sound };

// The silence rule of one path at `now`: silent for kSilenceAlert and not
// yet alerted gives `silent` (and marks it alerted); sound again after an
// alert gives `sound` (and clears the mark).
[[nodiscard]] silenceChange checkSilenceOf(pathLevel& l, common::SteadyTime now);

// Whether a track of this codec gets a meter.
[[nodiscard]] bool meteredCodec(std::string_view codec);

// ffmpeg's arguments for a meter of `url`, after the program.
[[nodiscard]] std::vector<std::string> meterArgs(const std::string& url);

}  // namespace velm::dashboard
