// The clip routes: list, make, rename, delete, files and pictures, exports
// and share links.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <filesystem>
#include <system_error>

#include "common/blocking.hpp"
#include "common/format.hpp"
#include "common/url.hpp"
#include "internal/conf/conf.hpp"
#include "internal/conf/unicode.hpp"
#include "internal/dashboard/clips.hpp"
#include "internal/dashboard/dashboard.hpp"
#include "internal/dashboard/paths.hpp"
#include "internal/dashboard/rec_files.hpp"
#include "internal/dashboard/rec_helpers.hpp"
#include "internal/dashboard/tail_buffer.hpp"
#include "internal/ndi/worker/find_ffmpeg.hpp"
#include "internal/playback/clip.hpp"
#include "internal/protocols/httpp/serve_content.hpp"
#include "internal/recordstore/segment.hpp"
#include "platform/child_output.hpp"
#include "platform/disk.hpp"
#include "platform/environment.hpp"
#include "platform/errno_text.hpp"
#include "platform/file.hpp"

namespace velm::dashboard {

namespace httpp = protocols::httpp;
namespace fs = std::filesystem;

namespace {

// Both limits are inclusive: exactly one second and exactly twelve hours pass. An end before the
// start falls under the minimum and is refused with the same message.
constexpr auto kMinClip = std::chrono::seconds(1);
constexpr auto kMaxClip = std::chrono::hours(12);
// How long the picture's ffmpeg may take, and an export's.
constexpr auto kThumbLimit = std::chrono::seconds(30);
constexpr auto kExportLimit = std::chrono::hours(2);
// The most of an export's output that its error keeps (the end of it).
constexpr size_t kMaxExportOutput = 16 * 1024;

// A query parameter; none when absent.
std::optional<std::string> queryParam(const httpp::Context& ctx, std::string_view key) {
  // A query that does not parse is treated like one without the parameter.
  auto q = common::ParseQuery(ctx.Req.URL.RawQuery);
  if (!q) return std::nullopt;
  return common::QueryValue(*q, key);
}

// An open file as the muxer's writer.
class fileWriter final : public common::Writer {
 public:
  // Keeps a reference only, so the file must stay open and alive for as long as the writer is
  // used.
  explicit fileWriter(platform::File& f) : f_(f) {}
  common::Status Write(common::ByteView data) override {
    return f_.WriteAll(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  }

 private:
  platform::File& f_;
};

// The outcome of cutting "clip.mp4".
struct cutResult {
  // Stays 0 on success. Callers must test `err`, and read the status only when it is set.
  int status = 0;
  std::optional<common::Error> err;
  // The length that the muxer reports, which can differ from the one asked for; makeClip prefers
  // it.
  std::chrono::nanoseconds written{0};
};

// Makes clips/<id>/ and writes "clip.mp4" there; on failure the folder is
// gone.
cutResult cutClip(const conf::Path& pc, const std::string& path, const std::string& dir, recTimePoint start,
                  std::chrono::nanoseconds length) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return {500, common::Error(common::Sprintf("mkdir %s: %s", dir, platform::ErrnoText(ec.value()))), {}};
  }
  // The muxer writes to a temporary name in the same folder, and the rename comes only after it
  // succeeded, so "clip.mp4" is not seen half written.
  const std::string tmp = (fs::path(dir) / "clip.mp4.tmp").string();
  const std::string final = (fs::path(dir) / "clip.mp4").string();
  common::Status st = common::Ok();
  std::chrono::nanoseconds written{0};
  if (auto f = platform::File::CreatePrivate(tmp); !f) {
    st = common::Fail(f.error());
  } else {
    fileWriter w(*f);
    auto [len, wst] = playback::WriteMP4ClipLen(w, pc, path, start, length);
    written = len;
    st = wst;
    // Closed before the rename, since an open file can block it on Windows.
    f->Close();
    if (st) st = platform::Rename(tmp, final);
    // The file was created private and a rename keeps its mode, so it is opened to other readers
    // here. A failure is ignored: the clip itself is complete.
    if (st) (void)platform::Chmod(final, 0644);
  }
  if (st) return {0, std::nullopt, written};
  fs::remove_all(dir, ec);
  const auto& err = st.error();
  // These three errors all mean that there is no recording for the span, which the user can act
  // on, so they share one 404. Everything else is passed on as a 500 with its own text.
  if (err.Is(recordstore::ErrNoSegmentsFound) || err.Is(recordstore::ErrFolderMissing) ||
      err.Is(platform::ErrNotExist)) {
    return {404, common::Error("nothing was recorded between these times"), {}};
  }
  return {500, err, {}};
}

// A length rounded to the second, as the log writes it ("1m30s").
std::string roundedLength(std::chrono::nanoseconds d) {
  // Adding half a second before the truncating cast rounds to the nearest: 89.6 s becomes 90.1 s,
  // is cut to 90 s and reads "1m30s".
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(500));
  return durationText(s);
}

}  // namespace

