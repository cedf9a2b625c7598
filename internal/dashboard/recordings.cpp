// The recordings list and its takes.
#include "internal/dashboard/recordings.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <span>
#include <thread>

#include "common/blocking.hpp"
#include "common/format.hpp"
#include "common/url.hpp"
#include "internal/conf/conf.hpp"
#include "internal/dashboard/dashboard.hpp"
#include "internal/dashboard/paths.hpp"
#include "internal/dashboard/rec_helpers.hpp"
#include "internal/playback/clip.hpp"
#include "internal/playback/get_bridge.hpp"
#include "internal/playback/parse.hpp"
#include "internal/recordstore/segment.hpp"
#include "platform/file.hpp"

namespace velm::dashboard {

namespace httpp = protocols::httpp;

namespace {

using TimePoint = std::chrono::system_clock::time_point;

// One continuous stretch of recording.
struct piece {
  recTime start;
  TimePoint end;
};

double lengthSeconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// The earliest cut c with after < c <= upTo; `after` none: from the
// beginning.
std::optional<TimePoint> firstCut(const std::vector<recTime>& cuts, std::optional<TimePoint> after, TimePoint upTo) {
  // The cuts needn't be sorted. The lower bound is left out and the upper one included, so
  // consecutive ranges never report the same cut twice: with cuts at 12:00 and 12:05, the range
  // after 12:00 up to 12:05 gives 12:05 alone.
  std::optional<TimePoint> best;
  for (const auto& c : cuts) {
    if ((after && c.Time <= *after) || c.Time > upTo) continue;
    if (!best || c.Time < *best) best = c.Time;
  }
  return best;
}

// The longest clip.
constexpr std::chrono::hours kMaxClip{12};

std::string queryOf(const httpp::Context& ctx, std::string_view key) {
  // A query that can't be parsed, a missing key and an empty value all read as "", so callers
  // can't tell them apart.
  auto q = common::ParseQuery(ctx.Req.URL.RawQuery);
  if (!q) return "";
  return common::QueryValue(*q, key).value_or("");
}

// An instant as the local wall clock reads it, for a file name:
// YYYY-MM-DD_HH-MM-SS, or HH-MM-SS without the date.
std::string clipStamp(TimePoint t, bool withDate) {
  // Dashes replace the usual colons, which Windows doesn't allow in file names.
  const auto f = common::LocalTime::In(t).Fields();
  if (!withDate) return common::Sprintf("%02d-%02d-%02d", f.Hour, f.Minute, f.Second);
  return common::Sprintf("%04d-%02d-%02d_%02d-%02d-%02d", f.Year, f.Month, f.Day, f.Hour, f.Minute, f.Second);
}

// The response of a clip: nothing until the first bytes, then the header
// with them; from then on the bytes pass through.
class clipWriter {
 public:
  clipWriter(httpp::Context& ctx, std::string filename) : ctx_(ctx), filename_(std::move(filename)) {}

  common::Task<common::Status> Write(std::string_view data) {
    if (!written_) {
      // Set before the first await, so a write that fails still counts as a response begun; after
      // that an error status can no longer be sent.
      written_ = true;
      auto& h = ctx_.Writer.Header();
      h.Set("Content-Type", "video/mp4");
      h.Set("Cache-Control", "no-store");
      if (!filename_.empty()) h.Set("Content-Disposition", contentDisposition(filename_));
      ctx_.Writer.WriteHeader(200);
    }
    co_return co_await ctx_.Writer.Write(data);
  }
  [[nodiscard]] bool Written() const { return written_; }

