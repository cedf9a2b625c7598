// The mosaic in the server: the operator's settings file, the wanted
// mosaic from the configuration and the live paths, the path "multiview",
// the encoder probe, the ffmpeg run and the loop that drives the controller.
#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "common/blocking.hpp"
#include "common/format.hpp"
#include "common/runtime.hpp"
#include "internal/conf/conf.hpp"
#include "internal/dashboard/dashboard.hpp"
#include "internal/dashboard/levels.hpp"
#include "internal/dashboard/mosaic.hpp"
#include "internal/dashboard/paths.hpp"
#include "internal/dashboard/player.hpp"
#include "internal/dashboard/tail_buffer.hpp"
#include "internal/defs/api_path.hpp"
#include "internal/defs/path.hpp"
#include "internal/ndi/worker/find_ffmpeg.hpp"
#include "platform/child_output.hpp"
#include "platform/environment.hpp"
#include "platform/file.hpp"
#include "platform/fonts.hpp"

namespace velm::dashboard {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// The largest "mosaic.json" that is read.
constexpr size_t kMaxMosaicFile = 64 * 1024;
// A probe run's limit, and the time each configuration call may take.
constexpr std::chrono::seconds kProbeLimit{15};
constexpr std::chrono::seconds kConfCallLimit{10};
// The watchdog of a run: the first frame count within 20 s, then one at
// least every 5 s; the picture counts as flowing after 5 s of counts.
constexpr std::chrono::seconds kFirstFrameLimit{20};
constexpr std::chrono::seconds kFrameLimit{5};
constexpr std::chrono::seconds kStableFor{5};
// What is kept of ffmpeg's standard error.
constexpr size_t kStderrTail = 2048;
// mosaicWant also cuts this name off the end of the output URL to get the base URL of the sources.
constexpr const char* kMultiview = "multiview";

// One "KEY=value" string for each variable of this process, handed both to the encoder probes and
// to the run itself.
std::vector<std::string> childEnvironment() {
  std::vector<std::string> env;
  for (const auto& [k, v] : platform::Environment()) env.push_back(k + "=" + v);
  return env;
}

// The frame count of a progress line "frame=N"; none for other lines and
// counts that do not parse.
std::optional<int64_t> progressFrame(std::string_view line) {
  if (!line.starts_with("frame=")) return std::nullopt;
  line.remove_prefix(6);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  // 18 digits at most, so the sum below cannot overflow: int64_t holds every 18-digit number, but
  // not every 19-digit one.
  if (line.empty() || line.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char ch : line) {
    // A sign, a space inside or a fraction voids the whole line: "frame= 120" gives 120, while
    // "frame=-1" and "frame=1 2" give none.
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + (ch - '0');
  }
  return n;
}

// Runs a configuration change for at most kConfCallLimit, or until the
// dashboard closes; a change that is cut short is withdrawn.
common::Task<common::Status> limited(common::Task<common::Status> call, common::Clock& clock,
                                     std::shared_ptr<common::Signal> closing) {
  common::Timer limit(co_await common::asio::this_coro::executor, clock);
  limit.Reset(kConfCallLimit);
  // The first of the three to finish decides, and the index follows the order of the operands: 0
  // the change itself, 1 the time limit, 2 the closing dashboard.
  auto which = co_await (std::move(call) || limit.Wait() || closing->Wait());
  if (which.index() == 0) co_return std::move(std::get<0>(which));
  if (which.index() == 1) co_return common::Fail("context deadline exceeded");
  co_return common::Fail("context canceled");
}

}  // namespace

// ---- the process runner ----

