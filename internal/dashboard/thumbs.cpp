// Pictures of recordings and the recorded spans of a path.
#include "internal/dashboard/thumbs.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "common/blocking.hpp"
#include "common/format.hpp"
#include "common/io.hpp"
#include "common/url.hpp"
#include "internal/conf/conf.hpp"
#include "internal/dashboard/dashboard.hpp"
#include "internal/dashboard/paths.hpp"
#include "internal/ndi/worker/find_ffmpeg.hpp"
#include "internal/playback/clip.hpp"
#include "internal/recordstore/segment.hpp"
#include "platform/child_output.hpp"
#include "platform/environment.hpp"
#include "platform/file.hpp"

namespace velm::dashboard {

namespace httpp = protocols::httpp;

thumbCache thumbs;

namespace {

// A JPEG 144 lines high is a few kilobytes; more is not a picture.
constexpr size_t kMaxThumbBytes = 4 << 20;

std::string thumbQuery(const httpp::Context& ctx, std::string_view key) {
  auto q = common::ParseQuery(ctx.Req.URL.RawQuery);
  if (!q) return "";
  return common::QueryValue(*q, key).value_or("");
}

bool nothingRecorded(const common::Error& err) {
  return err.Is(recordstore::ErrNoSegmentsFound) || err.Is(recordstore::ErrFolderMissing) ||
         err.Is(platform::ErrNotExist);
}

// The configuration of a configured path.
std::optional<conf::Path> thumbPathConf(dashboardParent& parent, const std::string& name) {
  auto c = parent.APIConfigSnapshot();
  if (!c) return std::nullopt;
  for (const auto& p : configuredPaths(*c)) {
    if (p.Name != name) continue;
    if (const auto it = c->Paths.find(name); it != c->Paths.end()) return it->second;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> thumbCache::get(const std::string& key) {
  std::lock_guard lock(mu_);
  const auto it = items_.find(key);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void thumbCache::put(const std::string& key, std::string jpeg) {
  std::lock_guard lock(mu_);
  if (!items_.emplace(key, std::move(jpeg)).second) return;
  order_.push_back(key);
  while (order_.size() > kMaxThumbs) {
    items_.erase(order_.front());
    order_.pop_front();
  }
}

void thumbCache::forget(std::string_view path) {
  const std::string prefix = std::string(path) + "|";
  std::lock_guard lock(mu_);
  std::erase_if(order_, [&](const std::string& k) { return k.starts_with(prefix); });
  std::erase_if(items_, [&](const auto& kv) { return kv.first.starts_with(prefix); });
}

void thumbCache::clear() {
  std::lock_guard lock(mu_);
  items_.clear();
  order_.clear();
}

size_t thumbCache::size() {
  std::lock_guard lock(mu_);
  return items_.size();
}

std::string thumbKey(std::string_view path, std::chrono::system_clock::time_point t) {
  return std::string(path) + "|" +
         std::to_string(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

common::Task<common::Result<std::string>> makeThumb(std::shared_ptr<common::Signal> stop, std::string ffmpeg,
                                                    conf::Path pc, std::string path,
                                                    std::chrono::system_clock::time_point t) {
  // One second from `t`, cut in memory.
  auto cut = co_await common::OffPool([&] {
    common::BytesWriter w;
    auto st = playback::WriteMP4ClipLen(w, pc, path, t, std::chrono::seconds(1)).second;
    return std::make_pair(std::move(st), std::move(w.Buffer));
  });
  if (!cut.first) co_return common::Fail(cut.first.error());

  platform::ChildOutput::Options o;
  o.Argv = {std::move(ffmpeg),
            "-hide_banner",
            "-loglevel",
            "error",
            "-f",
            "mp4",
            "-i",
            "pipe:0",
            "-frames:v",
            "1",
            "-vf",
            common::Sprintf("scale=-2:%d", kThumbHeight),
            "-q:v",
            "6",
            "-f",
            "mjpeg",
            "pipe:1"};
  for (const auto& [k, v] : platform::Environment()) o.Env.push_back(k + "=" + v);
  o.AboveNormal = true;
  o.Stop = std::move(stop);
  o.TimeLimit = kThumbTimeLimit;
  o.Stdin = std::string(reinterpret_cast<const char*>(cut.second.data()), cut.second.size());
  auto child = platform::ChildOutput::Start(co_await common::asio::this_coro::executor, std::move(o));
  if (!child) co_return common::Fail(child.error());
  auto jpeg = co_await (*child)->ReadAll(kMaxThumbBytes);
  const int code = co_await (*child)->Wait();
  if (!jpeg || jpeg->empty() || code != 0) co_return common::Fail("unable to read a frame");
  co_return std::move(*jpeg);
}

void Dashboard::routesThumbs(httpp::RouterGroup& g) {
  route(g, "GET", "/recordings/thumb", &Dashboard::onRecordingThumb);
  route(g, "GET", "/recordings/spans", &Dashboard::onRecordingSpans);
}

common::Task<void> Dashboard::onRecordingThumb(Context& ctx) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto t = common::ParseRFC3339(thumbQuery(ctx, "t"));
  if (!t) {
    co_await writeError(ctx, 400, common::Error("invalid time"));
    co_return;
  }
  const std::string name = thumbQuery(ctx, "path");
  auto pc = thumbPathConf(*Parent, name);
  if (!pc) {
    co_await writeError(ctx, 404, common::Error(common::Sprintf("path '%s' not found", name)));
    co_return;
  }
  if (!(pc->RecordFormat == "fmp4")) {
    co_await writeError(ctx, 400, common::Error("frames can be read only from recordings in fMP4 format"));
    co_return;
  }
  const std::string key = thumbKey(name, t->Time);
  auto jpeg = thumbs.get(key);
  if (!jpeg) {
    auto c = Parent->APIConfigSnapshot();
    auto ffmpeg = ndi::worker::FindFFmpeg(c ? std::string_view(c->NDIFFmpegPath) : std::string_view());
    if (!ffmpeg) {
      co_await writeError(ctx, 500, ffmpeg.error());
      co_return;
    }
    // A maker's slot, unless the client leaves first.
    auto slot = co_await (thumbs.slots().Send(true) || httpp::ClientGone(ctx.Req));
    if (slot.index() != 0) co_return;
    // The slot goes back however this ends (the task may be cancelled).
    struct slotBack {
      ~slotBack() { (void)thumbs.slots().TryReceive(); }
    } back;
    auto made = co_await (makeThumb(nullptr, std::move(*ffmpeg), *pc, name, t->Time) || httpp::ClientGone(ctx.Req));
    if (made.index() != 0) co_return;  // the client left: ffmpeg was killed
    auto& result = std::get<0>(made);
    if (!result) {
      if (nothingRecorded(result.error())) {
        co_await writeError(ctx, 404, common::Error("nothing recorded at this time"));
      } else {
        co_await writeError(ctx, 500, result.error());
      }
      co_return;
    }
    thumbs.put(key, *result);
    jpeg = std::move(*result);
  }
  auto& h = ctx.Writer.Header();
  h.Set("Content-Type", "image/jpeg");
  h.Set("Cache-Control", "private, max-age=3600");
  h.Set("Content-Length", std::to_string(jpeg->size()));
  ctx.Writer.WriteHeader(200);
  (void)co_await ctx.Writer.Write(*jpeg);
}

common::Task<void> Dashboard::onRecordingSpans(Context& ctx) {
  const std::string name = thumbQuery(ctx, "path");
  auto pc = thumbPathConf(*Parent, name);
  if (!pc) {
    co_await writeError(ctx, 404, common::Error(common::Sprintf("path '%s' not found", name)));
    co_return;
  }
  auto spans = co_await common::OffPool([&] { return playback::RecordedSpans(*pc, name); });
  defs::JSON list = defs::JSON::array();
  if (spans) {
    for (const auto& s : *spans) {
      defs::JSON j = defs::JSON::object();
      j["start"] = recTimeText(s.Start);
      j["duration"] = std::chrono::duration<double>(s.Duration).count();
      list.push_back(std::move(j));
    }
  } else if (!nothingRecorded(spans.error())) {
    co_await writeError(ctx, 500, spans.error());
    co_return;
  }
  defs::JSON out = defs::JSON::object();
  out["spans"] = std::move(list);
  out["record"] = pc->Record;
  co_await writeJSON(ctx, 200, out);
}

}  // namespace velm::dashboard