std::string exitText(int code) {
  // Codes above 128 are 128 plus the signal number: 137 gives "signal: killed", 143 gives "signal
  // 15", while 1 and 128 itself stay "exit status".
  if (code == 128 + 9) return "signal: killed";
  if (code > 128) return common::Sprintf("signal %d", code - 128);
  return common::Sprintf("exit status %d", code);
}

std::vector<std::string> childEnv() {
  std::vector<std::string> env;
  for (const auto& [k, v] : platform::Environment()) env.push_back(k + "=" + v);
  return env;
}

void Dashboard::routesClips(httpp::RouterGroup& g) {
  route(g, "GET", "/clips", &Dashboard::onClipsList);
  route(g, "POST", "/clips", &Dashboard::onClipsMake);
  route(g, "POST", "/clips/rename", &Dashboard::onClipRename);
  route(g, "POST", "/clips/delete", &Dashboard::onClipDelete);
  route(g, "GET", "/clips/file", &Dashboard::onClipFileGet);
  route(g, "GET", "/clips/thumb", &Dashboard::onClipThumb);
  route(g, "POST", "/clips/export", &Dashboard::onClipExport);
  route(g, "POST", "/clips/share", &Dashboard::onClipShare);
}

common::Task<void> Dashboard::onClipsList(Context& ctx) {
  // Reading the records and asking for the disk's space can block, so both run away from the
  // coroutine's own threads. The lambda may capture by reference because this frame waits for it.
  auto out = co_await common::OffPool([&] {
    defs::JSON items = defs::JSON::array();
    for (const auto& c : listClips()) items.push_back(clipView(c));
    // A bare file name such as "velm.yml" has an empty parent path, so the result is tested once
    // more below and the current folder stands in for it.
    const std::string confDir = ConfPath.empty() ? "." : fs::path(ConfPath).parent_path().string();
    auto disk = platform::DiskSpace(confDir.empty() ? "." : confDir);
    defs::JSON j = defs::JSON::object();
    j["items"] = std::move(items);
    j["diskFree"] = disk ? disk->Free : 0;
    // The public share listener's base addresses; none until it exists.
    j["shareURLs"] = defs::JSON::array();
    return j;
  });
  co_await writeJSON(ctx, 200, out);
}