 private:
  httpp::Context& ctx_;
  std::string filename_;
  bool written_ = false;
};

// An instant shown in the zone of `zone`.
recTime at(TimePoint t, const recTime& zone) { return recTime{t, zone.Offset}; }

}  // namespace

defs::JSON recordingSegment::MarshalJSON() const {
  defs::JSON j = defs::JSON::object();
  j["start"] = recTimeText(Start);
  j["duration"] = Duration;
  j["size"] = Size;
  return j;
}

defs::JSON recordingTake::MarshalJSON() const {
  defs::JSON j = defs::JSON::object();
  j["start"] = recTimeText(Start);
  j["end"] = recTimeText(End);
  j["recorded"] = Recorded;
  j["breaks"] = Breaks;
  j["size"] = Size;
  j["live"] = Live;
  j["kept"] = Kept;
  j["keptBy"] = KeptBy;
  defs::JSON files = defs::JSON::array();
  for (const auto& f : Files) files.push_back(recTimeText(f));
  j["files"] = std::move(files);
  if (!Title.empty()) j["title"] = Title;
  return j;
}

defs::JSON pathRecordings::MarshalJSON() const {
  defs::JSON j = defs::JSON::object();
  j["name"] = Name;
  j["label"] = Label;
  j["record"] = Record;
  j["deleteAfter"] = DeleteAfter;
  j["segmentDuration"] = SegmentLen;
  j["format"] = Format;
  j["srtBuffer"] = SRTBuffer;
  defs::JSON segs = defs::JSON::array();
  for (const auto& s : Segments) segs.push_back(s.MarshalJSON());
  j["segments"] = std::move(segs);
  defs::JSON takes = defs::JSON::array();
  for (const auto& t : Takes) takes.push_back(t.MarshalJSON());
  j["takes"] = std::move(takes);
  j["totalSize"] = TotalSize;
  return j;
}

// Works in four steps: collect the pieces, join them into takes, match the files to the takes,
// then decide whether the newest take is live. These steps need oldest-first order, so `files`
// must come sorted and the result is reversed only at the end. For pieces 12:00 to 12:10 and 12:12
// to 12:20 the outcome is one take ending 12:20 with Recorded 1080 seconds and Breaks 1; a cut at
// 12:11 makes it two takes.
std::vector<recordingTake> takesOf(const conf::Path& pc, const std::optional<std::vector<playback::Span>>& spans,
                                   const std::vector<recordstore::Segment>& files, const std::vector<int64_t>& sizes,
                                   bool recording, const std::vector<recTime>& cuts, recTimePoint now) {
  std::vector<piece> pieces;
  if (spans) {
    for (const auto& s : *spans) {
      pieces.push_back(piece{s.Start, s.Start.Time + std::chrono::duration_cast<TimePoint::duration>(s.Duration)});
    }
  }
  // Files that no span holds (all files without spans) are pieces from
  // their start to their estimated end, cut short by a STOP. With the
  // spans in order of start, as the files are, the spans that begin early
  // enough for a file only grow from one file to the next, and the file is
  // held when the latest end among them reaches past it.
  const size_t spanCount = pieces.size();
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](const piece& a, const piece& b) { return a.start.Time < b.start.Time; });
  size_t begun = 0;
  std::optional<TimePoint> latestEnd;
  for (size_t i = 0; i < files.size(); ++i) {
    const TimePoint fs = files[i].Start.Time;
    for (; begun < spanCount && pieces[begun].start.Time - kTakeSlack <= fs; ++begun) {
      if (!latestEnd || pieces[begun].end > *latestEnd) latestEnd = pieces[begun].end;
    }
    // With the latest end at 12:10:00, a file starting 12:10:00.5 is held, while one starting
    // 12:10:01 becomes a piece of its own.
    if (latestEnd && fs < *latestEnd + kTakeSlack) continue;
    TimePoint end = estimatedSegmentEnd(pc, files, i, recording, now);
    if (auto c = firstCut(cuts, fs, end)) end = *c;
    pieces.push_back(piece{files[i].Start, end});
  }
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](const piece& a, const piece& b) { return a.start.Time < b.start.Time; });

  std::vector<recordingTake> takes;
  std::optional<TimePoint> prevStart;
  for (const auto& p : pieces) {
    // Measured from the previous piece's start, not its end, so a cut that fell while that piece
    // was running separates the two as well. For the first piece the result doesn't matter, since
    // there is no take yet.
    const bool stopped = firstCut(cuts, prevStart, p.start.Time).has_value();
    prevStart = p.start.Time;
    const double length = lengthSeconds(p.end - p.start.Time);
    // A gap of exactly 30 minutes already starts a new take; it is measured from the latest end so
    // far.
    if (takes.empty() || p.start.Time - takes.back().End.Time >= kTakeGap || stopped) {
      recordingTake t;
      t.Start = p.start;
      t.End = at(p.end, p.start);
      t.Recorded = length;
      takes.push_back(std::move(t));
      continue;
    }
    recordingTake& t = takes.back();
    if (p.start.Time - t.End.Time > kTakeBreak) ++t.Breaks;
    if (p.end > t.End.Time) t.End = at(p.end, p.start);
    t.Recorded += length;
  }

  for (size_t i = 0; i < files.size(); ++i) {
    const TimePoint fs = files[i].Start.Time;
    for (auto& t : takes) {
      // The first match wins, so a file near the border of two takes is counted once, in the older
      // one.
      if (t.Start.Time - kTakeSlack <= fs && fs <= t.End.Time + kTakeSlack) {
        t.Files.push_back(files[i].Start);
        t.Size += i < sizes.size() ? sizes[i] : 0;
        break;
      }
    }
  }

  if (recording && !takes.empty()) {
    recordingTake& last = takes.back();
    // Only the newest take can be live. With a last end of 12:05 it is live at 12:34 and no longer
    // at 12:35; a cut after the last piece began ends it at once. There is a piece whenever there
    // is a take, so back() is valid.
    last.Live = now - last.End.Time < kTakeGap && !firstCut(cuts, pieces.back().start.Time, now);
  }
  std::reverse(takes.begin(), takes.end());
  return takes;
}

