/*
 * Turns recorded segments into parsed headers with durations, and joins neighbouring ones into
 * list entries. parseSegments answers what it can from a process-wide cache keyed by path, reads
 * the rest on several threads, and puts each result at its input's index. Two locks are involved:
 * the cache's own, and a local one guarding the work queue and the results. concatenateSegments
 * then walks the parsed list in order, extending the last entry or starting a new one.
 */
#include "internal/playback/parse.hpp"

#include <algorithm>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/format.hpp"

namespace velm::playback {

namespace {

struct ParsedCacheEntry {
  int64_t size = 0;
  int64_t mtimeNs = 0;
  ParsedSegment p;
};

struct ParsedCache {
  std::mutex mutex;
  std::unordered_map<std::string, ParsedCacheEntry> entries;
};

ParsedCache& parsedCache() {
  static ParsedCache cache;
  return cache;
}

// Takes the cache's lock itself, so a caller must not already hold it.
void store(const std::string& path, ParsedCacheEntry e) {
  auto& c = parsedCache();
  std::lock_guard lock(c.mutex);
  if (c.entries.size() > parsedCacheMaxEntries) c.entries.clear();
  c.entries[path] = std::move(e);
}

common::Result<ParsedSegment> parseSegmentFile(const recordstore::Segment& seg) {
  auto f = SegmentFile::Open(seg.Fpath);
  if (!f) return common::Fail(f.error());
  auto h = segmentFMP4ReadHeader(**f);
  if (!h) return common::Fail(h.error());
  ParsedSegment p;
  p.start = seg.Start;
  p.init = h->init;
  p.duration = h->duration;
  if (p.duration == Duration(0)) {
    // Still being written, or its recording did not end normally.
    auto d = segmentFMP4ReadDurationFromParts(**f, *h->init);
    if (!d) return common::Fail(d.error());
    p.duration = *d;
  }
  return p;
}

}  // namespace

namespace detail {

size_t parsedCacheSize() {
  auto& c = parsedCache();
  std::lock_guard lock(c.mutex);
  return c.entries.size();
}

void parsedCacheClear() {
  auto& c = parsedCache();
  std::lock_guard lock(c.mutex);
  c.entries.clear();
}

void parsedCacheStore(const std::string& path, int64_t size, int64_t mtimeNs, const ParsedSegment& p) {
  store(path, ParsedCacheEntry{size, mtimeNs, p});
}

}  // namespace detail

common::Result<ParsedSegment> parseSegment(const recordstore::Segment& seg) {
  std::vector<recordstore::Segment> one{seg};
  auto parsed = parseSegments(one);
  // With one input there is either an error or a filled first slot, so the dereference below has a
  // value.
  if (parsed.err) return common::Fail(std::move(*parsed.err));
  return std::move(*parsed.segments.front());
}

ParsedSegments parseSegments(const std::vector<recordstore::Segment>& segs) {
  std::vector<SegmentStamp> stamps;
  stamps.reserve(segs.size());
  // Stamped before the file is read: if a recording grows in between, the entry is cached under
  // the older stamp, the next lookup does not match, and the file is read again.
  for (const auto& seg : segs) stamps.push_back(platform::Stamp(seg.Fpath));
  return parseSegments(segs, stamps);
}

ParsedSegments parseSegments(const std::vector<recordstore::Segment>& segs, const std::vector<SegmentStamp>& stamps) {
  ParsedSegments out;
  out.segments.resize(segs.size());
  const auto mtimeOf = [](const platform::FileStamp& st) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(st.Modified.time_since_epoch()).count();
  };

  // What the cache holds is taken under one lock; the rest is read.
  std::vector<size_t> misses;
  {
    auto& c = parsedCache();
    std::lock_guard lock(c.mutex);
    for (size_t i = 0; i < segs.size(); ++i) {
      // A failed stat leaves the slot empty and is not queued as a miss, so no reader tries the
      // file.
      if (!stamps[i]) {
        out.err = stamps[i].error();
        continue;
      }
      auto it = c.entries.find(segs[i].Fpath);
      if (it != c.entries.end() && it->second.size == stamps[i]->Size && it->second.mtimeNs == mtimeOf(*stamps[i])) {
        out.segments[i] = it->second.p;
        // The start belongs to the caller's segment and not to the file's content, so the cached
        // one is replaced.
        out.segments[i]->start = segs[i].Start;
      } else {
        misses.push_back(i);
      }
    }
  }
  if (misses.empty()) return out;