common::Task<clipMade> Dashboard::makeClip(std::shared_ptr<const conf::Conf> snapshot, std::string path, recTime start,
                                           std::string name, recTime end, httpp::Request* req) {
  // `req` may be null when no request is behind the clip; the log line then carries an empty
  // requester.
  const std::string requester = req != nullptr ? req->RemoteAddr : std::string();
  const auto length = std::chrono::duration_cast<std::chrono::nanoseconds>(end.Time - start.Time);
  std::optional<streamPath> sp;
  const conf::Path* pc = nullptr;
  if (snapshot) {
    // The path is looked up twice: configuredPaths gives the label to show, while the snapshot's
    // own map gives the settings that the cut needs. Both must know the path. `pc` points into the
    // snapshot, which this coroutine keeps alive through its own shared pointer.
    for (auto& p : configuredPaths(*snapshot)) {
      if (p.Name == path) sp = std::move(p);
    }
    if (const auto it = snapshot->Paths.find(path); it != snapshot->Paths.end()) pc = &it->second;
  }
  if (!sp || pc == nullptr) {
    co_return clipMade{{}, 404, common::Error(common::Sprintf("path '%s' not found", path))};
  }
  // Checked before an identifier is drawn or a folder made, so a refusal leaves nothing on disk.
  if (pc->RecordFormat != "fmp4") {
    co_return clipMade{{}, 400, common::Error("clips can be made only from recordings in fMP4 format")};
  }
  clipMeta m;
  m.ID = randomHex(kClipIDBytes);
  m.Name = std::move(name);
  m.Path = path;
  // Stored in the record, so a later change of the path's label does not alter this clip.
  m.Label = sp->Label.empty() ? path : sp->Label;
  m.Start = start;
  m.End = end;
  m.Created = common::LocalTime::In(wall().WallNow());
  // The requested length is only a first value; the length actually written replaces it below when
  // the muxer reports one.
  m.Duration = std::chrono::duration<double>(length).count();

  const std::string dir = (fs::path(clipsDir()) / m.ID).string();
  auto cut = co_await common::OffPool([&] { return cutClip(*pc, path, dir, start.Time, length); });
  if (cut.err) co_return clipMade{{}, cut.status, *cut.err};
  if (cut.written > std::chrono::nanoseconds::zero()) m.Duration = std::chrono::duration<double>(cut.written).count();

  // The result is dropped on purpose: a clip without a picture is still saved. It has to run after
  // the cut, as ffmpeg reads the finished "clip.mp4".
  co_await clipThumbnail(*snapshot, m, length, req);

  // The record is written last, after the video and the picture are in place, with "original"
  // already marked ready. Should the file's size be unreadable, 0 is stored and the clip is kept.
  auto saved = co_await common::OffPool([&]() -> common::Status {
    auto st = platform::Stamp(clipFile(m.ID, "clip.mp4"));
    m.Exports["original"] = clipExport{"ready", st ? st->Size : 0, {}};
    // Taken around the write alone, so a long cut or a slow picture does not hold up other clips.
    std::lock_guard lock(clips_);
    return saveClip(m);
  });
  if (!saved) co_return clipMade{{}, 500, saved.error()};

  // Log and event give the requested length, not the measured one in the record. Only the log
  // names the requester.
  Log(logger::Level::Info, "clip \"%s\" saved: '%s', %s (by %s)", m.Name, m.Path, roundedLength(length), requester);
  events_.Add(logger::Level::Info, common::Sprintf("clip \"%s\" saved (%s)", m.Name, roundedLength(length)));
  co_return clipMade{std::move(m), 200, std::nullopt};
}

