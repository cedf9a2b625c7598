// The mosaic: up to 16 stream paths side by side in one picture, a label on
// every tile and "OFFLINE" on the tiles whose source is down, made by one
// ffmpeg that reads each live source from this computer's RTSP server and
// publishes the picture back as the path "multiview".
//
// Here are the pure parts (the wanted mosaic, the tile geometry, the labels,
// the exact command line and the encoder probe's), the operator's settings
// with their file form, and the controller that starts, restarts and
// watches the ffmpeg run. The members of `Dashboard` that tie them to the
// server are in mosaic_run.cpp, the page's routes in outputs.cpp.
//
//   mosaicSpec s;  s.FFmpeg = "ffmpeg"; s.Input = "rtsp://127.0.0.1:8554/"; ...
//   auto args = mosaicArgs(s, "libx264");           // ffmpeg's arguments, without the program
//   mosaicCtl ctl;  ctl.run = ...; ctl.notify = ...; ctl.executor = strand;
//   co_await ctl.step(now, s, false);               // once a second, from one task
//   co_await ctl.step(now, std::nullopt, true);     // off: stops the run
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/asio.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/sync.hpp"
#include "internal/dashboard/paths.hpp"
#include "internal/defs/json.hpp"
#include "internal/logger/writer.hpp"

namespace velm::dashboard {

// The most tiles a mosaic shows.
inline constexpr size_t kMosaicMaxTiles = 16;
// Frames per second of every tile and of the output.
inline constexpr int kMosaicFPS = 30;

// One source of a mosaic, in display order.
struct mosaicTile {
  std::string Name;   // the path name
  std::string Label;  // the path's label; may be empty
  bool Online = false;

  // {"name", "label", "online"}
  [[nodiscard]] defs::JSON MarshalJSON() const;
};

// One wanted mosaic: everything that decides the command line.
struct mosaicSpec {
  std::string FFmpeg;  // the program
  std::string Input;   // the base URL of a source, ending in "/"
  std::string Output;  // the RTSP URL of the path "multiview"
  int Width = 0;
  int Height = 0;
  int Kbps = 0;
  std::vector<mosaicTile> Tiles;
  bool Audio = false;   // the output carries a sound track (real or silent)
  std::string Sound;    // the path whose sound goes out; empty: none live
  std::string Font;     // the labels' font file; empty: ffmpeg's default
  std::string Encoder;  // chosen for the current run; not part of the key