  // A bounded pool of readers takes the rest in turn; failures are
  // collected in order of completion.
  std::mutex mutex;
  size_t next = 0;
  // The lock covers taking an index and storing a result, not the file read between them; holding
  // it there would make the readers run one after another.
  auto work = [&] {
    while (true) {
      size_t i = 0;
      {
        std::lock_guard lock(mutex);
        if (next >= misses.size()) return;
        i = misses[next++];
      }
      auto p = parseSegmentFile(segs[i]);
      // Copies into the cache before the result is moved out below.
      if (p) store(segs[i].Fpath, ParsedCacheEntry{stamps[i]->Size, mtimeOf(*stamps[i]), *p});
      std::lock_guard lock(mutex);
      if (p) {
        out.segments[i] = std::move(*p);
      } else {
        out.err = p.error();
      }
    }
  };
  // misses is not empty here, so workers is at least 1 and the subtraction below cannot wrap. The
  // calling thread reads too: 3 misses start 2 threads, 20 misses start 7.
  const size_t workers = std::min(misses.size(), parseSegmentsMaxWorkers);
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  for (size_t i = 1; i < workers; ++i) threads.emplace_back(work);
  work();
  // The threads use this function's locals by reference, so they must end before it returns.
  for (auto& t : threads) t.join();
  return out;
}

std::vector<ListEntry> concatenateSegments(const std::vector<ParsedSegment>& segs) {
  std::vector<ListEntry> out;
  const ParsedSegment* prev = nullptr;
  const recordstore::Rlxi* runBox = nullptr;  // of the entry's first segment
  for (const auto& s : segs) {
    if (prev != nullptr && !out.empty()) {
      ListEntry& cur = out.back();
      // A temporary ParsedSegment, built just to reuse the saturating end().
      const auto curEnd = ParsedSegment{cur.Start, nullptr, cur.Duration}.end();
      if (segmentFMP4CanBeConcatenated(*prev->init, curEnd, *s.init, s.start.Time)) {
        const recordstore::Rlxi* box = segmentFMP4Rlxi(*s.init);
        if (runBox != nullptr && box != nullptr) {
          // Segments of one run continue each other on the run's own
          // timeline, as "/get" places them. The starts in the file names
          // are arrival times: a publisher that sends its first seconds in a
          // burst names later segments early, and measuring from them would
          // cut the end of the recording off.
          cur.Duration = Duration(detail::satAdd(detail::satSub(box->DTS, runBox->DTS), s.duration.count()));
        } else {
          // Without boxes the file start times decide, so a gap counts: an entry from 12:00:00
          // joined by a 60 s segment from 12:01:00.5 lasts 120.5 s.
          cur.Duration = std::chrono::duration_cast<Duration>(s.end() - cur.Start.Time);
        }
        // prev moves on to the newest segment while runBox stays at the entry's first, the origin
        // for the durations above.
        prev = &s;
        continue;
      }
    }
    out.push_back(ListEntry{s.start, s.duration, {}});
    prev = &s;
    runBox = segmentFMP4Rlxi(*s.init);
  }
  return out;
}

common::Result<std::vector<ListEntry>> parseAndConcatenate(const conf::RecordFormat& format,
                                                           const std::vector<recordstore::Segment>& segs) {
  if (format == "fmp4") {
    auto parsed = parseSegments(segs);
    // Past this check every slot is filled, which the dereference in the loop relies on.
    if (parsed.err) return common::Fail(*parsed.err);
    std::vector<ParsedSegment> list;
    list.reserve(parsed.segments.size());
    for (auto& p : parsed.segments) list.push_back(std::move(*p));
    return concatenateSegments(list);
  }
  return common::Fail("MPEG-TS format is not supported yet");
}

common::Result<std::vector<ListEntry>> parseAndConcatenateRecording(const conf::RecordFormat& format,
                                                                    const std::vector<recordstore::Segment>& segs) {
  // Tries the last segment alone. When it is the sole one and fails, the result is an empty list
  // and not an error.
  if (format == "fmp4" && !segs.empty() && !parseSegment(segs.back())) {
    // The newest, being written: the rest as ever (what read is cached).
    return parseAndConcatenate(format, {segs.begin(), std::prev(segs.end())});
  }
  return parseAndConcatenate(format, segs);
}

}  // namespace velm::playback
