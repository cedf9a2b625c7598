// Live thumbnails: GET /api/live/thumb and its ffmpeg grab.
#include "internal/dashboard/live_thumbs.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <functional>

#include "common/format.hpp"
#include "common/url.hpp"
#include "internal/conf/conf.hpp"
#include "internal/conf/path_name.hpp"
#include "internal/dashboard/dashboard.hpp"
#include "internal/dashboard/player.hpp"
#include "internal/defs/path.hpp"
#include "internal/ndi/worker/find_ffmpeg.hpp"
#include "platform/child_output.hpp"
#include "platform/environment.hpp"

namespace velm::dashboard {

namespace httpp = protocols::httpp;

// The ticket fixes the place in line before any wait. With three tokens, tickets 0 to 2 pass at
// once and ticket 3 needs one release (3 < 1 + 3).
common::Task<bool> fifoSlots::Acquire() {
  uint64_t ticket = 0;
  waiters_.Update([&] { ticket = issued_++; });
  std::function<bool()> turn = [this, ticket] { return ticket < released_ + count_; };
  if (co_await waiters_.TryWaitUntil(std::move(turn))) co_return true;
  // Cancelled: a turn that came meanwhile is given back at once, a later
  // one when it comes.
  waiters_.Update([&] {
    if (ticket < released_ + count_) {
      releaseLocked();
    } else {
      abandoned_.insert(ticket);
    }
  });
  co_return false;
}

void fifoSlots::Release() {
  waiters_.Update([this] { releaseLocked(); });
}

void fifoSlots::releaseLocked() {
  // One release lets in exactly one ticket, released_ + count_ - 1. If its waiter has left, nobody
  // would give that token back, so the loop passes it on until it meets a ticket that is not
  // abandoned.
  released_ += 1;
  while (abandoned_.erase(released_ + count_ - 1) > 0) released_ += 1;
}

size_t sweepLiveThumbs(liveThumbsState& s, common::SteadyTime now, const std::set<std::string, std::less<>>& listed) {
  std::lock_guard lock(s.mu);
  return std::erase_if(s.thumbs, [&](const auto& kv) {
    const liveThumb& t = *kv.second;
    // `users` is tested first: at zero no request holds the entry's lock, so `taken` can be read
    // here under the state's mutex alone.
    return t.users == 0 && (!t.taken || now - *t.taken > kLiveThumbReuse) && !listed.contains(kv.first);
  });
}

// Options before -i apply to the input, so the transport and media type must stay ahead of the
// url. A height of -2 keeps the aspect ratio and rounds to an even number: 1920x1080 becomes
// 320x180. The final "-" sends the JPEG to standard output.
std::vector<std::string> liveThumbArgs(const std::string& url) {
  return {"-hide_banner",
          "-loglevel",
          "error",
          "-rtsp_transport",
          "tcp",
          "-user_agent",
          "VELM Live-meter",
          "-allowed_media_types",
          "video",
          "-i",
          url,
          "-frames:v",
          "1",
          "-vf",
          "scale=320:-2",
          "-q:v",
          "6",
          "-f",
          "mjpeg",
          "-"};
}

common::Task<common::Result<std::string>> grabLiveThumb(std::string ffmpeg, std::string url) {
  platform::ChildOutput::Options o;
  o.Argv = liveThumbArgs(url);
  o.Argv.insert(o.Argv.begin(), std::move(ffmpeg));
  for (const auto& [k, v] : platform::Environment()) o.Env.push_back(k + "=" + v);
  o.AboveNormal = true;
  o.TimeLimit = kLiveThumbTimeLimit;
  auto child = platform::ChildOutput::Start(co_await common::asio::this_coro::executor, std::move(o));
  if (!child) co_return common::Fail(child.error());
  // The output is drained before the exit is awaited, since a child blocked on a full pipe would
  // not exit. A read error is looked at only after Wait, so the child's end is awaited in that
  // case too.
  auto jpeg = co_await (*child)->ReadAll(kLiveThumbMaxBytes);
  const int code = co_await (*child)->Wait();
  if (!jpeg) co_return common::Fail((*child)->TimedOut() ? "killed" : "no picture");
  if (code != 0) co_return common::Fail(common::Sprintf("exit status %d", code));
  if (jpeg->empty()) co_return common::Fail("no picture");
  co_return std::move(*jpeg);
}

void Dashboard::routesLiveThumbs(httpp::RouterGroup& g) { route(g, "GET", "/live/thumb", &Dashboard::onLiveThumb); }

common::Task<void> Dashboard::onLiveThumb(Context& ctx) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto noBody = [&](int status) -> common::Task<void> {
    ctx.Writer.Header().Set("Content-Length", "0");
    ctx.Writer.WriteHeader(status);
    co_return;
  };

  std::string name;
  if (auto q = common::ParseQuery(ctx.Req.URL.RawQuery)) name = common::QueryValue(*q, "path").value_or("");
  const auto c = Parent->APIConfigSnapshot();
  if (!c || !conf::IsValidPathName(name) || name.starts_with("call/")) {
    co_await noBody(400);
    co_return;
  }