common::Task<bool> Dashboard::clipThumbnail(const conf::Conf& c, const clipMeta& m, std::chrono::nanoseconds length,
                                            httpp::Request* req) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto ffmpeg = ndi::worker::FindFFmpeg(c.NDIFFmpegPath);
  if (!ffmpeg) co_return false;  // the clip goes without a picture
  platform::ChildOutput::Options o;
  // Options placed before -i apply to the input, so ffmpeg seeks there first. The picture is taken
  // one second in, or at the very start of a clip shorter than two seconds, and is scaled to 180
  // lines.
  o.Argv = {*ffmpeg,
            "-hide_banner",
            "-loglevel",
            "error",
            "-y",
            "-ss",
            length < std::chrono::seconds(2) ? "0" : "1",
            "-i",
            clipFile(m.ID, "clip.mp4"),
            "-frames:v",
            "1",
            "-vf",
            "scale=-2:180",
            "-q:v",
            "5",
            clipFile(m.ID, "thumb.jpg")};
  o.Env = childEnv();
  // A hung ffmpeg must not hold the request: it gets 30 s, and it ends
  // with the request's client or the dashboard (the object's end kills it).
  o.Stop = closing_;
  o.TimeLimit = kThumbLimit;
  o.Clock = &clock();
  auto child = platform::ChildOutput::Start(co_await common::asio::this_coro::executor, std::move(o));
  if (!child) co_return false;
  auto run = [](platform::ChildOutput& c) -> common::Task<int> {
    // The lines are thrown away but must be read: a child whose output nobody drains could block
    // on a full pipe and never exit.
    while (co_await c.ReadLine()) {
    }
    co_return co_await c.Wait();
  };
  // Without a request there is no client to watch, and only the time limit or the closing
  // dashboard ends the run early.
  if (req == nullptr) co_return co_await run(**child) == 0;
  // Whichever side finishes first cancels the other. Index 0 means that ffmpeg ended by itself,
  // and only exit code 0 then counts as a picture; index 1 means that the client left.
  auto done = co_await (run(**child) || httpp::ClientGone(*req));
  co_return done.index() == 0 && std::get<0>(done) == 0;
}

common::Task<void> Dashboard::onClipsMake(Context& ctx) {
  auto body = co_await httpp::ReadAll(*ctx.Req.Body, kMaxJSONBody);
  if (!body) {
    co_await writeError(ctx, 400, body.error());
    co_return;
  }
  auto req = decodeClipRequest(*body);
  if (!req) {
    co_await writeError(ctx, 400, req.error());
    co_return;
  }
  auto name = cleanClipName(req->Name);
  if (!name) {
    co_await writeError(ctx, 400, name.error());
    co_return;
  }
  // Compared as instants, so that no length overflows.
  if (req->End.Time < req->Start.Time + kMinClip || req->End.Time > req->Start.Time + kMaxClip) {
    // Nothing has touched the disk yet: name and length are settled once here for every path of
    // the request.
    co_await writeError(ctx, 400,
                        common::Error(common::Sprintf("a clip must be between 1 second and %s long",
                                                      durationText(std::chrono::nanoseconds(kMaxClip)))));
    co_return;
  }
  // One snapshot serves the whole request, so a change of the configuration between two cuts
  // cannot make its paths follow different settings.
  auto snapshot = Parent->APIConfigSnapshot();
  // The answer's shape depends on the request: a single `Path` returns the clip itself, a list
  // returns "items" and "skipped". With a list given, `Path` is ignored.
  if (req->Paths.empty()) {
    auto made = co_await makeClip(snapshot, req->Path, req->Start, *name, req->End, &ctx.Req);
    if (made.Err) {
      co_await writeError(ctx, made.Status, *made.Err);
      co_return;
    }
    auto view = co_await common::OffPool([&] { return clipView(made.Clip); });
    co_await writeJSON(ctx, 200, view);
    co_return;
  }

  std::vector<clipMeta> made;
  defs::JSON skipped = defs::JSON::array();
  std::optional<clipMade> lastFailure;
  // A list of one path keeps the plain name; the label is added only to tell several clips apart.
  const bool several = req->Paths.size() >= 2;
  for (const auto& p : req->Paths) {
    std::string label = p;
    if (snapshot) {
      // Falls back to the path's name when it has no label or is not configured; makeClip reports
      // the unknown path itself.
      for (const auto& sp : configuredPaths(*snapshot)) {
        if (sp.Name == p && !sp.Label.empty()) label = sp.Label;
      }
    }
    std::string clipName = *name;
    if (several) {
      // Cut to 40 code points first, so that multiClipName has at least 77 left for the name. The
      // shortened label is also what "skipped" shows.
      label = truncRunes(label, kMultiClipLabel);
      clipName = multiClipName(*name, label);
    }
    // The clips are made one after another, so a request takes as long as all its cuts and
    // pictures together.
    auto one = co_await makeClip(snapshot, p, req->Start, clipName, req->End, &ctx.Req);
    if (one.Err) {
      skipped.push_back(label);
      lastFailure = std::move(one);
      continue;
    }
    made.push_back(std::move(one.Clip));
  }
  // Partial success is still a 200 that lists the failures as skipped. An error is sent only when
  // no clip came about, and it is the one of the last path that failed.
  if (made.empty() && lastFailure) {
    co_await writeError(ctx, lastFailure->Status, *lastFailure->Err);
    co_return;
  }
  auto out = co_await common::OffPool([&] {
    defs::JSON items = defs::JSON::array();
    for (const auto& c : made) items.push_back(clipView(c));
    defs::JSON j = defs::JSON::object();
    j["items"] = std::move(items);
    j["skipped"] = std::move(skipped);
    return j;
  });
  co_await writeJSON(ctx, 200, out);
}