common::Task<common::Status> runFFmpegProgress(std::shared_ptr<common::Signal> cancel, std::string ffmpeg,
                                               std::vector<std::string> args, std::chrono::nanoseconds stable,
                                               std::function<void()> working, common::Clock& clock) {
  // Shared with the sink below, so the buffer lives as long as either this coroutine or the sink
  // still holds it.
  auto tail = std::make_shared<tailBuffer>(kStderrTail);
  platform::ChildOutput::Options o;
  o.Argv.push_back(std::move(ffmpeg));
  for (auto& a : args) o.Argv.push_back(std::move(a));
  o.Env = childEnvironment();
  o.AboveNormal = true;
  o.StderrSink = [tail](std::string_view data) { (void)tail->Write(data); };
  const auto ex = co_await common::asio::this_coro::executor;
  auto child = platform::ChildOutput::Start(ex, std::move(o));
  if (!child) co_return common::Fail(child.error());
  platform::ChildOutput& c = **child;

  common::Timer watchdog(ex, clock);
  watchdog.Reset(kFirstFrameLimit);
  // Below every valid count, so that "frame=0" already counts as the first rise.
  int64_t last = -1;
  // The time of the first rise. `working` is called on a later rise, not by a timer: with `stable`
  // at 5 s and the first count at 2 s, a rise at 6.9 s is too early and the next one from 7 s on
  // calls it.
  std::optional<common::SteadyTime> flowing;
  bool called = false;
  bool outputOpen = true;
  while (outputOpen) {
    auto which = co_await (c.ReadLine() || watchdog.Wait() || cancel->Wait());
    if (which.index() == 2) {
      // The program is waited for after the kill, so a run that reports its end has no process
      // left. The controller relies on this: it starts the next run, which publishes to the same
      // path, only after the old one has ended.
      c.Kill();
      (void)co_await c.Wait();
      co_return common::Ok();
    }
    if (which.index() == 1) {
      c.Kill();
      (void)co_await c.Wait();
      co_return common::Fail("no picture for 5 s");
    }
    auto& line = std::get<0>(which);
    // No line means that the program closed its output; its exit is handled after the loop.
    if (!line) {
      outputOpen = false;
      break;
    }
    const auto n = progressFrame(*line);
    // Other progress lines and a count that stands still go round without resetting the watchdog,
    // so an ffmpeg that keeps reporting the same frame is still killed.
    if (!n || *n <= last) continue;
    const common::SteadyTime now = clock.Now();
    if (!flowing) flowing = now;
    if (!called && now - *flowing >= stable) {
      called = true;
      if (working) working();
    }
    watchdog.Reset(kFrameLimit);
    last = *n;
  }

  // The output has ended: the program ends with it (or is ended).
  auto which = co_await (c.Wait() || watchdog.Wait() || cancel->Wait());
  // The watchdog was not reset when the output ended, so the program has only the rest of its last
  // limit to exit in.
  if (which.index() != 0) {
    c.Kill();
    (void)co_await c.Wait();
    if (which.index() == 2) co_return common::Ok();
    co_return common::Fail("no picture for 5 s");
  }
  const int code = std::get<0>(which);
  // Whatever it wrote last reaches the tail before it is read.
  common::Timer grace(ex);
  // A bounded wait, so that a standard error that stays open cannot hold up the end of the run.
  grace.Reset(std::chrono::seconds(1));
  (void)co_await (c.StderrEnded() || grace.Wait());
  // The empty fallback tells "wrote nothing" apart from a message; only then does the exit code
  // supply the text.
  const std::string said = lastLine(tail->String(), "");
  if (!said.empty()) co_return common::Fail(said);
  if (code != 0) {
    // Codes above 128 are read as death by a signal: 137 gives "signal: 9", while 1 gives "exit
    // status 1".
    co_return common::Fail(code > 128 ? common::Sprintf("signal: %d", code - 128)
                                      : common::Sprintf("exit status %d", code));
  }
  // Even exit code 0 is a failure here, since a mosaic has no end of its own. The controller then
  // counts it and starts again after its back-off.
  co_return common::Fail("ffmpeg ended");
}

// ---- settings ----

std::string Dashboard::mosaicFile() const {
  // Without a configuration file there is no place for the settings: loading and saving skip the
  // disk and the choice lives in memory only.
  if (ConfPath.empty()) return {};
  return (std::filesystem::path(ConfPath).parent_path() / "mosaic.json").string();
}

