/*
 * Muxes recorded segments into one output and reports which time ranges are recorded. Both muxing
 * functions write the first segment's tracks once, then place each segment on the output's
 * timeline by an offset that counts from the requested start. seekAndMux ends at the first break
 * between segments, while WriteMP4ClipLen closes the gap and goes on as long as the tracks stay
 * equal. The span functions work on parsed segments and mux nothing.
 */
#include "internal/playback/clip.hpp"

#include <algorithm>
#include <memory>
#include <optional>

#include "internal/playback/parse.hpp"

namespace velm::playback {

namespace {

using std::chrono::duration_cast;

struct OpenSegment {
  std::shared_ptr<SegmentFile> file;
  SegmentHeader header;
};

common::Result<OpenSegment> openSegment(const recordstore::Segment& seg) {
  auto f = SegmentFile::Open(seg.Fpath);
  if (!f) return common::Fail(f.error());
  auto h = segmentFMP4ReadHeader(**f);
  if (!h) return common::Fail(h.error());
  return OpenSegment{std::move(*f), std::move(*h)};
}

// Copies the tracks alone, so that the rest of a segment's init, such as the box segmentFMP4Rlxi
// looks up, stays out of the output.
pelkora::fmp4::Init tracksOnly(const pelkora::fmp4::Init& init) {
  pelkora::fmp4::Init out;
  out.Tracks = init.Tracks;
  return out;
}

// Negative when t lies before ref: a segment that begins 2 s before the requested start gets the
// offset -2 s.
Duration since(TimePoint t, TimePoint ref) { return duration_cast<Duration>(t - ref); }

// Sums of times read from files, saturated.
TimePoint after(TimePoint t, Duration d) {
  return TimePoint(Duration(detail::satAdd(duration_cast<Duration>(t.time_since_epoch()).count(), d.count())));
}

Duration plus(Duration a, Duration b) { return Duration(detail::satAdd(a.count(), b.count())); }

}  // namespace

common::Status seekAndMux(const conf::RecordFormat& format, const std::vector<recordstore::Segment>& segs,
                          TimePoint start, Duration duration, Muxer& m) {
  if (!(format == "fmp4")) return common::Fail("MPEG-TS format is not supported yet");
  if (segs.empty()) return common::Fail(recordstore::ErrNoSegmentsFound);

  // Every file stays open until the muxer has written: the progressive
  // muxer reads payloads only then.
  std::vector<std::shared_ptr<SegmentFile>> open;

  auto first = openSegment(segs[0]);
  if (!first) return common::Fail(first.error());
  open.push_back(first->file);
  const pelkora::fmp4::Init& firstInit = *first->header.init;
  m.writeInit(tracksOnly(firstInit));

  const Duration firstOffset = since(segs[0].Start.Time, start);
  auto elapsed = segmentFMP4MuxParts(*first->file, firstOffset, duration, firstInit.Tracks, m);
  if (!elapsed) return common::Fail(elapsed.error());
  TimePoint prevEnd = after(segs[0].Start.Time, *elapsed);
  std::shared_ptr<const pelkora::fmp4::Init> prevInit = first->header.init;
  const recordstore::Rlxi* firstBox = segmentFMP4Rlxi(firstInit);

  for (size_t i = 1; i < segs.size(); ++i) {
    auto cur = openSegment(segs[i]);
    if (!cur) return common::Fail(cur.error());
    open.push_back(cur->file);
    const pelkora::fmp4::Init& curInit = *cur->header.init;
    // Compared with the segment just before, not with the first, so a run may go on over many
    // files. A break is a normal end: what was muxed so far is still flushed.
    if (!segmentFMP4CanBeConcatenated(*prevInit, prevEnd, curInit, segs[i].Start.Time)) break;

    Duration offset = since(segs[i].Start.Time, start);
    const recordstore::Rlxi* box = segmentFMP4Rlxi(curInit);
    // With a start 500 ms into the first segment, firstOffset is -500 ms. If the boxes' DTS are 0
    // and 1 s, the second segment lands at 1000 - 500 - 0 = 500 ms, even if its name says it began
    // 1300 ms after the first.
    if (firstBox != nullptr && box != nullptr) {
      // Placed by the run's own timeline, not by the file names.
      offset = Duration(detail::satSub(detail::satAdd(box->DTS, firstOffset.count()), firstBox->DTS));
    }
    auto e = segmentFMP4MuxParts(*cur->file, offset, duration, firstInit.Tracks, m);
    if (!e) return common::Fail(e.error());
    prevEnd = after(segs[i].Start.Time, *e);
    prevInit = cur->header.init;
  }
  return m.flush();
}

std::pair<Duration, common::Status> WriteMP4ClipLen(common::Writer& w, const conf::Path& pathConf,
                                                    const std::string& pathName, TimePoint start, Duration duration) {
  const TimePoint end = start + duration;
  auto found = recordstore::FindSegments(pathConf, pathName, start, end);
  if (!found) return {Duration(0), common::Fail(found.error())};
  std::vector<recordstore::Segment> segs = std::move(*found);

  MuxerMP4 m(&w);
  // For any other format seekAndMux returns its error before it touches the muxer, so the code
  // below can rely on fmp4.
  if (!(pathConf.RecordFormat == "fmp4")) return {Duration(0), seekAndMux(pathConf.RecordFormat, segs, start, duration, m)};

  // Segments that end before the start are skipped (their durations come
  // from the cache).
  size_t i = 0;
  // At least one segment is kept. One that ends exactly at the start is skipped too; one that
  // cannot be parsed or has no duration stops the search and becomes the first to be opened.
  while (segs.size() - i > 1) {
    auto p = parseSegment(segs[i]);
    if (!p || p->duration <= Duration(0) || p->end() > start) break;
    ++i;
  }

  std::vector<std::shared_ptr<SegmentFile>> open;
  auto first = openSegment(segs[i]);
  if (!first) return {Duration(0), common::Fail(first.error())};
  open.push_back(first->file);
  const pelkora::fmp4::Init& firstInit = *first->header.init;
  m.writeInit(tracksOnly(firstInit));

  Duration offset = since(segs[i].Start.Time, start);
  Duration limit = since(end, start);
  // Asked for 10 s with a recording that begins 3 s late, the offset of 3 s becomes 0 and the
  // limit 7 s, so the clip still ends at the requested end.
  if (offset > Duration(0)) {
    // The recording begins after the requested start: the clip begins with
    // its first sample.
    limit -= offset;
    offset = Duration(0);
  }
  Duration runOffset = offset;
  const recordstore::Rlxi* refBox = segmentFMP4Rlxi(firstInit);
  TimePoint refStart = segs[i].Start.Time;

  auto elapsed = segmentFMP4MuxParts(*first->file, offset, limit, firstInit.Tracks, m);
  if (!elapsed) return {Duration(0), common::Fail(elapsed.error())};
  TimePoint prevEnd = after(segs[i].Start.Time, *elapsed);
  std::shared_ptr<const pelkora::fmp4::Init> prevInit = first->header.init;
  // elapsed counts from the segment's own beginning, so a negative offset takes off the part
  // before the start: -4 s and 10 s elapsed give 6 s, at most the limit.
  Duration clipLen = std::min(limit, plus(offset, *elapsed));

  for (++i; i < segs.size() && segs[i].Start.Time < end; ++i) {
    auto cur = openSegment(segs[i]);
    // From here on an error comes with the length reached so far, and the muxer is not flushed.
    if (!cur) return {clipLen, common::Fail(cur.error())};
    open.push_back(cur->file);
    const pelkora::fmp4::Init& curInit = *cur->header.init;
    const recordstore::Rlxi* box = segmentFMP4Rlxi(curInit);

    if (segmentFMP4CanBeConcatenated(*prevInit, prevEnd, curInit, segs[i].Start.Time)) {
      if (box != nullptr && refBox != nullptr) {
        offset = Duration(detail::satSub(detail::satAdd(box->DTS, runOffset.count()), refBox->DTS));
      } else {
        // Without a box on both sides the start times place the segment: 10 s after refStart with
        // a runOffset of -2 s gives 8 s.
        offset = since(segs[i].Start.Time, refStart) + runOffset;
      }
    } else {
      // The output's tracks were fixed by writeInit, so a run with other tracks cannot be added.
      // The clip ends here, without an error unless the flush fails.
      if (!segmentFMP4TracksAreEqual(firstInit.Tracks, curInit.Tracks)) return {clipLen, m.flush()};
      // A new run continues the clip where it stands: the gap is left out.
      runOffset = clipLen;
      offset = clipLen;
      // The limit moves with the closed gap. For a clip of 6 s that stands at 2 s when a run
      // begins 5 s after the start, it becomes 2 + 1 = 3 s.
      limit = clipLen + since(end, segs[i].Start.Time);
      refBox = box;
      refStart = segs[i].Start.Time;
    }
    auto e = segmentFMP4MuxParts(*cur->file, offset, limit, firstInit.Tracks, m);
    if (!e) return {clipLen, common::Fail(e.error())};
    prevEnd = after(segs[i].Start.Time, *e);
    prevInit = cur->header.init;
    // The maximum keeps the length from shrinking when a segment ends earlier on the clip's
    // timeline than one before it.
    clipLen = std::max(clipLen, std::min(limit, plus(offset, *e)));
  }
  return {clipLen, m.flush()};
}

common::Result<std::vector<Span>> RecordedSpans(const conf::Path& pathConf, const std::string& pathName) {
  auto found = recordstore::FindSegments(pathConf, pathName, std::nullopt, std::nullopt);
  if (!found) return common::Fail(found.error());
  return SpansOf(*found);
}

std::vector<Span> SpansOf(const std::vector<recordstore::Segment>& found) {
  // Only the segments are used and the parse error is dropped, so one damaged file does not fail
  // the listing. The temporary result lives until the inner call returns, which keeps its span
  // valid.
  return SpansOf(parseSegments(found).segments);
}

std::vector<Span> SpansOf(std::span<const std::optional<ParsedSegment>> parsed) {
  std::vector<ParsedSegment> good;
  for (const auto& p : parsed) {
    if (p) good.push_back(*p);
  }
  std::vector<Span> out;
  for (const auto& e : concatenateSegments(good)) out.push_back(Span{e.Start, e.Duration});
  return out;
}

common::Result<SegmentDetails> SegmentInfo(const std::string& fpath) {
  // The start time stays unset, as only the duration and the init are read from the result.
  recordstore::Segment seg;
  seg.Fpath = fpath;
  auto p = parseSegment(seg);
  if (!p) return common::Fail(p.error());
  SegmentDetails out;
  out.duration = p->duration;
  // The first match in track order decides; other codecs are passed over, and videoCodec stays
  // empty if none matches.
  for (const auto& t : p->init->Tracks) {
    if (std::holds_alternative<pelkora::mp4::codecs::H264>(t.Codec)) {
      out.videoCodec = "H264";
      break;
    }
    if (std::holds_alternative<pelkora::mp4::codecs::H265>(t.Codec)) {
      out.videoCodec = "H265";
      break;
    }
  }
  return out;
}

}  // namespace velm::playback