common::Task<void> Dashboard::onClipRename(Context& ctx) {
  auto body = co_await httpp::ReadAll(*ctx.Req.Body, kMaxJSONBody);
  if (!body) {
    co_await writeError(ctx, 400, body.error());
    co_return;
  }
  auto req = decodeClipEditRequest(*body);
  if (!req) {
    co_await writeError(ctx, 400, req.error());
    co_return;
  }
  // Checked before the store is touched, so a bad name is refused even for a clip that does not
  // exist.
  auto name = cleanClipName(req->Name);
  if (!name) {
    co_await writeError(ctx, 400, name.error());
    co_return;
  }
  auto view = co_await common::OffPool([&]() -> common::Result<defs::JSON> {
    // The change is made inside updateClip's callback, on the record it hands over, instead of on
    // a copy loaded earlier that may be out of date.
    auto m = updateClip(req->ID, [&](clipMeta& c) {
      c.Name = *name;
      return common::Ok();
    });
    if (!m) return common::Fail(m.error());
    return clipView(*m);
  });
  if (!view) {
    co_await writeError(ctx, 400, view.error());
    co_return;
  }
  co_await writeJSON(ctx, 200, *view);
}

common::Task<void> Dashboard::onClipDelete(Context& ctx) {
  auto body = co_await httpp::ReadAll(*ctx.Req.Body, kMaxJSONBody);
  std::optional<clipEditRequest> req;
  if (body) {
    // The reason of a bad body is not kept: it ends in the same "clip not found" as a bad
    // identifier.
    if (auto r = decodeClipEditRequest(*body)) req = std::move(*r);
  }
  // The identifier becomes part of a path that is removed with everything below it, so its form is
  // checked first. An empty one would name the folder of all clips, and one with ".." could lead
  // outside it.
  if (!req || !isClipID(req->ID)) {
    co_await writeError(ctx, 400, common::Error(std::string(kClipNotFound)));
    co_return;
  }
  auto gone = co_await common::OffPool([&]() -> common::Result<std::string> {
    // Held over both the load and the removal, so that no writer under the same lock can save the
    // record between them.
    std::lock_guard lock(clips_);
    // Loading proves that the clip exists and gives the name for the log, which is gone once the
    // folder is removed.
    auto m = loadClip(req->ID);
    if (!m) return common::Fail(m.error());
    std::error_code ec;
    const std::string dir = (fs::path(clipsDir()) / req->ID).string();
    fs::remove_all(dir, ec);
    if (ec) return common::Fail(common::Sprintf("remove %s: %s", dir, platform::ErrnoText(ec.value())));
    return m->Name;
  });
  if (!gone) {
    co_await writeError(ctx, 400, gone.error());
    co_return;
  }
  Log(logger::Level::Info, "clip \"%s\" deleted (by %s)", *gone, ctx.Req.RemoteAddr);
  co_await writeOK(ctx);
}

