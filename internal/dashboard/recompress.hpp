// Re-compression of finished recordings: with "recordCompress" on, once a
// minute the dashboard takes the first finished fMP4 segment whose average
// bit rate is above 1.5 times "recordCompressMbps", re-encodes it with ffmpeg
// at that rate (same codec, sound copied) into "<file>.compressing", checks
// the result's length and renames it over the segment. One file per pass,
// one ffmpeg at a time, in a process group that ends with the dashboard.
//
// A file that no encoder can shrink is remembered by its path, size and
// modification time (`recompressState`): later passes take the next file,
// and it is tried again only once it changed, or a day later. The second
// copy asks the same memory, so such a file is copied as it is instead of
// waiting for ever.
//
//   double rate = recompressRate(size, info);          // 0: never a candidate
//   if (rate > kRecompressOver * target) ...            // a candidate
//   auto argv = recompressArgs(in, in + ".compressing", "libx264", 2.5);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "platform/file.hpp"

namespace velm::playback {
struct SegmentDetails;
}  // namespace velm::playback

namespace velm::dashboard {

// The wait between passes (the first comes one period after the start).
inline constexpr std::chrono::seconds kRecompressPeriod{60};
// A recorded file is finished once it has not been written for this long.
inline constexpr std::chrono::seconds kRecFinishedAge{120};
// The shortest segment worth it, the most a result's length may differ
// from the source's, one ffmpeg run's time limit.
inline constexpr std::chrono::seconds kRecompressMinLength{10};
inline constexpr std::chrono::seconds kRecompressLengthSlack{2};
inline constexpr std::chrono::hours kRecompressTimeLimit{3};
// How long a file that could not be shrunk is left alone while unchanged.
inline constexpr std::chrono::hours kRecompressRetry{24};
// A file is a candidate above this many times the target rate.
inline constexpr double kRecompressOver = 1.5;
// The suffix of the working file beside the recording.
inline constexpr std::string_view kCompressingSuffix = ".compressing";

// Codec name (as SegmentInfo gives it) to the ffmpeg encoders to try, in
// order.
[[nodiscard]] const std::map<std::string, std::vector<std::string>, std::less<>>& recompressEncoders();

// ffmpeg's arguments (without the program) to re-encode `in` into `out` with
// `encoder` at `mbps` Mbit/s: the first video track and any sound (copied),
// a key frame at least every 2 s, a fragmented MP4.
[[nodiscard]] std::vector<std::string> recompressArgs(const std::string& in, const std::string& out,
                                                      const std::string& encoder, double mbps);

// The average rate in Mbit/s of a segment of `size` bytes, when the
// re-compression could take it (at least 10 s long, a codec with encoders);
// else 0.
[[nodiscard]] double recompressRate(int64_t size, const playback::SegmentDetails& info);

// Whether a rate is above the limit of the target.
[[nodiscard]] inline bool recompressOver(double rate, double target) { return rate > kRecompressOver * target; }

// The files the re-compression gave up on, by path: their stamp then, and
// when (steady time).
class recompressState {
 public:
  // Whether the file is remembered with this very stamp, less than a day
  // ago. An entry whose file changed, or that is a day old, is dropped.
  [[nodiscard]] bool gaveUp(const std::string& file, const platform::FileStamp& stamp, common::SteadyTime now);
  // Remembers that the file could not be shrunk.
  void giveUp(const std::string& file, const platform::FileStamp& stamp, common::SteadyTime now);
  // Forgets the file (it was replaced).
  void forget(const std::string& file);

 private:
  struct entry {
    platform::FileStamp stamp;
    common::SteadyTime when{};
  };
  std::mutex mutex_;
  std::map<std::string, entry> gaveUp_;
};

}  // namespace velm::dashboard
