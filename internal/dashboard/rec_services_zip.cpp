// The ZIP download of a recording session.
#include "internal/dashboard/rec_services_zip.hpp"

#include <filesystem>
#include <set>
#include <thread>

#include "common/blocking.hpp"
#include "common/format.hpp"
#include "common/url.hpp"
#include "internal/conf/conf.hpp"
#include "internal/dashboard/dashboard.hpp"
#include "internal/dashboard/rec_files.hpp"
#include "internal/dashboard/rec_helpers.hpp"
#include "internal/dashboard/zip_writer.hpp"
#include "internal/playback/clip.hpp"
#include "internal/playback/get_bridge.hpp"
#include "internal/recordstore/segment.hpp"
#include "platform/file.hpp"

namespace velm::dashboard {

namespace httpp = protocols::httpp;

namespace {

using namespace std::chrono_literals;

// The longest MP4 of one source in the archive; longer spans come in parts.
constexpr auto kZipPart = std::chrono::hours(12);

// The archive's sink, which remembers whether it ever refused bytes (the
// receiver has gone).
class zipSink final : public common::Writer {
 public:
  explicit zipSink(common::Writer& w) : w_(w) {}
  common::Status Write(common::ByteView data) override {
    auto st = w_.Write(data);
    if (!st) refused_ = true;
    return st;
  }
  [[nodiscard]] bool Refused() const { return refused_; }

 private:
  common::Writer& w_;
  bool refused_ = false;
};

// One stored entry whose header goes out with its first bytes, so that a
// part without any bytes leaves no entry behind.
class lazyEntry final : public common::Writer {
 public:
  lazyEntry(ZipWriter& zw, std::set<std::string>& used, std::string name, recTimePoint mtime)
      : zw_(zw), used_(used), name_(std::move(name)), mtime_(mtime) {}
  common::Status Write(common::ByteView data) override {
    if (data.empty()) return common::Ok();
    if (!begun_) {
      begun_ = true;
      COMMON_RETURN_IF_ERROR(zw_.Begin(uniqueName(used_, name_), mtime_, ZipMethod::Store));
    }
    return zw_.Write(data);
  }
  [[nodiscard]] bool Begun() const { return begun_; }

 private:
  ZipWriter& zw_;
  std::set<std::string>& used_;
  std::string name_;
  recTimePoint mtime_;
  bool begun_ = false;
};

// The archive being written, and how it stands.
struct zipRun {
  zipSink sink;
  ZipWriter zw;
  std::set<std::string> used;
  serviceZipResult result;

  explicit zipRun(common::Writer& w) : sink(w), zw(sink) {}

  // Settles a failed step: true when the archive must stop (the receiver
  // has gone, or something recorded could not be added); false when the
  // step only found nothing to add and wrote nothing.
  bool failed(const common::Error& err, bool wrote, std::string_view what) {
    if (sink.Refused()) {
      result.ClientGone = true;
      return true;
    }
    if (!wrote && nothingThere(err)) return false;
    result.Failure = common::Sprintf("%s: %s", what, err.Message());
    return true;
  }