// Reads the file on the first call only; later calls return the copy in memory, so an edit of the
// file on disk goes unnoticed while the dashboard runs. `loaded` is set before the read, so a
// missing or unreadable file leaves the defaults and is not tried again.
mosaicSettings Dashboard::loadMosaicSettings() {
  std::lock_guard lock(mosaic_->mutex);
  if (!mosaic_->loaded) {
    mosaic_->loaded = true;
    mosaic_->settings = mosaicSettings{};
    if (const std::string file = mosaicFile(); !file.empty()) {
      if (auto text = platform::ReadFile(file, kMaxMosaicFile)) mosaic_->settings = decodeMosaicSettings(*text);
    }
  }
  // Saved settings come here without passing through decodeMosaicSettings, so the size is checked
  // on every call: a request without a size stores "", which becomes "1080p" here.
  if (!mosaicSizes().contains(mosaic_->settings.Size)) mosaic_->settings.Size = "1080p";
  return mosaic_->settings;
}

// Loads first so that `loaded` is set; otherwise a later first load would replace the new settings
// with the file's or the defaults. The disk comes before memory: when writing fails, the error is
// returned and the old settings stay in force. At the end the loop in runMosaic is woken, so the
// change does not wait for the next tick.
common::Status Dashboard::saveMosaicSettings(mosaicSettings s) {
  (void)loadMosaicSettings();
  if (const std::string file = mosaicFile(); !file.empty()) {
    // Written beside the target and then renamed over it, so a write that fails halfway leaves the
    // existing "mosaic.json" as it was.
    const std::string tmp = file + ".tmp";
    if (auto st = platform::WriteFileMode(tmp, s.FileText(), 0644); !st) return st;
    if (auto st = platform::Rename(tmp, file); !st) {
      // The error code overload does not throw, and its result is dropped: the caller gets the
      // rename's error, which is the one that matters.
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      return st;
    }
  }
  {
    std::lock_guard lock(mosaic_->mutex);
    mosaic_->settings = std::move(s);
  }
  (void)mosaicApply_.TrySend(true);
  return common::Ok();
}

// ---- the wanted mosaic ----

common::Task<std::pair<std::set<std::string>, std::set<std::string>>> Dashboard::mosaicOnline() {
  // First the names of the live paths, second those among them with a sound track. Without a path
  // manager or a list both stay empty, which shows every tile as offline instead of failing the
  // pass.
  std::pair<std::set<std::string>, std::set<std::string>> out;
  if (PathManager == nullptr) co_return out;
  auto list = co_await PathManager->APIPathsList();
  if (!list) co_return out;
  for (const auto& p : list->Items) {
    if (!p.Online || !p.Available) continue;
    out.first.insert(p.Name);
    if (std::any_of(p.Tracks2.begin(), p.Tracks2.end(),
                    [](const defs::APIPathTrack& t) { return meteredCodec(t.Codec); })) {
      out.second.insert(p.Name);
    }
  }
  co_return out;
}

// Paths of kind "audio" have no picture for a tile, but mosaicWant still accepts them as the
// source of the sound.
std::vector<streamPath> mosaicSources(const conf::Conf& c) {
  std::vector<streamPath> out;
  for (auto& p : configuredPaths(c)) {
    if (p.Kind != "audio") out.push_back(std::move(p));
  }
  return out;
}