std::vector<recordingTake> recordingTakes(const conf::Path& pc, const std::string& /*name*/,
                                          const std::vector<recordstore::Segment>& files,
                                          const std::vector<int64_t>& sizes, bool recording,
                                          const std::vector<recTime>& cuts, recTimePoint now) {
  std::optional<std::vector<playback::Span>> spans;
  // The files were listed already: the playback reader joins them as it
  // would list them itself.
  if (pc.RecordFormat == "fmp4" && !files.empty()) spans = playback::SpansOf(files);
  return takesOf(pc, spans, files, sizes, recording, cuts, now);
}

// Runs in two passes. The first lists and stamps each path's files and gathers the fMP4 ones into
// one batch; the second takes each path's share out of the parsed batch and builds its takes.
// `out` and `found` grow together, so index k means the same path in both.
std::vector<pathRecordings> listRecordings(const conf::Conf& c, const recMeta& m, recTimePoint now) {
  static const std::vector<recTime> kNoCuts;
  // Each file is stat'ed once: its size goes into the list and its stamp
  // lets the playback reader's cache answer for it. The fMP4 files of all
  // paths are read for spans in one batch, by one pool of readers.
  struct listed {
    const conf::Path* pc = nullptr;
    std::vector<recordstore::Segment> files;
    std::vector<int64_t> sizes;
    std::optional<size_t> batchAt;  // where its files begin in the batch
  };
  std::vector<pathRecordings> out;
  std::vector<listed> found;
  std::vector<recordstore::Segment> batch;
  std::vector<playback::SegmentStamp> stamps;
  for (const streamPath& sp : configuredPaths(c)) {
    const auto it = c.Paths.find(sp.Name);
    if (it == c.Paths.end()) continue;
    const conf::Path& pc = it->second;
    pathRecordings r;
    r.Name = sp.Name;
    r.Label = sp.Label;
    r.Record = pc.Record;
    r.DeleteAfter = durationText(pc.RecordDeleteAfter);
    r.SegmentLen = durationText(pc.RecordSegmentDuration);
    r.Format = pc.RecordFormat.String();
    r.SRTBuffer = durationText(pc.SRTBuffer);
    listed l;
    l.pc = &pc;
    if (auto files = recordstore::FindSegments(pc, sp.Name, std::nullopt, std::nullopt)) {
      l.files = std::move(*files);
      const bool spans = pc.RecordFormat == "fmp4";
      // If the first path brings 3 fMP4 files, its share begins at 0 and the next fMP4 path's at
      // 3; paths in other formats add nothing.
      if (spans) l.batchAt = batch.size();
      l.sizes.reserve(l.files.size());
      r.Segments.reserve(l.files.size());
      for (size_t i = 0; i < l.files.size(); ++i) {
        const auto& f = l.files[i];
        auto st = platform::Stamp(f.Fpath);
        const int64_t size = st ? st->Size : 0;
        l.sizes.push_back(size);
        r.TotalSize += size;
        // Start to start, so a pause between two files counts towards the earlier one: files at
        // 12:00:00 and 12:01:00 give 60 for the first.
        const double d = i + 1 < l.files.size() ? lengthSeconds(l.files[i + 1].Start.Time - f.Start.Time) : 0;
        r.Segments.push_back(recordingSegment{f.Start, d, size});
        if (spans) {
          batch.push_back(f);
          // Moved only after the size was read from it. A failed stamp is passed on too, which
          // keeps stamps and batch aligned by index.
          stamps.push_back(std::move(st));
        }
      }
    }
    out.push_back(std::move(r));
    found.push_back(std::move(l));
  }

  const auto parsed = playback::parseSegments(batch, stamps);
  for (size_t k = 0; k < out.size(); ++k) {
    const listed& l = found[k];
    pathRecordings& r = out[k];
    if (l.files.empty()) continue;
    std::optional<std::vector<playback::Span>> spans;
    if (l.batchAt) {
      // Relies on parsed.segments having one entry per batch file, in the same order.
      spans = playback::SpansOf(std::span(parsed.segments).subspan(*l.batchAt, l.files.size()));
    }
    const auto cuts = m.Cuts.find(r.Name);
    r.Takes = takesOf(*l.pc, spans, l.files, l.sizes, l.pc->Record, cuts != m.Cuts.end() ? cuts->second : kNoCuts, now);
    for (auto& t : r.Takes) {
      // A live take is still growing, so keeps and titles are matched up to now rather than to its
      // last known end.
      const TimePoint end = t.Live ? now : t.End.Time;
      t.KeptBy = m.recKeptBy(r.Name, t.Start.Time, end, now);
      t.Kept = !t.KeptBy.empty();
      t.Title = m.titleOf(r.Name, t.Start.Time, end);
    }
    std::reverse(r.Segments.begin(), r.Segments.end());
  }
  return out;
}