  // Entries of paths that are gone, now and then.
  const common::SteadyTime started = clock().Now();
  bool sweep = false;
  {
    std::lock_guard lock(liveThumbs_.mu);
    if (!liveThumbs_.swept || started - *liveThumbs_.swept > kLiveThumbReuse) {
      // Set before the listing, so that requests arriving meanwhile do not list as well. Only the
      // decision is made under the mutex: the listing suspends, and sweepLiveThumbs locks the same
      // mutex itself.
      liveThumbs_.swept = started;
      sweep = liveThumbs_.thumbs.size() > 0;
    }
  }
  if (sweep && PathManager != nullptr) {
    if (auto list = co_await PathManager->APIPathsList()) {
      std::set<std::string, std::less<>> listed;
      for (const auto& p : list->Items) listed.insert(p.Name);
      (void)sweepLiveThumbs(liveThumbs_, clock().Now(), listed);
    }
  }

  // The path's entry, held by this request until the answer is written (or
  // the request ends, which may destroy this frame at any wait).
  std::shared_ptr<liveThumb> entry;
  {
    std::lock_guard lock(liveThumbs_.mu);
    auto& slot = liveThumbs_.thumbs[name];
    if (!slot) slot = std::make_shared<liveThumb>();
    entry = slot;
    // Counted under the same lock as the lookup. A sweep in between could drop the entry, and a
    // later request would then make a second one and grab the same path in parallel.
    entry->users += 1;
  }
  struct release {
    liveThumbsState& s;
    std::shared_ptr<liveThumb> e;
    bool locked = false;
    bool slot = false;
    // Runs on a return and when the frame is destroyed, and undoes just what the flags say was
    // obtained. The count goes down last, so a sweep that sees zero knows the entry's lock is
    // free.
    ~release() {
      if (slot) s.slots.Release();
      if (locked) (void)e->lock.TryReceive();
      std::lock_guard lock(s.mu);
      e->users -= 1;
    }
  } held{liveThumbs_, entry};
  auto locked = co_await (entry->lock.Send(true) || httpp::ClientGone(ctx.Req));
  if (locked.index() != 0 || !std::get<0>(locked)) co_return;
  held.locked = true;

  const common::SteadyTime now = clock().Now();
  // Judged only once the lock is held, so a request that waited through another's grab finds the
  // new picture or failure here.
  if (!entry->taken || now - *entry->taken > kLiveThumbReuse) {
    auto url = localURL(*c, "rtsp", name);
    if (!url) {
      co_await noBody(404);
      co_return;
    }
    // Asked for after the entry's lock: requests queued on one path take up one token at most, and
    // a token's holder never waits for an entry.
    auto token = co_await (liveThumbs_.slots.Acquire() || httpp::ClientGone(ctx.Req));
    if (token.index() != 0 || !std::get<0>(token)) co_return;
    held.slot = true;
    auto grabbed = co_await (grabThumb(c, *url) || httpp::ClientGone(ctx.Req));
    // A request that ended during the grab leaves the entry as it was: the
    // grab was stopped, not failed.
    if (grabbed.index() != 0) co_return;
    // Given back before the answer is written, so a slow client does not hold up other paths.
    // Clearing the flag keeps the destructor from releasing it twice.
    liveThumbs_.slots.Release();
    held.slot = false;
    auto& result = std::get<0>(grabbed);
    // Stamped for a failure too, which is what makes it last; the clock is read again so that the
    // reuse time starts at the grab's end.
    entry->taken = clock().Now();
    if (result) {
      entry->jpeg = std::move(*result);
    } else {
      entry->jpeg.clear();
      Log(logger::Level::Debug, "live picture of '%s': %s", name, result.error().Message());
    }
  }
  if (entry->jpeg.empty()) {
    co_await noBody(404);
    co_return;
  }
  // The entry's lock stays held through the write, as the body is sent from the shared string that
  // the next grab replaces.
  auto& h = ctx.Writer.Header();
  h.Set("Content-Type", "image/jpeg");
  h.Set("Cache-Control", "no-store");
  h.Set("Content-Length", std::to_string(entry->jpeg.size()));
  ctx.Writer.WriteHeader(200);
  (void)co_await ctx.Writer.Write(entry->jpeg);
}

// When no ffmpeg is found, the error counts as a failed grab, so the caller remembers it for
// kLiveThumbReuse as well.
common::Task<common::Result<std::string>> Dashboard::grabThumb(std::shared_ptr<const conf::Conf> c, std::string url) {
  auto ffmpeg = ndi::worker::FindFFmpeg(c->NDIFFmpegPath);
  if (!ffmpeg) co_return common::Fail(ffmpeg.error());
  co_return co_await grabLiveThumb(std::move(*ffmpeg), std::move(url));
}

}  // namespace velm::dashboard