// Three outcomes: an empty optional when the mosaic is off, an error when it is wanted but cannot
// be built, else the spec. The online flags and the sound path go into the spec and so into its
// key, which is how a source that comes or goes leads to a restart through the controller.
common::Result<std::optional<mosaicSpec>> Dashboard::mosaicWant(const conf::Conf& c,
                                                                const std::set<std::string>& online,
                                                                const std::set<std::string>& sound,
                                                                const mosaicSettings& s) {
  if (!s.On) return std::optional<mosaicSpec>();
  mosaicSpec spec;
  auto ffmpeg = ndi::worker::FindFFmpeg(c.NDIFFmpegPath);
  if (!ffmpeg) return common::Fail(ffmpeg.error());
  spec.FFmpeg = std::move(*ffmpeg);
  auto output = localURL(c, "rtsp", kMultiview);
  if (!output) return common::Fail(output.error());
  spec.Output = *output;
  // Removes the 9 characters of "multiview" and keeps the slash before them. This needs localURL
  // to end in exactly the path's name.
  spec.Input = output->substr(0, output->size() - std::string_view(kMultiview).size());
  const auto size = mosaicSizes().find(s.Size);
  const mosaicSize& m = size != mosaicSizes().end() ? size->second : mosaicSizes().at("1080p");
  spec.Width = m.Width;
  spec.Height = m.Height;
  spec.Kbps = m.Kbps;
  spec.Font = platform::BoldSansFontFile();

  const auto sources = mosaicSources(c);
  std::vector<std::string> chosen = s.Sources;
  // An empty choice means all sources, in the order of mosaicSources.
  if (chosen.empty()) {
    for (const auto& p : sources) chosen.push_back(p.Name);
  }
  for (const auto& name : chosen) {
    if (spec.Tiles.size() >= kMosaicMaxTiles) break;
    const auto it = std::find_if(sources.begin(), sources.end(), [&](const streamPath& p) { return p.Name == name; });
    // A chosen path that is gone from the configuration is skipped and takes up no tile: of 18
    // names with 3 unknown, 15 are shown.
    if (it == sources.end()) continue;
    spec.Tiles.push_back({it->Name, it->Label, online.contains(name)});
  }
  if (!s.Sound.empty()) {
    // Follows the setting alone, not whether the sound is live. The output so keeps its sound
    // track while the source is down, matching the track that ensureMultiviewPath declares under
    // the same condition.
    spec.Audio = true;
    // Searched among all configured paths, not `sources`, so that an audio-only path can supply
    // the sound.
    const auto all = configuredPaths(c);
    const bool configured = std::any_of(all.begin(), all.end(), [&](const streamPath& p) { return p.Name == s.Sound; });
    if (configured && online.contains(s.Sound) && sound.contains(s.Sound)) spec.Sound = s.Sound;
  }
  return std::optional<mosaicSpec>(std::move(spec));
}

// Adds, adjusts or removes the path that the picture is published to. `added` marks ownership: a
// "multiview" that was already configured is neither patched nor deleted, and falls through to the
// last return.
common::Task<common::Status> Dashboard::ensureMultiviewPath(std::shared_ptr<const conf::Conf> c, bool on, bool sound) {
  const bool exists = c->OptionalPaths && c->OptionalPaths->contains(kMultiview);
  nlohmann::json tracks = nlohmann::json::array({{{"codec", "H264"}}});
  if (sound) tracks.push_back({{"codec", "MPEG4Audio"}, {"sampleRate", 48000}, {"channelCount", 2}});
  const nlohmann::json values = {{"label", "Mosaic"},
                                 {"record", false},
                                 {"ndi", false},
                                 {"alwaysAvailable", true},
                                 {"alwaysAvailableTracks", tracks}};
  if (on && !exists) {
    auto entry = optionalPath(values);
    if (!entry) co_return common::Fail(entry.error());
    auto st = co_await limited(Parent->APIConfigPathsAdd(kMultiview, std::move(*entry), {}), mosaicClock(), closing_);
    if (!st) co_return st;
    mosaic_->added = true;
    co_return common::Ok();
  }
  if (on && exists && mosaic_->added) {
    const auto p = c->Paths.find(kMultiview);
    const size_t have = p != c->Paths.end() ? p->second.AlwaysAvailableTracks.size() : 0;
    // Comparing counts is enough, because the sound track is the only one that varies: switching
    // the sound on makes it 1 against 2 and patches the path. A path missing from `Paths` counts
    // as 0 and is patched too.
    if (have != tracks.size()) {
      auto entry = optionalPath(values);
      if (!entry) co_return common::Fail(entry.error());
      co_return co_await limited(Parent->APIConfigPathsPatch(kMultiview, std::move(*entry), {}), mosaicClock(),
                                 closing_);
    }
    co_return common::Ok();
  }
  if (!on && exists && mosaic_->added) {
    auto st = co_await limited(Parent->APIConfigPathsDelete(kMultiview, {}), mosaicClock(), closing_);
    if (!st) co_return st;
    // Cleared only after the delete went through, so a failed one is tried again on the next pass.
    mosaic_->added = false;
  }
  co_return common::Ok();
}