common::Task<void> Dashboard::onClipFileGet(Context& ctx) {
  const std::string id = queryParam(ctx, "id").value_or("");
  auto m = co_await common::OffPool([&] { return loadClip(id); });
  if (!m) {
    co_await writeError(ctx, 404, m.error());
    co_return;
  }
  co_await serveClipFile(ctx, *m, queryParam(ctx, "format").value_or("original"));
}

common::Task<void> Dashboard::serveClipFile(Context& ctx, const clipMeta& m, std::string format) {
  const clipFormat* f = clipFormatOf(format);
  if (f == nullptr) {
    co_await writeError(ctx, 400, common::Error("invalid format"));
    co_return;
  }
  // The record decides, not the disk: a file left by an export that is still "working" or ended in
  // "error" is not served.
  const auto e = m.Exports.find(format);
  if (e == m.Exports.end() || e->second.State != "ready") {
    co_await writeError(ctx, 404, common::Error("this version of the clip is not ready"));
    co_return;
  }
  auto& h = ctx.Writer.Header();
  // Any non-empty value asks for a download, even "0"; without one the browser may play the file
  // in place.
  if (!queryParam(ctx, "download").value_or("").empty()) {
    h.Set("Content-Disposition", "attachment; filename=" + quoteText(downloadName(m, format)));
  }
  h.Set("Content-Type", std::string(f->ContentType));
  // A long file to a slow client: no write deadline for this answer.
  ctx.Writer.SetWriteTimeout(std::chrono::nanoseconds::zero());
  auto st = co_await httpp::ServeFile(ctx.Writer, ctx.Req, clipFile(m.ID, f->File));
  if (!st) {
    // The header was meant for the file, and would make the browser save the error text under the
    // clip's name.
    h.Del("Content-Disposition");
    ctx.Abort();
    (void)co_await ctx.Writer.Respond(404, "text/plain; charset=utf-8", "404 page not found");
  }
}

common::Task<void> Dashboard::onClipThumb(Context& ctx) {
  const std::string id = queryParam(ctx, "id").value_or("");
  // The record is not loaded for a picture, so this check alone decides what may go into the file
  // path.
  if (!isClipID(id)) {
    co_await writeError(ctx, 404, common::Error(std::string(kClipNotFound)));
    co_return;
  }
  // The picture is made once with the clip, so the browser may keep it for 86400 seconds, one day;
  // "private" keeps it out of shared caches.
  ctx.Writer.Header().Set("Cache-Control", "private, max-age=86400");
  auto st = co_await httpp::ServeFile(ctx.Writer, ctx.Req, clipFile(id, "thumb.jpg"));
  if (!st) {
    // Without this the browser could hold on to the missing picture for a day.
    ctx.Writer.Header().Del("Cache-Control");
    ctx.Abort();
    (void)co_await ctx.Writer.Respond(404, "text/plain; charset=utf-8", "404 page not found");
  }
}

