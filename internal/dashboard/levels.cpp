// Level meters: the parser of ffmpeg's statistics lines, the store, the
// silence rule, the 2-second loop that starts and stops the meters, one
// meter's task, and GET /api/levels.
#include "internal/dashboard/levels.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "common/format.hpp"
#include "common/runtime.hpp"
#include "internal/conf/conf.hpp"
#include "internal/dashboard/dashboard.hpp"
#include "internal/dashboard/player.hpp"
#include "internal/ndi/worker/find_ffmpeg.hpp"
#include "platform/child_output.hpp"
#include "platform/environment.hpp"

namespace velm::dashboard {

namespace {

using namespace std::chrono_literals;

constexpr auto kLevelsInterval = 2s;
// A path whose meter stored nothing for longer is left out of the answer.
constexpr auto kLevelsFresh = 2s;
// The pause of a meter whose ffmpeg ended before it is started again.
constexpr auto kMeterRetry = 3s;

constexpr std::array kMeteredCodecs = {std::string_view("LPCM"),          std::string_view("Opus"),
                                       std::string_view("AC-3"),          std::string_view("G711"),
                                       std::string_view("G722"),          std::string_view("MPEG-4 Audio"),
                                       std::string_view("MPEG-1/2 Audio")};

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// Hands a meter the way to kill its ffmpeg (none once it has ended); kills
// at once when the meter was cancelled meanwhile.
void setMeterKill(levelsState& st, const meter& m, std::function<void()> kill) {
  std::lock_guard lock(st.mutex);
  *m.kill = std::move(kill);
  if (*m.kill && m.cancel->IsSet()) (*m.kill)();
}

}  // namespace

defs::JSON pathLevel::MarshalJSON(common::SteadyTime now) const {
  defs::JSON j = defs::JSON::object();
  j["peak"] = Peak;
  j["rms"] = RMS;
  j["silentFor"] = silentSince ? seconds(now - *silentSince) : 0.0;
  return j;
}

std::optional<levelLine> parseLevelLine(std::string_view line) {
  constexpr std::string_view prefix = "lavfi.astats.";
  line = trimSpace(line);
  if (!line.starts_with(prefix)) return std::nullopt;
  line.remove_prefix(prefix.size());
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string_view name = line.substr(0, eq);
  std::string_view text = line.substr(eq + 1);
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view channel = name.substr(0, dot);

  levelLine out;
  if (channel.empty()) return std::nullopt;
  const auto [cend, cerr] = std::from_chars(channel.data(), channel.data() + channel.size(), out.Channel);
  if (cerr != std::errc() || cend != channel.data() + channel.size() || out.Channel < 1 || out.Channel > 16) {
    return std::nullopt;
  }
  out.Key = std::string(name.substr(dot + 1));

  // from_chars takes "inf", "-inf" and "nan" but no leading "+".
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double v = 0;
  const auto [vend, verr] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (vend != text.data() + text.size()) return std::nullopt;
  if (verr == std::errc::result_out_of_range) {
    // Too large for a double ("1e999"): not finite, like "inf".
    v = kNoSignal;
  } else if (verr != std::errc() || std::isnan(v)) {
    return std::nullopt;
  }
  // Every value that is not finite reads as no signal: a level of +inf
  // would make the answer of /api/levels impossible to encode.
  if (!std::isfinite(v) || v < kNoSignal) v = kNoSignal;
  out.Value = v;
  return out;
}

void levelBatch::Add(const levelLine& l) {
  const auto n = static_cast<size_t>(l.Channel);
  if (Peak.size() < n) Peak.resize(n, kNoSignal);
  if (RMS.size() < n) RMS.resize(n, kNoSignal);
  if (l.Key == "RMS_level") {
    RMS[n - 1] = l.Value;
  } else if (l.Key == "Peak_level") {
    Peak[n - 1] = l.Value;
  }
}

void storeLevels(levelsState& st, const std::string& path, levelBatch& batch, common::SteadyTime now) {
  if (batch.Peak.empty()) return;
  double loudest = kNoSignal;
  for (double v : batch.RMS) loudest = std::max(loudest, v);
  {
    std::lock_guard lock(st.mutex);
    pathLevel& l = st.levels.try_emplace(path).first->second;
    l.Peak = std::move(batch.Peak);
    l.RMS = std::move(batch.RMS);
    l.updated = now;
    if (loudest > kSilenceLevel) {
      l.silentSince.reset();
    } else if (!l.silentSince) {
      l.silentSince = now;
    }
  }
  batch.Peak = {};
  batch.RMS = {};
}

silenceChange checkSilenceOf(pathLevel& l, common::SteadyTime now) {
  const bool silent = l.silentSince && now - *l.silentSince >= kSilenceAlert;
  if (silent && !l.alerted) {
    l.alerted = true;
    return silenceChange::silent;
  }
  if (!l.silentSince && l.alerted) {
    l.alerted = false;
    return silenceChange::sound;
  }
  return silenceChange::none;
}

bool meteredCodec(std::string_view codec) {
  return std::find(kMeteredCodecs.begin(), kMeteredCodecs.end(), codec) != kMeteredCodecs.end();
}

std::vector<std::string> meterArgs(const std::string& url) {
  // RTSP over TCP, audio only (video is not even set up), the first audio
  // track at 48 kHz in frames of 4800 samples (100 ms), each channel's peak
  // and RMS level measured afresh for every frame and printed on standard
  // output; nothing is encoded. The user agent keeps the meters out of the
  // viewer counts.
  return {"-hide_banner",
          "-loglevel",
          "error",
          "-nostats",
          "-rtsp_transport",
          "tcp",
          "-allowed_media_types",
          "audio",
          "-user_agent",
          "VELM Live-meter",
          "-i",
          url,
          "-map",
          "0:a:0",
          "-vn",
          "-af",
          "aresample=48000,asetnsamples=n=4800:p=0,astats=metadata=1:reset=1:measure_overall=none:measure_perchannel="
          "Peak_level+RMS_level,ametadata=mode=print:file=-:direct=1",
          "-f",
          "null",
          "-"};
}

void Dashboard::routesLevels(protocols::httpp::RouterGroup& g) {
  route(g, "GET", "/levels", &Dashboard::onLevels);
  route(g, "POST", "/openplayer", &Dashboard::onOpenPlayer);
}

common::Task<void> Dashboard::runLevels() {
  using namespace boost::asio::experimental::awaitable_operators;
  common::Timer ticker(co_await common::asio::this_coro::executor, loopClock());
  common::SteadyTime next = loopClock().Now();
  while (!closing_->IsSet()) {
    co_await updateMeters();
    next = common::NextTick(next, kLevelsInterval, loopClock().Now());
    ticker.ResetAt(next);
    const auto which = co_await (ticker.Wait() || closing_->Wait());
    if (which.index() != 0) break;
  }
  // Every meter stops; their ends are awaited without the lock, which they
  // take to store their last frame.
  std::vector<std::shared_ptr<common::Signal>> done;
  {
    std::lock_guard lock(levels_.mutex);
    for (auto& [name, m] : levels_.meters) {
      m.Cancel();
      done.push_back(m.done);
    }
    levels_.meters.clear();
    for (auto& d : levels_.stopping) done.push_back(std::move(d));
    levels_.stopping.clear();
  }
  for (const auto& d : done) co_await d->Wait();
}

common::Task<void> Dashboard::updateMeters() {
  if (PathManager == nullptr) co_return;
  const auto conf = Parent->APIConfigSnapshot();
  auto list = co_await pathsList();
  if (!list || !conf) co_return;
  std::set<std::string, std::less<>> wanted;
  for (const auto& p : list->Items) {
    if (!p.Online) continue;
    const bool sound = std::any_of(p.Tracks2.begin(), p.Tracks2.end(),
                                   [](const defs::APIPathTrack& t) { return meteredCodec(t.Codec); });
    if (sound) wanted.insert(p.Name);
  }
  // The lookup reads the disk: before the lock.
  const auto ffmpeg = ndi::worker::FindFFmpeg(conf->NDIFFmpegPath);
  const common::SteadyTime now = loopClock().Now();

  // The meters to start are started once the lock is released: a new
  // task may run at once up to its first wait, and it takes the lock.
  std::vector<std::pair<std::string, std::string>> start;  // path, source URL
  std::vector<meter> started;
  {
    std::lock_guard lock(levels_.mutex);
    planMeters(*conf, wanted, ffmpeg.has_value(), now, start);
    for (const auto& [name, url] : start) started.push_back(levels_.meters.at(name));
  }
  for (size_t i = 0; i < start.size(); ++i) {
    auto task = runMeter(started[i], *ffmpeg, start[i].first, start[i].second);
    common::asio::co_spawn(Runtime->MakeStrand(), std::move(task),
                           [done = started[i].done](std::exception_ptr) { done->Set(); });
  }
}

void Dashboard::planMeters(const conf::Conf& conf, const std::set<std::string, std::less<>>& wanted, bool ffmpeg,
                           common::SteadyTime now, std::vector<std::pair<std::string, std::string>>& start) {
  std::erase_if(levels_.stopping, [](const auto& done) { return done->IsSet(); });
  for (auto it = levels_.meters.begin(); it != levels_.meters.end();) {
    if (it->second.done->IsSet()) {
      it = levels_.meters.erase(it);  // started again below while still wanted
    } else if (!wanted.contains(it->first)) {
      it->second.Cancel();
      levels_.stopping.push_back(it->second.done);
      levels_.levels.erase(it->first);
      it = levels_.meters.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = levels_.levels.begin(); it != levels_.levels.end();) {
    if (!wanted.contains(it->first)) {
      it = levels_.levels.erase(it);
      continue;
    }
    checkSilence(conf, it->first, it->second, now);
    ++it;
  }
  if (!ffmpeg) return;  // running meters go on; no new ones
  for (const auto& name : wanted) {
    if (levels_.meters.contains(name)) continue;
    auto url = localURL(conf, "rtsp", name);
    if (!url) break;  // the RTSP server is off, or encrypted only
    levels_.meters.emplace(name, meter{});
    start.emplace_back(name, std::move(*url));
  }
}

common::Task<void> Dashboard::runMeter(meter m, std::string ffmpeg, std::string name, std::string url) {
  using namespace boost::asio::experimental::awaitable_operators;
  platform::ChildOutput::Options o;
  o.Argv = {std::move(ffmpeg)};
  for (auto& a : meterArgs(url)) o.Argv.push_back(std::move(a));
  for (const auto& [k, v] : platform::Environment()) o.Env.push_back(k + "=" + v);
  o.AboveNormal = true;
  auto child = platform::ChildOutput::Start(co_await common::asio::this_coro::executor, std::move(o));
  if (!child) co_return;  // the next pass tries again
  // Cancelling kills it from now on; a meter cancelled meanwhile ends.
  setMeterKill(levels_, m, (*child)->Killer());

  levelBatch batch;
  while (auto line = co_await (*child)->ReadLine()) {
    if (line->starts_with("frame:")) {
      storeLevels(levels_, name, batch, loopClock().Now());
      continue;
    }
    if (auto l = parseLevelLine(*line)) batch.Add(*l);
  }
  storeLevels(levels_, name, batch, loopClock().Now());

  // A failing meter is retried every 3 to 5 seconds.
  common::Timer pause(co_await common::asio::this_coro::executor, loopClock());
  pause.Reset(kMeterRetry);
  (void)co_await (pause.Wait() || m.cancel->Wait());
  (void)co_await (*child)->Wait();
  setMeterKill(levels_, m, nullptr);
}

void Dashboard::checkSilence(const conf::Conf& c, const std::string& name, pathLevel& l, common::SteadyTime now) {
  std::string display = name;
  if (const auto p = c.Paths.find(name); p != c.Paths.end() && !p->second.Label.empty()) display = p->second.Label;
  switch (checkSilenceOf(l, now)) {
    case silenceChange::silent:
      events_.Add(logger::Level::Warn, common::Sprintf("stream \"%s\" has no sound for %d seconds", display,
                                                       static_cast<int>(kSilenceAlert.count())));
      break;
    case silenceChange::sound:
      events_.Add(logger::Level::Info, common::Sprintf("stream \"%s\" has sound again", display));
      break;
    case silenceChange::none: break;
  }
}

common::Task<void> Dashboard::onLevels(Context& ctx) {
  defs::JSON levels = defs::JSON::object();
  {
    const common::SteadyTime now = loopClock().Now();
    std::lock_guard lock(levels_.mutex);
    for (const auto& [name, l] : levels_.levels) {
      if (now - l.updated <= kLevelsFresh) levels[name] = l.MarshalJSON(now);
    }
  }
  defs::JSON out = defs::JSON::object();
  out["levels"] = std::move(levels);
  co_await writeJSON(ctx, 200, out);
}

}  // namespace velm::dashboard
