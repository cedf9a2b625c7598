// Small pictures of recordings and the recorded spans of a path.
//
// A picture is one second of the recording cut into an MP4 in memory and
// handed to ffmpeg, which decodes its first frame into a JPEG 144 lines
// high. Pictures stay in one process-wide cache (`thumbs`) of at most 600,
// first in first out; at most three are made at once in the whole program.
//
//   if (auto jpeg = thumbs.get(thumbKey("cam1", t))) ...
//   auto made = co_await makeThumb(stop, ffmpeg, pc, "cam1", t);
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "common/sync.hpp"

namespace velm::conf {
struct Path;
}  // namespace velm::conf

namespace velm::dashboard {

// The most pictures the cache keeps, and made at the same time.
inline constexpr size_t kMaxThumbs = 600;
inline constexpr size_t kThumbMakers = 3;
// The height of a picture, and ffmpeg's time limit for one.
inline constexpr int kThumbHeight = 144;
inline constexpr std::chrono::seconds kThumbTimeLimit{10};

// The process-wide cache of pictures, and the slots of their makers.
class thumbCache {
 public:
  // The picture under `key`, if there is one; reading does not renew it.
  [[nodiscard]] std::optional<std::string> get(const std::string& key);
  // Nothing when the key is there already; else stores it and drops the
  // earliest entries while there are more than kMaxThumbs.
  void put(const std::string& key, std::string jpeg);
  // Drops the pictures of a path (its recordings were replaced).
  void forget(std::string_view path);
  // Drops every picture (recordings were deleted).
  void clear();
  [[nodiscard]] size_t size();

  // A maker's slot: taken by a send, given back by a receive.
  common::Channel<bool>& slots() { return slots_; }

 private:
  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> items_;
  std::deque<std::string> order_;
  common::Channel<bool> slots_{kThumbMakers};
};

extern thumbCache thumbs;

// "path|seconds since 1970 UTC": requests in the same second share one.
[[nodiscard]] std::string thumbKey(std::string_view path, std::chrono::system_clock::time_point t);

// The JPEG of the recording of `path` at `t`: the cut's error as it is
// (no segments found, a missing file), else "unable to read a frame".
// ffmpeg is killed once `stop` is set or after kThumbTimeLimit.
common::Task<common::Result<std::string>> makeThumb(std::shared_ptr<common::Signal> stop, std::string ffmpeg,
                                                    conf::Path pc, std::string path,
                                                    std::chrono::system_clock::time_point t);

}  // namespace velm::dashboard