common::Task<void> Dashboard::onClipExport(Context& ctx) {
  auto body = co_await httpp::ReadAll(*ctx.Req.Body, kMaxJSONBody);
  if (!body) {
    co_await writeError(ctx, 400, body.error());
    co_return;
  }
  auto req = decodeClipEditRequest(*body);
  if (!req) {
    co_await writeError(ctx, 400, req.error());
    co_return;
  }
  // "original" is a known format but is written with the clip itself, so it cannot be exported.
  if (clipFormatOf(req->Format) == nullptr || req->Format == "original") {
    co_await writeError(ctx, 400, common::Error("invalid format"));
    co_return;
  }
  auto snapshot = Parent->APIConfigSnapshot();
  // Looked for before the record is changed: if ffmpeg is missing, no format is left marked
  // "working" with nothing running.
  auto ffmpeg = ndi::worker::FindFFmpeg(snapshot ? snapshot->NDIFFmpegPath : std::string());
  if (!ffmpeg) {
    co_await writeError(ctx, 400, ffmpeg.error());
    co_return;
  }
  bool due = false;
  auto view = co_await common::OffPool([&]() -> common::Result<defs::JSON> {
    auto m = updateClip(req->ID, [&](clipMeta& c) {
      // Creates an entry with an empty state for a format not asked for before. Both that and an
      // earlier "error" go on to "working", which is how a failed export is tried again.
      auto& e = c.Exports[req->Format];
      // A repeated request succeeds and shows the present state, but `due` stays false, so no
      // second ffmpeg writes to the same temporary file.
      if (e.State == "working" || e.State == "ready") return common::Ok();
      e = clipExport{"working", 0, {}};
      due = true;
      return common::Ok();
    });
    if (!m) return common::Fail(m.error());
    return clipView(*m);
  });
  if (!view) {
    co_await writeError(ctx, 400, view.error());
    co_return;
  }
  // Started only after updateClip succeeded, so a run always finds its "working" state recorded.
  // The answer does not wait for the run; its end shows in the record later.
  if (due) {
    // Counted with the loops, so that Close waits for its end: the
    // dashboard's context kills ffmpeg at once.
    startLoop([this, id = req->ID, format = req->Format, path = *ffmpeg] { return runExport(id, format, path); });
  }
  co_await writeJSON(ctx, 200, *view);
}

// The arguments are taken by value because the run outlives the request that started it.
common::Task<void> Dashboard::runExport(std::string id, std::string format, std::string ffmpeg) {
  const clipFormat* f = clipFormatOf(format);
  if (f == nullptr) co_return;
  const std::string in = clipFile(id, "clip.mp4");
  const std::string final = clipFile(id, f->File);
  const std::string tmp = final + ".tmp";
  // A record that cannot be loaded does not stop the export: the sound file then goes without tags
  // and the log falls back to the identifier.
  auto record = co_await common::OffPool([&] { return loadClip(id); });

  // MP3 uses no video encoder, so a single empty name gives the loop one pass. The video formats
  // go through the list until one encoder works on this machine.
  std::vector<std::string> encoders = {""};
  if (format != "mp3") encoders = slateEncoders().at("H264");
  std::optional<common::Error> outcome;
  for (const auto& encoder : encoders) {
    platform::ChildOutput::Options o;
    o.Argv = {ffmpeg};
    for (auto& a : exportArgs(format, in, tmp, encoder, record ? &*record : nullptr)) o.Argv.push_back(std::move(a));
    o.Env = childEnv();
    // ffmpeg reports its errors on stderr; merging them puts them into `output`, where
    // exportHasNoSound later looks for its phrases.
    o.MergeStderr = true;
    o.Stop = closing_;
    // The limit belongs to one run, so each encoder that is tried gets the full two hours.
    o.TimeLimit = kExportLimit;
    auto child = platform::ChildOutput::Start(co_await common::asio::this_coro::executor, std::move(o));
    if (!child) {
      outcome = child.error();
      if (closing_->IsSet()) break;
      continue;
    }
    // Keeps just the last 16 KiB, however much ffmpeg prints; the cause of a failure usually
    // stands at the end.
    tailBuffer output(kMaxExportOutput);
    while (auto line = co_await (*child)->ReadLine()) {
      output.Write(*line);
      output.Write("\n");
    }
    const int code = co_await (*child)->Wait();
    if (code == 0) {
      // The final name appears only after a complete run. A failed rename also ends the loop,
      // since another encoder would meet the same problem.
      auto st = platform::Rename(tmp, final);
      outcome = st ? std::nullopt : std::optional<common::Error>(st.error());
      break;
    }
    // Overwritten by each failed attempt, so the error that remains is that of the last encoder
    // tried.
    outcome = common::Error(exitText(code) + " " + std::string(conf::unicode::TrimSpace(output.String())));
    (void)platform::Remove(tmp);
    // Closing kills the running ffmpeg, which looks like a failed encoder; without this test the
    // loop would start the next one during the stop.
    if (closing_->IsSet()) break;
  }

  // Matters only together with an error: an export that finished just before the stop is still
  // recorded as ready.
  const bool stopping = closing_->IsSet();
  std::string name = record ? record->Name : id;
  auto st = co_await common::OffPool([&] {
    return updateClip(id, [&](clipMeta& c) {
      // The clip may have been renamed during the export, so the log uses the name it has now.
      name = c.Name;
      if (!outcome) {
        auto size = platform::Stamp(final);
        c.Exports[format] = clipExport{"ready", size ? size->Size : 0, {}};
      } else if (stopping) {
        // Cut short by the stop: the next start would say the same.
        c.Exports[format] = clipExport{"error", 0, std::string(kExportInterrupted)};
      } else {
        // Silence is a property of the clip and gets its own message; the phrases are looked for
        // only in an MP3 export.
        const bool silent = format == "mp3" && exportHasNoSound(outcome->Message());
        c.Exports[format] = clipExport{"error", 0, std::string(silent ? kExportNoSound : kExportFailed)};
      }
      return common::Ok();
    });
  });
  if (!st) co_return;  // the clip was deleted meanwhile
  // The full output goes to the log alone, while the record holds one of the short fixed messages.
  if (outcome) Log(logger::Level::Warn, "export %s of clip \"%s\" failed: %v", format, name, outcome->Message());
}