  // The identity of the spec: its JSON text of every field but Encoder, in
  // field order ({"ffmpeg", "input", "output", "width", "height", "kbps",
  // "tiles", "audio", "sound", "font"}). Two specs of the same key need the
  // same process.
  [[nodiscard]] std::string key() const;
};

// A tile's rectangle on the canvas, in pixels.
struct mosaicCell {
  int X = 0;
  int Y = 0;
  int W = 0;
  int H = 0;
  bool operator==(const mosaicCell&) const = default;
};

// The cells of `n` tiles (at most 16) on a width x height canvas: a grid of
// 1x1, 2x1, 2x2, 3x3 or 4x4 cells of 16:9 (or flatter, when the height
// limits them), even sizes, centred, filled row by row.
[[nodiscard]] std::vector<mosaicCell> mosaicLayout(size_t n, int width, int height);

// A label made safe for drawtext: ' becomes ’; \ : ; , [ ] % = " and the
// control characters become spaces; white space collapses; at most 40
// characters (code points).
[[nodiscard]] std::string mosaicText(std::string_view text);

// One drawtext filter of `text` (through mosaicText) in a half-transparent
// black box; with `font`, that font file.
[[nodiscard]] std::string mosaicDrawText(std::string_view font, std::string_view text, int size,
                                         std::string_view colour, std::string_view x, std::string_view y);

// A file path as a filter option's value: "\" becomes "/", then ' and :
// are escaped with a backslash (C:\Windows\Fonts\arial.ttf gives
// C\:/Windows/Fonts/arial.ttf).
[[nodiscard]] std::string filterPath(std::string_view path);

// The H.264 encoders in the order they are tried: the hardware ones of
// NVIDIA, Intel and AMD, then the two software ones.
[[nodiscard]] const std::vector<std::string>& mosaicEncoders();
// The options that follow "-c:v <encoder>"; none for an unknown encoder.
[[nodiscard]] const std::vector<std::string>& mosaicEncoderArgs(std::string_view encoder);
// "yuv420p" for a software encoder (its name begins with "lib"), else
// "nv12".
[[nodiscard]] std::string_view mosaicPixelFormat(std::string_view encoder);
// Whether an encoder runs on a graphics card: a name that is not empty and
// does not begin with "lib".
[[nodiscard]] bool mosaicHardware(std::string_view encoder);

// The arguments of ffmpeg (without the program) that make the mosaic of
// `spec` with `encoder` and push it to spec.Output.
[[nodiscard]] std::vector<std::string> mosaicArgs(const mosaicSpec& spec, std::string_view encoder);
// The arguments of the probe: five test frames of the canvas size encoded
// and thrown away.
[[nodiscard]] std::vector<std::string> mosaicProbeArgs(std::string_view encoder, int width, int height);

// The last line of a program's output that holds more than white space,
// trimmed; else `fallback` (the error's text).
[[nodiscard]] std::string lastLine(std::string_view output, std::string_view fallback);

// ---- the operator's choice ----

// A canvas size: its pixels and its video bitrate.
struct mosaicSize {
  int Width = 0;
  int Height = 0;
  int Kbps = 0;
};
// "1080p" (1920x1080, 6000 kbit/s) and "720p" (1280x720, 3500 kbit/s).
[[nodiscard]] const std::map<std::string, mosaicSize, std::less<>>& mosaicSizes();
// The keys of mosaicSizes, the larger first.
[[nodiscard]] const std::vector<std::string>& mosaicSizeNames();

// The settings of "mosaic.json".
struct mosaicSettings {
  bool On = false;
  std::vector<std::string> Sources;  // in display order; empty: all sources
  std::string Size = "1080p";
  std::string Sound;  // the path whose sound goes out; empty: none

  // {"on", "sources", "size", "sound"}; "sources" is a list, never null.
  [[nodiscard]] defs::JSON MarshalJSON() const;
  // The file's text, indented by two spaces.
  [[nodiscard]] std::string FileText() const;
};
// The settings that a file's text holds: the defaults when it does not
// decode as the record (silently, as a damaged file is taken); a size that
// is not a key of mosaicSizes becomes "1080p".
[[nodiscard]] mosaicSettings decodeMosaicSettings(std::string_view text);
// The body of a save: {"on", "sources", "size", "sound"}, each optional (a
// missing size is the empty text, a null list none); other keys are
// ignored; the decoder's message when it does not decode.
[[nodiscard]] common::Result<mosaicSettings> decodeMosaicRequest(std::string_view body);

// The configured paths (configuredPaths) that a mosaic can show: every kind
// but "audio", by name.
[[nodiscard]] std::vector<streamPath> mosaicSources(const conf::Conf& c);

// ---- the controller ----

// The controller's state as the page shows it.
struct mosaicStatus {
  std::string State;  // "off", "starting", "running", "restarting", "error"
  std::string Error;
  std::string Encoder;
  bool Hardware = false;
  std::optional<common::WallTime> Since;
  int Failures = 0;
  std::vector<mosaicTile> Tiles;

  // {"state", "error", "encoder", "hardware", "since", "failures", "tiles"}:
  // "error", "encoder" and "since" left out when empty.
  [[nodiscard]] defs::JSON MarshalJSON() const;
};

// Keeps one ffmpeg run going as the wanted spec says: starts it, restarts
// it when the wanted spec has changed for `debounce` (at once when
// `immediate`) or when it ended (after a back-off of backoffMin, doubling
// up to backoffMax; a run of more than a minute starts the sequence over),
// calls a run working once its picture has flowed, and tells the operator
// through `notify` when the mosaic starts, keeps failing (once, at the
// third failure in a row), works again or stops.
//
// `step` is called from one task at a time; `status` from anywhere. A run's
// `working` callback may come from any task. Before it is destroyed the
// owner stops the run with step(now, none, true).
class mosaicCtl {
 public:
  // The run: ends when `cancel` is set (without error) or when the process
  // fails (its error); calls `working` with the encoder it chose once the
  // picture has flowed.
  using workingFunc = std::function<void(const std::string& encoder)>;
  using runFunc = std::function<common::Task<common::Status>(std::shared_ptr<common::Signal> cancel, mosaicSpec spec,
                                                             workingFunc working)>;
  // Set before the first step and not changed afterwards.
  runFunc run;
  std::function<void(logger::Level, const std::string&)> notify;
  std::chrono::nanoseconds debounce = std::chrono::seconds(3);
  std::chrono::nanoseconds backoffMin = std::chrono::seconds(2);
  std::chrono::nanoseconds backoffMax = std::chrono::seconds(30);
  // Where the runs go; the wall clock of `since`.
  common::asio::any_io_executor executor;
  common::WallClock* wall = nullptr;

