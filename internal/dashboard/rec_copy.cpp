// The second copy of the recordings and clips: the copy of one file, the
// route that turns it on, the passes and the panel's status.
#include "internal/dashboard/rec_copy.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include "common/blocking.hpp"
#include "common/format.hpp"
#include "internal/conf/conf.hpp"
#include "internal/conf/unicode.hpp"
#include "internal/dashboard/clips.hpp"
#include "internal/dashboard/dashboard.hpp"
#include "internal/dashboard/paths.hpp"
#include "internal/dashboard/rec_helpers.hpp"
#include "internal/dashboard/recompress.hpp"
#include "internal/dashboard/request_body.hpp"
#include "internal/ndi/worker/find_ffmpeg.hpp"
#include "internal/playback/clip.hpp"
#include "internal/recordstore/segment.hpp"
#include "platform/errno_text.hpp"
#include "platform/file.hpp"
#include "platform/file_copy.hpp"

namespace velm::dashboard {

namespace fs = std::filesystem;
namespace httpp = protocols::httpp;

namespace {

// Any failure to look, such as a missing path or a share that doesn't answer, reads as false
// instead of throwing.
bool isFolder(const std::string& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// "a/./b/../c/" -> "a/c": the lexical clean of a path, without a trailing
// separator but at the root.
std::string cleanPath(std::string_view p) {
  // The normal form of "a/./b/../c/" is still "a/c/", so the loop takes the last separator off.
  // The size test keeps the root "/" from becoming empty.
  std::string s = fs::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Whether `p` is `dir` or lies below it; a path for which no relative form
// exists counts as outside.
bool inside(const std::string& p, const std::string& dir) {
  // The comparison goes by whole path components: against "/rec", "/rec" itself gives "." and
  // "/rec/cam" gives "cam", both inside, while "/recx" gives "../recx" and is outside.
  const fs::path rel = fs::path(p).lexically_relative(dir);
  if (rel.empty()) return false;
  return *rel.begin() != "..";
}

// One wording serves the check at the start of a pass and the one after a failed copy, so
// recCopyReport sees the same problem and tells it once.
std::string unreachable(const std::string& folder) {
  return common::Sprintf("the folder %s can't be reached (is the disk or the NAS connected?)", folder);
}

}  // namespace

defs::JSON recCopyStatus::MarshalJSON() const {
  defs::JSON j = defs::JSON::object();
  j["enabled"] = Enabled;
  j["folder"] = Folder;
  j["pending"] = Pending;
  j["waiting"] = Waiting;
  j["copied"] = Copied;
  j["bytes"] = Bytes;
  j["copying"] = Copying;
  if (Last) j["last"] = Last->RFC3339Nano();
  j["error"] = Error;
  j["failed"] = Failed;
  if (Checked) j["checked"] = Checked->RFC3339Nano();
  j["freeDest"] = FreeDest;
  return j;
}

common::Status copyFileAtomic(const std::string& src, const std::string& dst, const common::Signal* stop) {
  // 1. The source first: a file deleted meanwhile fails here, with the kind
  // that tells it.
  auto stamp = platform::Stamp(src);
  // The stamp is taken before the first byte is read, so the copy carries the modification time
  // the source had when the copy began.
  if (!stamp) return common::Fail(stamp.error());
  auto in = platform::File::OpenRead(src);
  if (!in) return common::Fail(in.error());

  // 2. The destination's folders.
  const std::string dir = fs::path(dst).parent_path().string();
  // A bare file name has no parent folder, and then there is nothing to make.
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return common::Fail(common::Sprintf("mkdir %s: %s", dir, platform::ErrnoText(ec.value())));
  }

  // 3-5. The whole copy into the temporary file, flushed and closed (gone
  // on failure), the source's modification time, the rename.
  const std::string tmp = dst + std::string(kCopyingSuffix);
  // The temporary file lies beside dst, on the same file system, so the rename can replace dst in
  // one step. Until then an older complete copy stays readable under its name.
  if (auto st = platform::CopyInto(*in, tmp, 0666, stop); !st) return st;
  (void)platform::SetModified(tmp, stamp->Modified);
  if (auto st = platform::Rename(tmp, dst); !st) {
    (void)platform::Remove(tmp);
    return st;
  }
  return common::Ok();
}

common::Result<recCopyRequest> decodeRecCopyRequest(std::string_view body) {
  auto obj = requestObject(body, "recCopy");
  if (!obj) return common::Fail(obj.error());
  recCopyRequest r;
  if (auto st = requestMember(*obj, "enabled", r.enabled); !st) return common::Fail(st.error());
  // An empty folder passes here, because a request that turns the copy off may send none. Only
  // checkRecCopyFolder, called when the copy is turned on, insists on a path.
  if (auto st = requestMember(*obj, "folder", r.folder); !st) return common::Fail(st.error());
  return r;
}

common::Result<std::string> checkRecCopyFolder(std::string_view sent, const std::string& recDir) {
  const std::string_view trimmed = conf::unicode::TrimSpace(sent);
  // The checks run from cheap to costly: the form of the path, its place relative to the
  // recordings, then the disk. A refused path inside the recordings folder is thus never written
  // to.
  if (trimmed.empty() || !fs::path(trimmed).is_absolute()) {
    return common::Fail(R"(give the full path of a folder, for instance D:\VELM Live copy or \\NAS\recordings)");
  }
  const std::string folder = cleanPath(trimmed);
  // A copy folder below the recordings would put the copies among their own sources. Both sides
  // are cleaned first, so "/x/../rec/cam" is recognised as lying in "/rec".
  if (inside(folder, cleanPath(recDir))) return common::Fail("the copy must be outside the recordings folder");
  if (!isFolder(folder))
    return common::Fail(common::Sprintf("the folder %s doesn't exist or can't be reached", folder));
  // Only a real write shows that the folder takes files, as a read-only share also passes
  // isFolder.
  const std::string test = (fs::path(folder) / kRecCopyTestFile).string();
  if (auto st = platform::WriteFileMode(test, kRecCopyTestText, 0644); !st) {
    return common::Fail(common::Sprintf("VELM Live can't write in %s: %s", folder, st.error().Message()));
  }
  (void)platform::Remove(test);
  return folder;
}

std::string recCopyDest(const std::string& folder, const std::string& recDir, std::string_view path,
                        const std::string& file) {
  const fs::path base = fs::path(folder) / "recordings";
  const fs::path rel = fs::path(file).lexically_relative(recDir);
  // With recDir "/rec", "/rec/cam/1.mp4" gives "cam/1.mp4" and keeps its place.
  // "/elsewhere/x/1.mp4" gives "../elsewhere/x/1.mp4" and falls through to the path name, which
  // drops "x".
  if (!rel.empty() && *rel.begin() != "..") return (base / rel).string();
  // The path name's "/" is this system's separator already.
  return (base / std::string(path) / fs::path(file).filename()).string();
}

// ---- the dashboard's side ----

recCopyStatus Dashboard::recCopyView() {
  // The caller gets its own copy of the status, so a running pass can go on changing the original.
  std::lock_guard lock(recCopy_.mutex);
  return recCopy_.status;
}

common::Task<void> Dashboard::runRecCopy() {
  // A pass blocks (file copies): off the pool.
  co_await everyPeriod(recCopyClock(), kRecCopyPeriod, [this] { return common::OffPool([this] { recCopyOnce(); }); });
}

void Dashboard::recCopyReport(const std::string& problem) {
  {
    std::lock_guard lock(recCopy_.mutex);
    // Status.Error doubles as the memory of what was told: an unchanged problem ends here, a
    // different one replaces it and is told. The lock is released before the log and the alert.
    if (recCopy_.status.Error == problem) return;
    recCopy_.status.Error = problem;
  }
  Log(logger::Level::Warn, "second copy: %s", problem);
  localAlert(logger::Level::Warn, "second copy of the recordings" + alertWhere() + ": " + problem);
}

void Dashboard::recCopyOnce() {
  // 1-3. The setting, and the one pass at a time.
  const recCopy set = recMetaViewOK().first.Copy;
  {
    std::lock_guard lock(recCopy_.mutex);
    // The periodic loop and the pass started by onRecCopy can meet. The later one leaves without
    // touching the status, so two passes never write the same temporary file.
    if (recCopy_.running) return;
    recCopy_.status.Enabled = set.Enabled;
    recCopy_.status.Folder = set.Folder;
    // Turning the copy off drops the pending work and the problem, but the totals Copied and Bytes
    // stay.
    if (!set.Enabled || set.Folder.empty()) {
      recCopy_.status.Pending = 0;
      recCopy_.status.Waiting = 0;
      recCopy_.status.Error.clear();
      return;
    }
    recCopy_.running = true;
  }
  // The destructor ends the pass on every way out below. It locks the mutex itself, so no return
  // may happen while this function still holds that lock.
  struct endPass {
    recCopyState& s;
    ~endPass() {
      std::lock_guard lock(s.mutex);
      s.running = false;
      s.status.Copying.clear();
    }
  } end{recCopy_};
  const std::string& folder = set.Folder;

  // 4. The folder.
  if (!isFolder(folder)) {
    // This comes before any copying because copyFileAtomic makes missing folders, and would
    // otherwise create the copy folder itself while its disk is away.
    recCopyReport(unreachable(folder));
    return;
  }

  // 5. The list and the free space.
  const auto c = Parent->APIConfigSnapshot();
  if (!c) return;
  int waiting = 0;
  const auto jobs = recCopyJobs(*c, folder, waiting);
  auto freeOf = [&]() -> uint64_t {
    // An unknown amount becomes 0, which the loop below takes as "don't check", not as a full
    // disk.
    auto d = diskSpace(folder);
    return d ? d->free : 0;
  };
  uint64_t free = freeOf();
  {
    std::lock_guard lock(recCopy_.mutex);
    recCopy_.status.Pending = static_cast<int>(jobs.size());
    recCopy_.status.Waiting = waiting;
    recCopy_.status.Checked = common::LocalTime::In(wall().WallNow());
    recCopy_.status.FreeDest = free;
  }

  // 6. One file at a time.
  int failures = 0;
  std::optional<common::Error> first;
  for (size_t i = 0; i < jobs.size(); ++i) {
    const auto& job = jobs[i];
    if (closing_->IsSet()) return;
    // With 2048 bytes free and a file of 4096 the pass ends here, before anything is written.
    // Later, smaller files are not tried either.
    if (free != 0 && free < static_cast<uint64_t>(job.size)) {
      recCopyReport(common::Sprintf("the folder %s is full (%s free)", folder, humanBytes(static_cast<int64_t>(free))));
      return;
    }
    bool paused = false;
    {
      std::lock_guard lock(recCopy_.mutex);
      recCopy_.status.Copying = job.src;
      const auto it = recCopy_.failed.find(job.src);
      // A copy that failed at 12:00 is passed over until 12:30, when the difference is no longer
      // below the 30 minutes and the file is tried again.
      paused = it != recCopy_.failed.end() && recCopyClock().Now() - it->second < kRecCopyRetry;
    }
    if (paused) {
      ++failures;
      continue;
    }
    auto st = CopyFile ? CopyFile(job.src, job.dst) : copyFileAtomic(job.src, job.dst, closing_.get());
    if (st) {
      {
        std::lock_guard lock(recCopy_.mutex);
        recCopy_.failed.erase(job.src);
      }
      // The free space is asked again after each copy, outside the lock since it is disk work, so
      // that the next file is measured against what is really left.
      free = freeOf();
      std::lock_guard lock(recCopy_.mutex);
      auto& s = recCopy_.status;
      s.Copied++;
      s.Bytes += job.size;
      s.Last = common::LocalTime::In(wall().WallNow());
      // Counted by position in the list: after the first of three jobs two are left.
      s.Pending = static_cast<int>(jobs.size() - i - 1);
      s.FreeDest = free;
      continue;
    }
    // A copy stopped by closing is no failure of the file, so it is neither reported nor given a
    // pause.
    if (closing_->IsSet()) return;
    // Deleted since the listing (the cleanup): dropped without a word.
    if (st.error().Is(platform::ErrNotExist) && !platform::Exists(job.src)) continue;
    // When the whole folder went away, the file is not to blame: without this check it would get a
    // pause of 30 minutes and delay its copy after the disk returns.
    if (!isFolder(folder)) {
      recCopyReport(unreachable(folder));
      return;
    }
    {
      std::lock_guard lock(recCopy_.mutex);
      recCopy_.failed[job.src] = recCopyClock().Now();
    }
    ++failures;
    if (!first) {
      first = common::Error(
          common::Sprintf("%s can't be copied: %s", fs::path(job.src).filename().string(), st.error().Message()));
    }
  }

  // 7-10. The outcome.
  {
    // Set only after the whole list, so a pass that ended early leaves the number of the last
    // complete one.
    std::lock_guard lock(recCopy_.mutex);
    recCopy_.status.Failed = failures;
  }
  if (first) {
    // The count includes files still in their pause, while the quoted error is the first one met
    // in this pass.
    if (failures > 1) {
      recCopyReport(common::Sprintf("%d files can't be copied (tried again every %d minutes); first: %s", failures,
                                    static_cast<int>(kRecCopyRetry.count()), first->Message()));
    } else {
      recCopyReport(std::string(first->Message()));
    }
    return;
  }
  if (failures > 0) return;  // only files in their pause: the last problem stays
  bool was = false;
  {
    std::lock_guard lock(recCopy_.mutex);
    // Remembered before clearing, so the good news is told only after a problem and not on every
    // quiet pass.
    was = !recCopy_.status.Error.empty();
    recCopy_.status.Error.clear();
  }
  if (was) events_.Add(logger::Level::Info, "second copy of the recordings works again");
}

std::vector<recCopyJob> Dashboard::recCopyJobs(const conf::Conf& c, const std::string& folder, int& waiting) {
  std::vector<recCopyJob> jobs;
  std::set<std::string> seen;
  const std::string recDir = recordingsDir(c);
  const auto now = wall().WallNow();
  // Without ffmpeg the re-compression takes nothing: no recording waits.
  const bool compressing = c.RecordCompress && ndi::worker::FindFFmpeg(c.NDIFFmpegPath).has_value();
  // Size alone decides: a copy of equal size is taken as done without comparing contents or times,
  // which keeps a pass over many recordings cheap.
  auto copied = [](const std::string& dst, int64_t size) {
    auto d = platform::Stamp(dst);
    return d && d->Size == size;
  };

  // 1. The recordings, paths by name, each path's files oldest first.
  for (const auto& sp : configuredPaths(c)) {
    const auto it = c.Paths.find(sp.Name);
    if (it == c.Paths.end()) continue;
    const auto& pc = it->second;
    auto segs = recordstore::FindSegments(pc, sp.Name, std::nullopt, std::nullopt);
    if (!segs) continue;
    for (size_t i = 0; i < segs->size(); ++i) {
      // The segments come oldest first, so the last one is the file a recording path may still be
      // appending to, however old its last write looks.
      if (i + 1 == segs->size() && pc.Record) continue;  // being written
      const std::string& file = (*segs)[i].Fpath;
      auto stamp = platform::Stamp(file);
      if (!stamp || now - stamp->Modified < kRecFinishedAge) continue;
      std::string dst = recCopyDest(folder, recDir, sp.Name, file);
      if (copied(dst, stamp->Size)) continue;
      // Noted before the wait is decided, so that a file left for the re-compression keeps its
      // measured rate from pass to pass.
      seen.insert(file);
      if (compressing && pc.RecordFormat == "fmp4" && recCopyWaitCompress(c, file, *stamp)) {
        ++waiting;
        continue;
      }
      jobs.push_back({file, std::move(dst), stamp->Size});
    }
  }

  // 2. The clips by identifier: no wait for them.
  std::vector<std::string> ids;
  std::error_code ec;
  // A clips folder that doesn't exist sets the error code, and the loop then simply runs zero
  // times.
  for (fs::directory_iterator it(clipsDir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code dec;
    const std::string id = it->path().filename().string();
    if (isClipID(id) && it->is_directory(dec)) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  for (const auto& id : ids) {
    for (const char* name : {"clip.mp4", "clip.json"}) {
      const std::string file = clipFile(id, name);
      auto stamp = platform::Stamp(file);
      if (!stamp) continue;
      std::string dst = (fs::path(folder) / "clips" / id / name).string();
      if (copied(dst, stamp->Size)) continue;
      jobs.push_back({file, std::move(dst), stamp->Size});
    }
  }

  // 3. The rate cache keeps only the files that still wait.
  std::lock_guard lock(recCopy_.mutex);
  std::erase_if(recCopy_.mbps, [&](const auto& e) { return !seen.contains(e.first); });
  return jobs;
}

bool Dashboard::recCopyWaitCompress(const conf::Conf& c, const std::string& file, const platform::FileStamp& stamp) {
  // A file the re-compression gave up on is copied as it is.
  if (recompress_.gaveUp(file, stamp, recCopyClock().Now())) return false;
  std::optional<double> rate;
  {
    std::lock_guard lock(recCopy_.mutex);
    const auto it = recCopy_.mbps.find(file);
    // A rate holds only for the size it was measured at. Once the re-compression has replaced the
    // file, the size differs and the rate is measured anew.
    if (it != recCopy_.mbps.end() && it->second.size == stamp.Size) rate = it->second.mbps;
  }
  if (!rate) {
    auto info = playback::SegmentInfo(file);
    // A file whose information can't be read gets rate 0, which is cached as well, so it is not
    // opened again on each pass while its size stays. The reading happens between the two locks,
    // not under one.
    rate = info ? recompressRate(stamp.Size, *info) : 0;
    std::lock_guard lock(recCopy_.mutex);
    recCopy_.mbps[file] = recCopyInfo{stamp.Size, *rate};
  }
  return recompressOver(*rate, c.RecordCompressMbps);
}

common::Task<void> Dashboard::onRecCopy(Context& ctx) {
  auto body = co_await httpp::ReadAll(*ctx.Req.Body, kMaxJSONBody);
  if (!body) {
    co_await writeError(ctx, 400, body.error());
    co_return;
  }
  auto req = decodeRecCopyRequest(*body);
  if (!req) {
    co_await writeError(ctx, 400, req.error());
    co_return;
  }
  recCopy set{req->enabled, std::string(conf::unicode::TrimSpace(req->folder))};
  if (set.Enabled) {
    const auto c = Parent->APIConfigSnapshot();
    // The recordings folder may be relative, and a relative and an absolute path have no relative
    // form, so inside() would call every folder outside. Hence the absolute form below.
    const std::string recDir = c ? recordingsDir(*c) : ".";
    auto folder = co_await common::OffPool([&] {
      std::error_code ec;
      const fs::path abs = fs::absolute(recDir, ec);
      return checkRecCopyFolder(set.Folder, ec ? recDir : abs.string());
    });
    if (!folder) {
      co_await writeError(ctx, 400, folder.error());
      co_return;
    }
    // What is stored is the cleaned path, so " /copy/ " is kept as "/copy".
    set.Folder = std::move(*folder);
  }
  auto st = co_await common::OffPool([&] {
    return updateRecMeta([&](recMeta& m) {
      m.Copy = set;
      return common::Ok();
    });
  });
  if (!st) {
    co_await writeError(ctx, 500, st.error());
    co_return;
  }
  Log(logger::Level::Info, "second copy of the recordings: %s (by %s)", set.Enabled ? "to " + set.Folder : "off",
      ctx.Req.RemoteAddr);
  // A pass at once, counted with the loops so that Close waits for it.
  startLoop([this] { return common::OffPool([this] { recCopyOnce(); }); });
  // The answer doesn't wait for the copying; the panel follows the pass through recCopyView.
  co_await writeOK(ctx);
}

}  // namespace velm::dashboard