void Dashboard::routesRecordings(httpp::RouterGroup& g) {
  route(g, "GET", "/recordings", &Dashboard::onRecordings);
  route(g, "GET", "/recordings/file", &Dashboard::onRecordingFile);
  route(g, "GET", "/recordings/clip", &Dashboard::onRecordingClip);
  route(g, "POST", "/recordings/delete", &Dashboard::onRecordingDelete);
  route(g, "POST", "/recordings/reveal", &Dashboard::onRecordingReveal);
}

// Answers in stages: the request is validated, then `check` only reports whether files exist for
// the range, and otherwise a clip is muxed on its own thread while this coroutine passes the
// chunks on. The header goes out with the first chunk, so a failure before it still gets a 404 or
// 500, and one after it can only break off the response.
common::Task<void> Dashboard::onRecordingClip(Context& ctx) {
  auto start = common::ParseRFC3339(queryOf(ctx, "start"));
  auto end = common::ParseRFC3339(queryOf(ctx, "end"));
  if (!start || !end) {
    co_await writeError(ctx, 400, common::Error("invalid start or end"));
    co_return;
  }
  const auto length = std::chrono::duration_cast<std::chrono::nanoseconds>(end->Time - start->Time);
  if (length <= std::chrono::nanoseconds(0)) {
    co_await writeError(ctx, 400, common::Error("the end must be after the start"));
    co_return;
  }
  // Exactly 12 hours is still allowed.
  if (length > kMaxClip) {
    co_await writeError(ctx, 400,
                        common::Error(common::Sprintf("a clip can be %s long at most", durationText(kMaxClip))));
    co_return;
  }
  const std::string name = queryOf(ctx, "path");
  auto snapshot = Parent->APIConfigSnapshot();
  // A copy of the settings, because the muxing thread may outlive this request. It is filled only
  // when the name is among the configured paths as well as in Paths.
  std::optional<conf::Path> pc;
  if (snapshot) {
    for (const auto& p : configuredPaths(*snapshot)) {
      if (p.Name != name) continue;
      if (const auto it = snapshot->Paths.find(name); it != snapshot->Paths.end()) pc = it->second;
    }
  }
  if (!pc) {
    co_await writeError(ctx, 404, common::Error(common::Sprintf("path '%s' not found", name)));
    co_return;
  }
  if (!(pc->RecordFormat == "fmp4")) {
    co_await writeError(ctx, 400, common::Error("clips can be made only from recordings in fMP4 format"));
    co_return;
  }
  auto nothing = [](const common::Error& err) {
    return err.Is(recordstore::ErrNoSegmentsFound) || err.Is(recordstore::ErrFolderMissing) ||
           err.Is(platform::ErrNotExist);
  };
  if (!queryOf(ctx, "check").empty()) {
    const bool found = co_await common::OffPool(
        [&] { return recordstore::FindSegments(*pc, name, start->Time, end->Time).has_value(); });
    if (!found) {
      co_await writeError(ctx, 404, common::Error("nothing was recorded between these times"));
      co_return;
    }
    co_await writeOK(ctx);
    co_return;
  }

  std::string filename;
  // With `inline` the name stays empty, which drops the Content-Disposition header and the log
  // line at the end.
  if (queryOf(ctx, "inline").empty()) {
    std::string safe = name;
    std::replace(safe.begin(), safe.end(), '/', '_');
    // For studio/cam this gives studio_cam_2026-03-01_12-00-00_to_12-05-00.mp4; a title in the
    // metadata takes its place below.
    filename = common::Sprintf("%s_%s_to_%s.mp4", safe, clipStamp(start->Time, true), clipStamp(end->Time, false));
    auto title = co_await common::OffPool(
        [&] { return zipName(recMetaViewOK().first.titleOf(name, start->Time, start->Time)); });
    if (!title.empty()) filename = title + ".mp4";
  }

  // The muxer runs on a thread of its own; its output goes out as it comes.
  auto bridge = std::make_shared<playback::GetBridge>();
  // Written by the muxing thread and read here only after the join, so it needs no lock.
  auto result = std::make_shared<common::Status>(common::Ok());
  std::thread muxing([bridge, result, pc = *pc, name, from = start->Time, length] {
    *result = playback::WriteMP4ClipLen(*bridge, pc, name, from, length).second;
    // Comes after the result is stored; it ends the loop over Next below.
    bridge->Finish();
  });
  // Should this task end early (it may be cancelled while it waits), the
  // muxer is told to stop and left to finish on its own: it holds only
  // what it was given.
  struct muxerGuard {
    std::shared_ptr<playback::GetBridge> bridge;
    std::thread& thread;
    bool joining = false;
    ~muxerGuard() {
      if (joining || !thread.joinable()) return;
      bridge->ClientGone();
      // A std::thread destroyed while still joinable terminates the program, hence the detach.
      thread.detach();
    }
  };
  // Declared after the thread, so it is destroyed first and can still act on it.
  muxerGuard guard{bridge, muxing};
  clipWriter cw(ctx, filename);
  bool clientGone = false;
  while (auto chunk = co_await bridge->Next()) {
    // After a failed write the remaining chunks are taken and dropped, so the loop ends when the
    // muxer does.
    if (clientGone) continue;
    if (auto st = co_await cw.Write(*chunk); !st) {
      clientGone = true;
      bridge->ClientGone();
    }
  }
  guard.joining = true;
  co_await common::OffPool([&] { muxing.join(); });
  if (clientGone) co_return;
  if (!*result) {
    if (cw.Written()) {
      // A short file must not look complete.
      Log(logger::Level::Warn, "clip of '%s' cut short: %s", name, result->error().Message());
      ctx.Writer.Abort();
      ctx.Abort();
      co_return;
    }
    if (nothing(result->error())) {
      co_await writeError(ctx, 404, common::Error("nothing was recorded between these times"));
    } else {
      co_await writeError(ctx, 500, result->error());
    }
    co_return;
  }
  if (!filename.empty()) {
    std::string when;
    common::LocalTime::In(start->Time).AppendDateTime(when, '-', ' ');
    Log(logger::Level::Info, "clip of '%s' downloaded: %s, %s (by %s)", name, when,
        durationText(std::chrono::round<std::chrono::seconds>(length)), ctx.Req.RemoteAddr);
  }
}

common::Task<void> Dashboard::onRecordings(Context& ctx) {
  auto snapshot = Parent->APIConfigSnapshot();
  // Taken once, so the takes of all paths are judged against the same instant.
  const recTimePoint now = wall().WallNow();
  auto items = co_await common::OffPool([&] {
    auto meta = recMetaViewOK().first;
    std::vector<pathRecordings> list;
    // Without a configuration the list stays empty and the answer is still 200.
    if (snapshot) list = listRecordings(*snapshot, meta, now);
    return list;
  });
  defs::JSON arr = defs::JSON::array();
  for (const auto& p : items) arr.push_back(p.MarshalJSON());
  defs::JSON out = defs::JSON::object();
  out["items"] = std::move(arr);
  co_await writeJSON(ctx, 200, out);
}

}  // namespace velm::dashboard