// ---- the encoder and one run ----

common::Task<common::Result<std::string>> Dashboard::mosaicEncoder(std::shared_ptr<common::Signal> cancel,
                                                                   std::string ffmpeg, int width, int height) {
  mosaicState& m = *mosaic_;
  // One probe at a time: a second caller waits and then takes its result.
  co_await m.probeWaiters.WaitUntil([&m] {
    // The test and the claim happen in the same call, so a waiter that gets through already owns
    // the probe.
    if (m.probing) return false;
    m.probing = true;
    return true;
  });
  // Gives the probe back on every way out, errors and exceptions included; a flag left set would
  // block every later caller.
  struct release {
    mosaicState& m;
    ~release() {
      m.probeWaiters.Update([this] { m.probing = false; });
    }
  } released{m};
  {
    std::lock_guard lock(m.encMutex);
    // Looked up only after the wait, so a caller that queued behind a successful probe finds its
    // result here.
    if (!m.encoder.empty()) co_return m.encoder;
  }
  std::vector<std::string> notes;
  for (const auto& encoder : mosaicEncoders()) {
    platform::ChildOutput::Options o;
    o.Argv = {ffmpeg};
    for (auto& a : mosaicProbeArgs(encoder, width, height)) o.Argv.push_back(std::move(a));
    o.Env = childEnvironment();
    // Errors arrive among the lines read below, where the last one becomes the reason for a failed
    // encoder.
    o.MergeStderr = true;
    o.AboveNormal = true;
    o.Stop = cancel;
    o.TimeLimit = kProbeLimit;
    auto child = platform::ChildOutput::Start(co_await common::asio::this_coro::executor, std::move(o));
    if (!child) {
      notes.push_back(encoder + ": " + std::string(child.error().Message()));
      continue;
    }
    std::string said;
    while (auto line = co_await (*child)->ReadLine()) {
      // Past 16 KiB the lines are still read but dropped; if reading stopped, the program could
      // block on a full pipe and not exit.
      if (said.size() < 16 * 1024) said += *line + "\n";
    }
    const int code = co_await (*child)->Wait();
    if (code == 0 && !(*child)->TimedOut() && !cancel->IsSet()) {
      std::lock_guard lock(m.encMutex);
      m.encoder = encoder;
      co_return encoder;
    }
    // Checked before a note is made, so a probe that was cut short is not reported as an encoder
    // that does not work.
    if (cancel->IsSet()) co_return common::Fail("context canceled");
    const std::string why =
        (*child)->TimedOut() ? std::string("signal: killed") : common::Sprintf("exit status %d", code);
    notes.push_back(encoder + ": " + lastLine(said, why));
  }
  std::string joined;
  // Gives "a: reason; b: reason", in the order in which the encoders were tried.
  for (size_t i = 0; i < notes.size(); ++i) joined += (i > 0 ? "; " : "") + notes[i];
  co_return common::Fail(common::Sprintf("no H.264 encoder works (%s)", joined));
}

