// Re-compression of finished recordings: the encoder table, ffmpeg's
// arguments, the memory of files that could not be shrunk, and the loop.
#include "internal/dashboard/recompress.hpp"

#include <cmath>
#include <filesystem>
#include <optional>

#include "common/blocking.hpp"
#include "common/format.hpp"
#include "internal/conf/conf.hpp"
#include "internal/conf/unicode.hpp"
#include "internal/dashboard/clips.hpp"
#include "internal/dashboard/dashboard.hpp"
#include "internal/dashboard/paths.hpp"
#include "internal/dashboard/rec_helpers.hpp"
#include "internal/dashboard/tail_buffer.hpp"
#include "internal/dashboard/thumbs.hpp"
#include "internal/ndi/worker/find_ffmpeg.hpp"
#include "internal/playback/clip.hpp"
#include "internal/recordstore/segment.hpp"
#include "platform/child_output.hpp"
#include "platform/file_copy.hpp"

namespace velm::dashboard {

namespace {

// The most of a failed run's output that its error keeps (the end of it).
constexpr size_t kMaxRunOutput = 16 * 1024;

std::string roundedText(std::chrono::nanoseconds d) {
  return durationText(std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(500)));
}

}  // namespace

// The keys are the codec names that SegmentInfo reports, and the lists are in order of trial:
// recompressFile takes the first encoder whose result passes, with the software ones ("lib...")
// last. A codec without a key is not re-compressed.
const std::map<std::string, std::vector<std::string>, std::less<>>& recompressEncoders() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
      {"H264", {"h264_amf", "h264_nvenc", "h264_qsv", "h264_mf", "libx264", "libopenh264"}},
      {"H265", {"hevc_amf", "hevc_nvenc", "hevc_qsv", "hevc_mf", "libx265"}},
  };
  return table;
}

// Builds the command line for one attempt. A target of 2.5 Mbit/s gives k = 2500, hence "-b:v
// 2500k", "-maxrate 3250k" and "-bufsize 5000k". The "?" in "0:a?" lets a recording without sound
// through, and sound is copied, not encoded again. A key frame is forced every two seconds, and as
// fragments start at key frames this also bounds their length. The output is fragmented MP4
// because it takes the place of an fMP4 recording.
std::vector<std::string> recompressArgs(const std::string& in, const std::string& out, const std::string& encoder,
                                        double mbps) {
  const auto k = static_cast<int64_t>(mbps * 1000);  // kbit/s, the fraction cut
  const bool software = encoder.starts_with("lib");
  return {"-hide_banner",
          "-loglevel",
          "error",
          "-y",
          "-i",
          in,
          "-map",
          "0:v:0",
          "-map",
          "0:a?",
          "-pix_fmt",
          software ? "yuv420p" : "nv12",
          "-c:v",
          encoder,
          "-b:v",
          std::to_string(k) + "k",
          "-maxrate",
          std::to_string(k * 13 / 10) + "k",
          "-bufsize",
          std::to_string(2 * k) + "k",
          "-force_key_frames",
          "expr:gte(t,n_forced*2)",
          "-c:a",
          "copy",
          "-movflags",
          "+frag_keyframe+empty_moov+default_base_moof",
          "-f",
          "mp4",
          out};
}

// Average rate of the whole file in Mbit/s, sound included: 450,000,000 bytes over 600 seconds
// give 6.0. The result is 0 for a recording that is too short or whose codec has no encoder, and
// the length test comes before the division.
double recompressRate(int64_t size, const playback::SegmentDetails& info) {
  if (info.duration < kRecompressMinLength) return 0;
  if (!recompressEncoders().contains(info.videoCodec)) return 0;
  const double seconds = std::chrono::duration<double>(info.duration).count();
  return 8.0 * static_cast<double>(size) / seconds / 1e6;
}

// True only while the file is unchanged and its waiting time still runs. A stale entry is erased
// on the way, so a file that was rewritten becomes a candidate at once. The lock is needed because
// callers run on threads off the pool.
bool recompressState::gaveUp(const std::string& file, const platform::FileStamp& stamp, common::SteadyTime now) {
  std::lock_guard lock(mutex_);
  const auto it = gaveUp_.find(file);
  if (it == gaveUp_.end()) return false;
  if (it->second.stamp == stamp && now - it->second.when < kRecompressRetry) return true;
  gaveUp_.erase(it);
  return false;
}