  // One recorded file as a stored entry; false when the archive must stop.
  bool file(const std::string& name, recTimePoint mtime, const std::string& path, std::string_view what) {
    const uint64_t before = zw.Offset();
    const std::string unique = uniqueName(used, name);
    auto st = zipFile(zw, unique, mtime, path);
    if (st) return true;
    const bool wrote = zw.Offset() != before;
    if (failed(st.error(), wrote, what)) return false;
    used.erase(unique);  // left out: the name stays free
    return true;
  }
};

// The fMP4 recording of one source, in parts of at most 12 hours; false
// when the archive must stop.
bool addFMP4Source(zipRun& run, const conf::Path& pc, const serviceSource& src, const std::string& base) {
  const bool split = src.End.Time - src.Start.Time > kZipPart;
  int k = 1;
  for (auto t = src.Start.Time; t < src.End.Time; t += kZipPart, ++k) {
    const auto end = std::min(src.End.Time, t + kZipPart);
    std::string name = split ? common::Sprintf("%s (part %d).mp4", base, k) : base + ".mp4";
    lazyEntry entry(run.zw, run.used, std::move(name), t);
    auto st = playback::WriteMP4ClipLen(entry, pc, src.Path, t, end - t).second;
    if (st && entry.Begun()) st = run.zw.End();
    if (!st && run.failed(st.error(), entry.Begun(), src.Path)) return false;
  }
  return true;
}

// The recorded MPEG-TS files of one source, whole, in a folder; false when
// the archive must stop.
bool addTSSource(zipRun& run, const conf::Path& pc, const serviceSource& src, const std::string& base) {
  auto files = recordstore::FindSegments(pc, src.Path, src.Start.Time, src.End.Time);
  if (!files) return true;
  for (const auto& f : *files) {
    const std::string name = base + "/" + std::filesystem::path(f.Fpath).filename().string();
    if (!run.file(name, f.Start.Time, f.Fpath, src.Path)) return false;
  }
  return true;
}

}  // namespace

serviceZipResult writeServiceZip(common::Writer& sink, const serviceZipJob& job) {
  zipRun run(sink);
  const serviceInfo& s = job.Service;
  for (size_t i = 0; i < s.Sources.size(); ++i) {
    const auto& src = s.Sources[i];
    const auto it = job.Conf->Paths.find(src.Path);
    if (it == job.Conf->Paths.end()) continue;
    const std::string& base = job.Names[i];
    const bool ok = it->second.RecordFormat == "fmp4" ? addFMP4Source(run, it->second, src, base)
                                                      : addTSSource(run, it->second, src, base);
    if (!ok) return run.result;
  }
  for (size_t i = 0; i < s.Clips.size(); ++i) {
    const auto& c = s.Clips[i];
    if (!run.file("clips/" + zipName(c.Name) + ".mp4", c.Start.Time, job.ClipFiles[i], c.Name)) return run.result;
  }
  if (!s.Markers.empty()) {
    const std::string text = markersText(s);
    auto st = run.zw.Begin(uniqueName(run.used, "markers.txt"), job.Now, ZipMethod::Deflate);
    if (st) st = run.zw.Write(common::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    if (!st && run.failed(st.error(), true, "markers.txt")) return run.result;
  }
  if (auto st = run.zw.Close(); !st) run.failed(st.error(), true, "the archive's directory");
  return run.result;
}

common::Task<void> Dashboard::onServiceZip(Context& ctx) {
  std::string id;
  bool check = false;
  if (auto q = common::ParseQuery(ctx.Req.URL.RawQuery)) {
    id = common::QueryValue(*q, "id").value_or("");
    check = !common::QueryValue(*q, "check").value_or("").empty();
  }
  // 1-2. The session as the library lists it, with what the archive needs.
  auto job = std::make_shared<serviceZipJob>();
  job->Conf = Parent->APIConfigSnapshot();
  const bool found = co_await common::OffPool([&] {
    if (!job->Conf || id.empty()) return false;
    auto list = listServices(*job->Conf, recMetaViewOK().first);
    const auto it = std::find_if(list.begin(), list.end(), [&](const serviceInfo& s) { return s.Service.ID == id; });
    if (it == list.end()) return false;
    job->Service = std::move(*it);
    const auto meta = recMetaViewOK().first;
    for (const auto& src : job->Service.Sources) {
      std::string name = zipName(meta.titleOf(src.Path, src.Start.Time, src.End.Time));
      job->Names.push_back(name.empty() ? zipName(src.Label) : std::move(name));
    }
    for (const auto& c : job->Service.Clips) job->ClipFiles.push_back(clipFile(c.ID, "clip.mp4"));
    job->Now = wall().WallNow();
    return true;
  });
  if (!found) {
    co_await writeError(ctx, 404, common::Error("service not found"));
    co_return;
  }
  const serviceInfo& s = job->Service;
  if (s.Sources.empty() && s.Clips.empty()) {
    co_await writeError(ctx, 404, common::Error("nothing was recorded in this session"));
    co_return;
  }
  if (check) {
    co_await writeOK(ctx);
    co_return;
  }

  // 3. The answer's head goes out before the first entry is made.
  std::string filename = zipName(s.Service.Name);
  if (filename.empty()) filename = "service";
  auto& h = ctx.Writer.Header();
  h.Set("Content-Type", "application/zip");
  h.Set("Cache-Control", "no-store");
  h.Set("Content-Disposition", contentDisposition(filename + ".zip"));
  ctx.Writer.WriteHeader(200);
  ctx.Abort();
  if (!co_await ctx.Writer.Flush()) co_return;

  // 4. The archive is made on a thread of its own and goes out through the
  // bounded bridge as it is made; once the receiver has gone, the next
  // write fails and the making stops.
  auto bridge = std::make_shared<playback::GetBridge>();
  auto result = std::make_shared<serviceZipResult>();
  std::thread making([bridge, result, job] {
    *result = writeServiceZip(*bridge, *job);
    bridge->Finish();
  });
  // Should this task end early (it may be cancelled while it waits), the
  // thread is told to stop and left to finish on its own: it holds only
  // what it was given.
  struct makerGuard {
    std::shared_ptr<playback::GetBridge> bridge;
    std::thread& thread;
    bool joining = false;
    ~makerGuard() {
      if (joining || !thread.joinable()) return;
      bridge->ClientGone();
      thread.detach();
    }
  };
  makerGuard guard{bridge, making};
  bool clientGone = false;
  while (auto chunk = co_await bridge->Next()) {
    if (clientGone) continue;
    if (auto st = co_await ctx.Writer.Write(*chunk); !st) {
      clientGone = true;
      bridge->ClientGone();
    }
  }
  guard.joining = true;
  co_await common::OffPool([&] { making.join(); });
  if (clientGone || result->ClientGone) co_return;
  if (result->Failure) {
    // An archive without a recording must not look complete: the transfer
    // ends unfinished.
    Log(logger::Level::Warn, "ZIP of session \"%s\": %s", s.Service.Name, *result->Failure);
    ctx.Writer.Abort();
    co_return;
  }
  Log(logger::Level::Info, "service \"%s\" downloaded as a ZIP (by %s)", s.Service.Name, ctx.Req.RemoteAddr);
}

}  // namespace velm::dashboard
