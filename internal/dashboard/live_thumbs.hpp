// Live thumbnails: a small still picture of each live path for the pages
// that list paths (GET /api/live/thumb?path=<name>).
//
// ffmpeg reads the path from this computer's own RTSP server, decodes one
// frame and writes it 320 pixels wide as a JPEG. A picture (or a failure)
// is reused for kLiveThumbReuse; at most kLiveThumbSlots grabs run at once
// over all paths, and one path is never grabbed twice at the same time: a
// second request for the same path waits and serves what the first one
// grabbed.
//
// The entries of paths that are gone are dropped once their picture is old
// and no request uses them (`sweepLiveThumbs`), so names asked for once do
// not pile up.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/asio.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/sync.hpp"

namespace velm::dashboard {

inline constexpr size_t kLiveThumbSlots = 3;
// A picture is grabbed again only when older than this (strictly).
inline constexpr std::chrono::seconds kLiveThumbReuse{8};
// ffmpeg's time limit for one grab.
inline constexpr std::chrono::seconds kLiveThumbTimeLimit{8};
// More than this is not a 320-pixel JPEG.
inline constexpr size_t kLiveThumbMaxBytes = 4 << 20;

// One path's picture.
struct liveThumb {
  // Held by the request that serves the path, for the whole request.
  common::Channel<bool> lock{1};
  // Guarded by `lock`: when the last grab ended (none: never), and its
  // picture (empty: it failed).
  std::optional<common::SteadyTime> taken;
  std::string jpeg;
  // Guarded by the state's mutex: the requests holding or waiting for the
  // entry.
  int users = 0;
};

// Tokens handed out in the order they were asked for (a plain channel
// wakes every waiter and lets them race).
class fifoSlots {
 public:
  explicit fifoSlots(uint64_t count) : count_(count) {}
  // Waits for a token; false, holding none, when the calling task is
  // cancelled first.
  common::Task<bool> Acquire();
  // Gives a token back.
  void Release();
  // The waiters queued now.
  [[nodiscard]] size_t Waiting() { return waiters_.Size(); }

 private:
  void releaseLocked();  // under the waiter list's lock
  common::WaiterList waiters_;
  const uint64_t count_;
  // Under the waiter list's lock: tickets given out and tokens given back;
  // ticket t holds a token once t < released_ + count_.
  uint64_t issued_ = 0;
  uint64_t released_ = 0;
  // Tickets whose waiters left before their turn: given back at their turn.
  std::set<uint64_t> abandoned_;
};

struct liveThumbsState {
  std::mutex mu;  // guards `thumbs`, the entries' `users` and `swept`
  std::map<std::string, std::shared_ptr<liveThumb>, std::less<>> thumbs;
  // A grab holds one token while ffmpeg runs.
  fifoSlots slots{kLiveThumbSlots};
  std::optional<common::SteadyTime> swept;  // the last sweep
};

// Drops, under the state's mutex, the entries that no request uses, whose
// picture is older than kLiveThumbReuse (or was never taken) and whose name
// is not in `listed`. The number dropped.
size_t sweepLiveThumbs(liveThumbsState& s, common::SteadyTime now, const std::set<std::string, std::less<>>& listed);

// ffmpeg's arguments (after the program) for one picture of `url`.
[[nodiscard]] std::vector<std::string> liveThumbArgs(const std::string& url);

// Runs `ffmpeg` on `url` within kLiveThumbTimeLimit: the JPEG it wrote, or
// the start's error, "exit status %d", "killed" (time limit) or "no
// picture". Cancelling the calling task kills ffmpeg.
common::Task<common::Result<std::string>> grabLiveThumb(std::string ffmpeg, std::string url);

}  // namespace velm::dashboard