// A file given up again gets a fresh stamp and a fresh waiting time. The sweep here keeps the map
// from growing with files nobody asks about any more.
void recompressState::giveUp(const std::string& file, const platform::FileStamp& stamp, common::SteadyTime now) {
  std::lock_guard lock(mutex_);
  // Entries of files that went (the cleanup) go once their day is over.
  std::erase_if(gaveUp_, [&](const auto& e) { return now - e.second.when >= kRecompressRetry; });
  gaveUp_[file] = entry{stamp, now};
}

void recompressState::forget(const std::string& file) {
  std::lock_guard lock(mutex_);
  gaveUp_.erase(file);
}

// ---- the dashboard's side ----

common::Task<void> Dashboard::runRecompress() {
  co_await everyPeriod(recCopyClock(), kRecompressPeriod, [this] { return recompressOnce(); });
}

// One pass handles at most one file: the first match in the order of the configured paths.
// Settings come from a single snapshot held for the whole pass, so the limit used to choose a file
// is also the target it is encoded to.
common::Task<void> Dashboard::recompressOnce() {
  const auto c = Parent->APIConfigSnapshot();
  if (!c || !c->RecordCompress) co_return;
  auto ffmpeg = ndi::worker::FindFFmpeg(c->NDIFFmpegPath);
  if (!ffmpeg) co_return;

  struct pick {
    std::string path;
    std::string file;
    int64_t size = 0;
    std::chrono::nanoseconds length{0};
    double rate = 0;
    std::string codec;
  };
  // The walk reads the disk: off the pool.
  auto chosen = co_await common::OffPool([&]() -> std::optional<pick> {
    const auto now = wall().WallNow();
    for (const auto& sp : configuredPaths(*c)) {
      const auto it = c->Paths.find(sp.Name);
      if (it == c->Paths.end()) continue;
      const auto& pc = it->second;
      // The result is written as fragmented MP4 under the same file name, so recordings in another
      // format are passed over.
      if (pc.RecordFormat != "fmp4") continue;
      auto segs = recordstore::FindSegments(pc, sp.Name, std::nullopt, std::nullopt);
      if (!segs) continue;
      for (size_t i = 0; i < segs->size(); ++i) {
        // Relies on the segments being listed oldest first, so that the last one is the file still
        // growing.
        if (i + 1 == segs->size() && pc.Record) continue;  // being written
        const std::string& file = (*segs)[i].Fpath;
        auto stamp = platform::Stamp(file);
        // The file's age is measured on the wall clock, like its modification time; the waiting
        // time of given-up files uses the other clock. These cheap tests come before SegmentInfo
        // has to open the file.
        if (!stamp || now - stamp->Modified < kRecFinishedAge) continue;
        // One that could not be shrunk waits until it changes, or a day.
        if (recompress_.gaveUp(file, *stamp, recCopyClock().Now())) continue;
        auto info = playback::SegmentInfo(file);
        if (!info) continue;
        const double rate = recompressRate(stamp->Size, *info);
        if (!recompressOver(rate, c->RecordCompressMbps)) continue;
        return pick{sp.Name, file, stamp->Size, info->duration, rate, info->videoCodec};
      }
    }
    return std::nullopt;
  });
  if (!chosen) co_return;
  co_await recompressFile(*ffmpeg, chosen->path, chosen->file, chosen->size, chosen->length, c->RecordCompressMbps,
                          chosen->rate, chosen->codec);
}