common::Task<common::Status> Dashboard::runMosaicFFmpeg(std::shared_ptr<common::Signal> cancel, mosaicSpec spec,
                                                        mosaicCtl::workingFunc working) {
  // A failed probe returns here and leaves `encFailed` alone, since no encoder was cached that
  // could be dropped.
  auto encoder = co_await mosaicEncoder(cancel, spec.FFmpeg, spec.Width, spec.Height);
  if (!encoder) co_return common::Fail(encoder.error());
  spec.Encoder = *encoder;
  auto args = mosaicArgs(spec, *encoder);
  std::function<void()> flowing = [working = std::move(working), encoder = *encoder] {
    if (working) working(encoder);
  };
  auto st =
      co_await runFFmpegProgress(cancel, spec.FFmpeg, std::move(args), kStableFor, std::move(flowing), mosaicClock());
  {
    std::lock_guard lock(mosaic_->encMutex);
    // A run ended on request breaks the sequence: two failures, a cancelled run and one more
    // failure leave the count at 1. Reaching a working picture does not reset it, so a run that
    // fails after an hour counts as well.
    if (st || cancel->IsSet()) {
      mosaic_->encFailed = 0;
    } else if (++mosaic_->encFailed >= 3) {
      // Three failed runs in a row: the next one probes again.
      mosaic_->encoder.clear();
      mosaic_->encFailed = 0;
    }
  }
  co_return st;
}

// ---- the loop ----

common::Task<void> Dashboard::runMosaic() {
  // The hooks are set before the loop's first step, because the controller reads them without its
  // lock.
  mosaicCtl& ctl = mosaic_->ctl;
  ctl.run = [this](std::shared_ptr<common::Signal> cancel, mosaicSpec spec, mosaicCtl::workingFunc working) {
    return runMosaicFFmpeg(std::move(cancel), std::move(spec), std::move(working));
  };
  ctl.notify = [this](logger::Level level, const std::string& text) {
    Log(level, "%s", text);
    events_.Add(level, text);
  };
  ctl.executor = Runtime->MakeStrand();
  ctl.wall = &wall();

  common::Clock& clock = mosaicClock();
  common::Timer ticker(co_await common::asio::this_coro::executor, clock);
  bool immediate = false;
  std::string lastPosted;
  while (!closing_->IsSet()) {
    const auto c = Parent->APIConfigSnapshot();
    // The first call reads the file, so it is kept off the threads that serve the coroutines.
    const mosaicSettings s = co_await common::OffPool([this] { return loadMosaicSettings(); });
    const auto [online, sound] = co_await mosaicOnline();
    common::Status st = common::Ok();
    std::optional<mosaicSpec> want;
    if (!c) {
      st = common::Fail("no configuration");
    } else if (auto w = mosaicWant(*c, online, sound, s); !w) {
      st = common::Fail(w.error());
    } else {
      want = std::move(*w);
      // Done before the step below, so that the path exists by the time ffmpeg publishes to it.
      st = co_await ensureMultiviewPath(c, s.On, !s.Sound.empty());
    }
    const common::SteadyTime now = clock.Now();
    // With the mosaic off, a failed removal of the path takes the other branch: `want` is empty
    // there, so the controller still stops the run.
    if (!st && s.On) {
      const std::string text(st.error().Message());
      // The loop comes by about once a second; the same reason is posted once, until it changes or
      // a pass succeeds.
      if (text != lastPosted) {
        events_.Add(logger::Level::Warn, "Mosaic (multiview) can't start: " + text);
        lastPosted = text;
      }
      co_await ctl.step(now, std::nullopt, true);
      // Must follow the step, which sets the state to "off" and clears the error text.
      ctl.setError(text);
    } else {
      co_await ctl.step(now, std::move(want), immediate);
      lastPosted.clear();
    }

    ticker.Reset(std::chrono::seconds(1));
    auto which = co_await (ticker.Wait() || mosaicApply_.Receive() || closing_->Wait());
    // Only a saved setting makes the next pass immediate, which skips both the debounce and the
    // back-off; an ordinary tick respects them.
    immediate = which.index() == 1;
  }
  // Waits for the last run to end, since its callbacks still point at the controller and this
  // dashboard.
  co_await ctl.step(clock.Now(), std::nullopt, true);
}

}  // namespace velm::dashboard