common::Task<void> Dashboard::onClipShare(Context& ctx) {
  auto body = co_await httpp::ReadAll(*ctx.Req.Body, kMaxJSONBody);
  if (!body) {
    co_await writeError(ctx, 400, body.error());
    co_return;
  }
  auto req = decodeClipEditRequest(*body);
  if (!req) {
    co_await writeError(ctx, 400, req.error());
    co_return;
  }
  // 0 is allowed and means a link without an expiry; 365 is the last value that passes.
  if (req->Days < 0 || req->Days > kMaxShareDays) {
    co_await writeError(ctx, 400, common::Error("invalid expiry"));
    co_return;
  }
  // Taken once, so that a link's creation and expiry are counted from the same instant.
  const recTime now = common::LocalTime::In(wall().WallNow());
  std::string name;
  auto view = co_await common::OffPool([&]() -> common::Result<defs::JSON> {
    auto m = updateClip(req->ID, [&](clipMeta& c) {
      name = c.Name;
      // Removing wins over making: with `Remove` set, `Days` is not used. A token that no link
      // holds removes nothing and still succeeds.
      if (!req->Remove.empty()) {
        std::erase_if(c.Shares, [&](const clipShare& s) { return s.Token == req->Remove; });
        return common::Ok();
      }
      clipShare s{randomHex(kShareTokenBytes), now, std::nullopt};
      // A day is 24 hours, not a calendar day: 7 gives 168 hours from now, even across a change of
      // the clocks. The offset of `now` is kept.
      if (req->Days > 0) s.Expires = recTime{now.Time + std::chrono::hours(24) * req->Days, now.Offset};
      c.Shares.push_back(std::move(s));
      return common::Ok();
    });
    if (!m) return common::Fail(m.error());
    return clipView(*m);
  });
  if (!view) {
    co_await writeError(ctx, 400, view.error());
    co_return;
  }
  // Only a new link is logged, with the clip's name and the requester but without the token, which
  // would open the clip to a reader of the log.
  if (req->Remove.empty()) Log(logger::Level::Info, "clip \"%s\" shared with a link (by %s)", name, ctx.Req.RemoteAddr);
  co_await writeJSON(ctx, 200, *view);
}

}  // namespace velm::dashboard