// Tries the codec's encoders in turn, writing to a working file beside the recording, and renames
// it over the recording once its length checks out. Until that rename the original is untouched.
// Texts are taken by value so that they live in the coroutine's frame across its suspensions.
common::Task<void> Dashboard::recompressFile(std::string ffmpeg, std::string path, std::string file, int64_t size,
                                             std::chrono::nanoseconds length, double target, double measured,
                                             std::string codec) {
  const auto started = common::SteadyClock().Now();
  const std::string work = file + std::string(kCompressingSuffix);
  // The working file goes whatever the outcome.
  auto removeWork = [&]() { return common::OffPool([&] { (void)platform::Remove(work); }); };
  // The stamp is read at the moment of giving up, since gaveUp compares it with the one the next
  // pass reads. A file that has vanished leaves no entry.
  auto giveUp = [&]() {
    return common::OffPool([&] {
      if (auto stamp = platform::Stamp(file)) recompress_.giveUp(file, *stamp, recCopyClock().Now());
    });
  };

  std::string lastError;
  bool taken = false;
  const auto encoders = recompressEncoders().find(codec);
  if (encoders == recompressEncoders().end()) co_return;
  for (const auto& encoder : encoders->second) {
    platform::ChildOutput::Options o;
    o.Argv = {ffmpeg};
    for (auto& a : recompressArgs(file, work, encoder, target)) o.Argv.push_back(std::move(a));
    o.Env = childEnv();
    o.MergeStderr = true;
    o.AboveNormal = true;
    o.Stop = closing_;
    o.TimeLimit = kRecompressTimeLimit;
    auto child = platform::ChildOutput::Start(co_await common::asio::this_coro::executor, std::move(o));
    // An encoder that cannot be started only moves on to the next one, unless the dashboard is
    // closing.
    if (!child) {
      lastError = common::Sprintf("%s: %s", encoder, child.error().Message());
      if (closing_->IsSet()) break;
      continue;
    }
    tailBuffer output(kMaxRunOutput);
    // The output is read to its end before waiting for the exit, otherwise a full pipe could block
    // the child forever. Only the tail is kept for the error message.
    while (auto line = co_await (*child)->ReadLine()) {
      output.Write(*line);
      output.Write("\n");
    }
    const int code = co_await (*child)->Wait();
    child->reset();
    // A stop during shutdown says nothing about the recording, so it is not given up and stays a
    // candidate for a later pass.
    if (closing_->IsSet()) {
      co_await removeWork();
      co_return;
    }
    if (code != 0) {
      lastError = common::Sprintf("%s: %s %s", encoder, exitText(code), conf::unicode::TrimSpace(output.String()));
      continue;
    }
    // Exit code 0 is not enough: the result must also be readable and about as long as the
    // original, in either direction. An unreadable file counts as length 0 in the message, and the
    // test of got keeps it from passing when the original is itself very short.
    auto got = co_await common::OffPool([&] { return playback::SegmentInfo(work); });
    const auto found = got ? got->duration : std::chrono::nanoseconds(0);
    const auto diff = found > length ? found - length : length - found;
    if (got && diff <= kRecompressLengthSlack) {
      taken = true;
      break;
    }
    lastError = common::Sprintf("%s: the compressed file is not complete (%s instead of %s)", encoder,
                                durationText(found), durationText(length));
  }
  if (!taken) {
    if (closing_->IsSet()) {
      co_await removeWork();
      co_return;
    }
    Log(logger::Level::Warn, "unable to compress the recording %s: %s", file, lastError);
    co_await giveUp();
    co_await removeWork();
    co_return;
  }

  // Read before the rename, because the new size is needed for the closing message.
  auto newStamp = co_await common::OffPool([&] { return platform::Stamp(work); });
  if (!newStamp) {
    co_await removeWork();
    co_return;
  }
  // The recording keeps its modification time: it tells where the file's
  // recording ended, and that it is finished.
  auto replaced = co_await common::OffPool([&] {
    if (auto was = platform::Stamp(file)) (void)platform::SetModified(work, was->Modified);
    return platform::Rename(work, file);
  });
  // Unlike a failed encoding, this does not give the file up, so the next pass may choose it
  // again.
  if (!replaced) {
    Log(logger::Level::Debug, "unable to replace the recording %s, it will be done later: %s", file,
        replaced.error().Message());
    co_await removeWork();
    co_return;
  }
  thumbs.forget(path);
  // A result still above the limit would be taken again every pass: it
  // stays as it is until it changes, or a day.
  recompress_.forget(file);
  // The old entry is dropped first, then the replaced file is measured the same way as when it was
  // chosen. The new stamp has the old modification time but the new size, and that is what a later
  // pass will compare.
  co_await common::OffPool([&] {
    auto info = playback::SegmentInfo(file);
    auto stamp = platform::Stamp(file);
    if (info && stamp && recompressOver(recompressRate(stamp->Size, *info), target)) {
      recompress_.giveUp(file, *stamp, recCopyClock().Now());
    }
  });
  const std::string msg = common::Sprintf("recording of \"%s\" compressed: %s at %.1f Mbit/s became %s (%s, in %s)",
                                          path, humanBytes(size), measured, humanBytes(newStamp->Size),
                                          roundedText(length), roundedText(common::SteadyClock().Now() - started));
  Log(logger::Level::Info, "%s", msg);
  events_.Add(logger::Level::Info, msg);
}

}  // namespace velm::dashboard