  mosaicCtl() = default;
  mosaicCtl(const mosaicCtl&) = delete;
  mosaicCtl& operator=(const mosaicCtl&) = delete;

  [[nodiscard]] mosaicStatus status();
  // One pass of the controller at `now` with the wanted spec (none: the
  // mosaic is off, which stops a run and resets the state).
  common::Task<void> step(common::SteadyTime now, std::optional<mosaicSpec> want, bool immediate);
  // Puts the controller in the error state with `text` (the wanted mosaic
  // cannot be built); called after step(now, none, true).
  void setError(const std::string& text);

  // Tests: blocks until the current run (if any) has ended by itself.
  void waitRunEndedBlocking();
  // Tests: the back-off in force.
  [[nodiscard]] std::chrono::nanoseconds backoffNow();

 private:
  struct runEnd {
    common::Signal ended;
    common::Status result;  // written before `ended` is set
  };
  // Expects `lock` held; starts a run of `spec`.
  void startLocked(common::SteadyTime now, mosaicSpec spec);
  // Expects `lock` held; ends the run and waits for it with the lock
  // released; holds it again on return.
  common::Task<void> stopLocked(std::unique_lock<std::mutex>& lock);
  void onWorking(const std::shared_ptr<runEnd>& run, const std::string& encoder);

  std::mutex mutex_;
  std::optional<mosaicSpec> cur_;
  std::string curKey_;
  std::shared_ptr<common::Signal> cancel_;
  std::shared_ptr<runEnd> done_;
  common::SteadyTime started_{};
  bool working_ = false;
  std::optional<common::WallTime> since_;
  std::string encoder_;
  std::string wantKey_;
  common::SteadyTime wantSince_{};
  common::SteadyTime retryAt_{};
  std::chrono::nanoseconds backoff_{0};
  int failures_ = 0;
  bool alerted_ = false;
  bool announced_ = false;
  std::string stateText_;
  std::string lastErr_;
};

// The mosaic of one dashboard.
struct mosaicState {
  // Guards `loaded` and `settings`.
  std::mutex mutex;
  bool loaded = false;
  mosaicSettings settings;
  // This run of the dashboard added the path "multiview" itself (the loop's
  // task only).
  bool added = false;
  mosaicCtl ctl;
  // The encoder cache: one probe at a time (`probing`, waited for through
  // `probeWaiters`), and the encoder that passed with the count of failed
  // runs in a row under `encMutex`, which is never held through a probe, so
  // that the page reads it at once.
  common::WaiterList probeWaiters;
  bool probing = false;
  std::mutex encMutex;
  std::string encoder;
  int encFailed = 0;
};

// Runs an ffmpeg whose "-progress pipe:1" output this reads: frame counts
// that rise keep it alive (at most 20 s to the first, then at most 5 s
// between them, else it is killed with "no picture for 5 s"); once counts
// have risen for `stable`, `working` is called (once). Ends without error
// when `cancel` is set (the program is killed); else, once the program has
// ended, with the last line of its standard error (the last 2048 bytes are
// kept), or its exit status, or "ffmpeg ended". The program runs in a
// process group of its own that dies with it and with this process.
common::Task<common::Status> runFFmpegProgress(std::shared_ptr<common::Signal> cancel, std::string ffmpeg,
                                               std::vector<std::string> args, std::chrono::nanoseconds stable,
                                               std::function<void()> working, common::Clock& clock);

}  // namespace velm::dashboard
