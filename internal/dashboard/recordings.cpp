// The recordings list and its takes.
#include "internal/dashboard/recordings.hpp"

#include <algorithm>

#include "common/blocking.hpp"
#include "internal/conf/conf.hpp"
#include "internal/dashboard/dashboard.hpp"
#include "internal/dashboard/paths.hpp"
#include "internal/dashboard/rec_helpers.hpp"
#include "internal/playback/clip.hpp"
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
  std::optional<TimePoint> best;
  for (const auto& c : cuts) {
    if ((after && c.Time <= *after) || c.Time > upTo) continue;
    if (!best || c.Time < *best) best = c.Time;
  }
  return best;
}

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
  // their start to their estimated end, cut short by a STOP.
  const size_t spanCount = pieces.size();
  for (size_t i = 0; i < files.size(); ++i) {
    const TimePoint fs = files[i].Start.Time;
    const bool held =
        std::any_of(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(spanCount),
                    [&](const piece& p) { return p.start.Time - kTakeSlack <= fs && fs < p.end + kTakeSlack; });
    if (held) continue;
    TimePoint end = estimatedSegmentEnd(pc, files, i, recording, now);
    if (auto c = firstCut(cuts, fs, end)) end = *c;
    pieces.push_back(piece{files[i].Start, end});
  }
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](const piece& a, const piece& b) { return a.start.Time < b.start.Time; });

  std::vector<recordingTake> takes;
  std::optional<TimePoint> prevStart;
  for (const auto& p : pieces) {
    const bool stopped = firstCut(cuts, prevStart, p.start.Time).has_value();
    prevStart = p.start.Time;
    const double length = lengthSeconds(p.end - p.start.Time);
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
      if (t.Start.Time - kTakeSlack <= fs && fs <= t.End.Time + kTakeSlack) {
        t.Files.push_back(files[i].Start);
        t.Size += i < sizes.size() ? sizes[i] : 0;
        break;
      }
    }
  }

  if (recording && !takes.empty()) {
    recordingTake& last = takes.back();
    last.Live = now - last.End.Time < kTakeGap && !firstCut(cuts, pieces.back().start.Time, now);
  }
  std::reverse(takes.begin(), takes.end());
  return takes;
}

std::vector<recordingTake> recordingTakes(const conf::Path& pc, const std::string& name,
                                          const std::vector<recordstore::Segment>& files,
                                          const std::vector<int64_t>& sizes, bool recording,
                                          const std::vector<recTime>& cuts, recTimePoint now) {
  std::optional<std::vector<playback::Span>> spans;
  if (pc.RecordFormat == "fmp4") {
    if (auto s = playback::RecordedSpans(pc, name)) spans = std::move(*s);
  }
  return takesOf(pc, spans, files, sizes, recording, cuts, now);
}

std::vector<pathRecordings> listRecordings(const conf::Conf& c, const recMeta& m, recTimePoint now) {
  static const std::vector<recTime> kNoCuts;
  std::vector<pathRecordings> out;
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
    auto files = recordstore::FindSegments(pc, sp.Name, std::nullopt, std::nullopt);
    if (files) {
      std::vector<int64_t> sizes;
      sizes.reserve(files->size());
      r.Segments.reserve(files->size());
      for (size_t i = 0; i < files->size(); ++i) {
        const auto& f = (*files)[i];
        auto st = platform::Stamp(f.Fpath);
        const int64_t size = st ? st->Size : 0;
        sizes.push_back(size);
        r.TotalSize += size;
        const double d = i + 1 < files->size() ? lengthSeconds((*files)[i + 1].Start.Time - f.Start.Time) : 0;
        r.Segments.push_back(recordingSegment{f.Start, d, size});
      }
      const auto cuts = m.Cuts.find(sp.Name);
      r.Takes =
          recordingTakes(pc, sp.Name, *files, sizes, pc.Record, cuts != m.Cuts.end() ? cuts->second : kNoCuts, now);
      for (auto& t : r.Takes) {
        const TimePoint end = t.Live ? now : t.End.Time;
        t.KeptBy = m.recKeptBy(sp.Name, t.Start.Time, end, now);
        t.Kept = !t.KeptBy.empty();
        t.Title = m.titleOf(sp.Name, t.Start.Time, end);
      }
      std::reverse(r.Segments.begin(), r.Segments.end());
    }
    out.push_back(std::move(r));
  }
  return out;
}

void Dashboard::routesRecordings(httpp::RouterGroup& g) {
  route(g, "GET", "/recordings", &Dashboard::onRecordings);
  route(g, "GET", "/recordings/file", &Dashboard::onRecordingFile);
  route(g, "POST", "/recordings/delete", &Dashboard::onRecordingDelete);
}

common::Task<void> Dashboard::onRecordings(Context& ctx) {
  auto snapshot = Parent->APIConfigSnapshot();
  const recTimePoint now = wall().WallNow();
  auto items = co_await common::OffPool([&] {
    auto meta = recMetaViewOK().first;
    std::vector<pathRecordings> list;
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
