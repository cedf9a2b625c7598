// The reconnecting slate of the stream paths page: a live path made always
// available with its feed's own tracks, so that its readers stay through a
// drop of the feed and see a slate video ("Reconnecting…") until it is back.
#include <functional>

#include <nlohmann/json.hpp>

#include "common/blocking.hpp"
#include "common/format.hpp"
#include "internal/conf/conf.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"
#include "internal/dashboard/dashboard.hpp"
#include "internal/dashboard/slatevideo.hpp"
#include "internal/defs/path.hpp"

namespace velm::dashboard {

namespace httpp = protocols::httpp;

// Keys other than "name" and "enabled" are not looked at, and a missing one keeps the default of
// placeholderRequest, as does a body of plain null. Any other value that is no object is a type
// error.
common::Result<placeholderRequest> decodePlaceholderRequest(std::string_view body) {
  auto value = conf::jsonwrapper::Parse(body);
  if (!value) return common::Fail(value.error());
  placeholderRequest r;
  if (value->is_null()) return r;
  if (!value->is_object()) return common::Fail(conf::jsonwrapper::detail::TypeError(*value, "", "placeholderRequest"));
  if (const auto it = value->find("name"); it != value->end()) {
    if (auto st = conf::jsonwrapper::detail::DecodeAt(*it, r.name, "name"); !st) return common::Fail(st.error());
  }
  if (const auto it = value->find("enabled"); it != value->end()) {
    if (auto st = conf::jsonwrapper::detail::DecodeAt(*it, r.enabled, "enabled"); !st) return common::Fail(st.error());
  }
  return r;
}

// The name is taken by value because the coroutine may be suspended long after the caller's string
// is gone. insert reports true only when the name was not in the set, so testing and claiming are
// one step. Different paths do not wait for each other.
common::Task<void> Dashboard::slateLock(std::string name) {
  // Called under the list's lock: the name is taken once it is free.
  std::function<bool()> take = [this, name] { return slateBusy_.insert(name).second; };
  co_await slateMakes_.WaitUntil(std::move(take));
}

// The name is erased through Update on the object that slateLock waits on, so that waiters can try
// again.
void Dashboard::slateUnlock(const std::string& name) {
  slateMakes_.Update([this, &name] { slateBusy_.erase(name); });
}

// Checks the request, builds one set of settings for the running server and one for the file,
// applies both, and only then tidies up old videos.
common::Task<void> Dashboard::onStreamPathsPlaceholder(Context& ctx) {
  auto body = co_await httpp::ReadAll(*ctx.Req.Body, kMaxJSONBody);
  if (!body) {
    co_await writeError(ctx, 400, body.error());
    co_return;
  }
  auto req = decodePlaceholderRequest(*body);
  if (!req) {
    co_await writeError(ctx, 400, req.error());
    co_return;
  }
  const std::string name = req->name;
  auto c = Parent->APIConfigSnapshot();
  bool found = false;
  if (c) {
    for (const auto& p : configuredPaths(*c)) found = found || p.Name == name;
  }
  if (!found) {
    co_await writeError(ctx, 400, common::Error(common::Sprintf("path '%s' not found", name)));
    co_return;
  }
  // pc refers into the snapshot, so c has to stay alive for as long as pc is read.
  const conf::Path& pc = c->Paths.find(name)->second;

  // One change of a path's slate at a time: two makes in the same second
  // would share a file, and one's tidy-up would remove the other's video.
  co_await slateLock(name);
  // The destructor releases the name on every co_return below. It is declared after the wait, so
  // it can't release a name that was not yet taken.
  struct Unlock {
    Dashboard* d;
    std::string name;
    ~Unlock() { d->slateUnlock(name); }
  } unlock{this, name};

  // In the file's set null removes the key, so that no leftover setting stays in the file; the
  // live set spells out the cleared value instead.
  nlohmann::json live = nlohmann::json::object();
  nlohmann::json file = nlohmann::json::object();
  std::string video;
  if (req->enabled) {
    if (pc.SourceOnDemand) {
      co_await writeError(ctx, 400, common::Error("the slate can't be used with a source pulled on demand"));
      co_return;
    }
    if (!pc.RunOnDemand.empty()) {
      co_await writeError(ctx, 400, common::Error("the slate can't be used with a command run on demand"));
      co_return;
    }
    // Without a path manager or with a failed lookup the state stays empty, which the check below
    // treats like a path that is not live.
    std::optional<defs::APIPath> state;
    if (PathManager != nullptr) {
      if (auto got = co_await PathManager->APIPathsGet(name)) state = std::move(*got);
    }
    if (!state || !state->Online || !state->Available) {
      co_await writeError(
          ctx, 400,
          common::Error("the site must be live to enable the slate: its tracks are copied from the live feed"));
      co_return;
    }
    // A format that can't be used or a failed make does not end the request. The video name stays
    // empty, and the branch below falls back to the feed's tracks.
    if (auto format = slateFormatOf(state->Tracks2)) {
      auto made = co_await makeSlateVideo(c, name, *format);
      if (made) {
        video = std::move(*made);
      } else {
        Log(logger::Level::Warn, "path '%s': %v; the default offline video is used", name, made.error());
      }
    }
    // The video file and the track list are alternatives: whichever is set, the other is cleared
    // in both sets.
    if (!video.empty()) {
      live["alwaysAvailable"] = true;
      live["alwaysAvailableFile"] = video;
      live["alwaysAvailableTracks"] = nlohmann::json::array();
      file["alwaysAvailable"] = true;
      file["alwaysAvailableFile"] = video;
      file["alwaysAvailableTracks"] = nullptr;
    } else {
      auto tracks = placeholderTracks(state->Tracks2);
      if (!tracks) {
        co_await writeError(ctx, 400, tracks.error());
        co_return;
      }
      live["alwaysAvailable"] = true;
      live["alwaysAvailableFile"] = "";
      live["alwaysAvailableTracks"] = *tracks;
      file["alwaysAvailable"] = true;
      file["alwaysAvailableTracks"] = std::move(*tracks);
      file["alwaysAvailableFile"] = nullptr;
    }
  } else {
    live["alwaysAvailable"] = false;
    live["alwaysAvailableFile"] = "";
    live["alwaysAvailableTracks"] = nlohmann::json::array();
    file["alwaysAvailable"] = nullptr;
    file["alwaysAvailableFile"] = nullptr;
    file["alwaysAvailableTracks"] = nullptr;
  }

  // The settings change before any video is deleted, so a failure here leaves the old video in
  // place for the settings that still name it.
  if (auto st = co_await setPathFieldsCtx(name, std::move(live), std::move(file)); !st) {
    // The new video stays until the next tidy-up of the path.
    co_await writeError(ctx, 400, st.error());
    co_return;
  }
  // Deleting files blocks, so it runs off the pool. The lambda may capture by reference because
  // the handler waits for it.
  co_await common::OffPool([&] {
    removeSlateVideos(name, video);
    return true;
  });

  const char* what = req->enabled ? "the reconnecting slate was enabled" : "the reconnecting slate was disabled";
  Log(logger::Level::Info, "path '%s': %s by %s", name, what, ctx.Req.RemoteAddr);
  events_.Add(logger::Level::Info, common::Sprintf("path \"%s\": %s", name, what));
  co_await writeOK(ctx);
}

// Makes a path's slate video anew from the saved format, without asking for the state of the feed.
// A path that is unknown, has the slate off or uses no video file counts as success with nothing
// done.
common::Task<common::Status> Dashboard::refreshSlateVideo(std::string name) {
  auto c = Parent->APIConfigSnapshot();
  if (!c) co_return common::Ok();
  const auto it = c->Paths.find(name);
  if (it == c->Paths.end() || !it->second.AlwaysAvailable || it->second.AlwaysAvailableFile.empty()) {
    co_return common::Ok();
  }
  co_await slateLock(name);
  struct Unlock {
    Dashboard* d;
    std::string name;
    ~Unlock() { d->slateUnlock(name); }
  } unlock{this, name};
  const auto format = co_await common::OffPool([&] { return savedSlateFormat(name); });
  if (!format) co_return common::Ok();
  auto video = co_await makeSlateVideo(c, name, *format);
  if (!video) co_return common::Fail(std::move(video.error()));
  // Only the file name changes, so the same values serve the running server and the configuration
  // file.
  nlohmann::json values = nlohmann::json::object();
  values["alwaysAvailableFile"] = *video;
  // Returning here skips the tidy-up, so the earlier video is kept when the new name could not be
  // set.
  if (auto st = co_await setPathFieldsCtx(name, values, values); !st) co_return st;
  co_await common::OffPool([&] {
    removeSlateVideos(name, *video);
    return true;
  });
  co_return common::Ok();
}

}  // namespace velm::dashboard
