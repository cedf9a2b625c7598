// The playlists of the muxer and their HTTP answers: the multivariant
// playlist, the media playlists (MPEG-TS and fMP4, with the low-latency
// tags, blocking reloads and delta updates), and the copies written into
// Directory.
#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/clock.hpp"
#include "common/format.hpp"
#include "common/url.hpp"
#include "hlslib/codecparams/codecparams.hpp"
#include "hlslib/muxer/handlers.hpp"
#include "hlslib/muxer/internal.hpp"
#include "hlslib/playlist/media.hpp"
#include "hlslib/playlist/multivariant.hpp"
#include "medialib/codecs/av1/sequence_header.hpp"
#include "medialib/codecs/h264/sps.hpp"
#include "medialib/codecs/h265/sps.hpp"

namespace sundrel {
namespace {

namespace asio = common::asio;
using namespace boost::asio::experimental::awaitable_operators;

constexpr const char* kPlaylistType = "application/vnd.apple.mpegurl";
// Used by FirstContentLimit when FirstPlaylistTimeout is zero.
constexpr Duration kDefaultFirstPlaylistTimeout = std::chrono::seconds(10);

// The product in BitsPerSecond passes 64 bits from about 2.3 GB on, hence the 128-bit type.
// __extension__ keeps pedantic builds from warning about it.
__extension__ using Uint128 = unsigned __int128;

// The rate is rounded down: 250000 bytes in 1 s give 2000000. A duration of zero or less gives 0,
// which also keeps the division from dividing by zero.
uint64_t BitsPerSecond(uint64_t bytes, int64_t ns) {
  if (ns <= 0) return 0;
  return static_cast<uint64_t>(Uint128{bytes} * 8 * 1000000000 / static_cast<Uint128>(ns));
}

// The query is appended as it is, so it must be escaped already and the uri must not have a query
// of its own.
std::string WithQuery(const std::string& uri, const std::string& query) {
  return query.empty() ? uri : uri + "?" + query;
}

// The readiness test of the playlist handlers. It goes by the number of entries alone, so gaps
// count too.
bool HasContent(const MuxerStream& s) { return s.Segments.size() >= (s.Variant == MuxerVariant::FMP4 ? 2U : 1U); }

// The query values the muxer reads, leniently: a pair that does not decode
// is skipped.
std::string QueryFirst(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // The rest is cut off before the pair is examined, so that each `continue` below moves on to
    // the next pair and the loop ends.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    auto k = common::QueryUnescape(pair.substr(0, eq));
    if (!k || *k != key) continue;
    if (eq == std::string_view::npos) return "";
    auto v = common::QueryUnescape(pair.substr(eq + 1));
    // A value that does not decode is passed over in favour of a later pair with the same key:
    // "_HLS_msn=%zz&_HLS_msn=5" gives "5".
    if (v) return *v;
  }
  return "";
}

// Accepts digits alone: no sign, no blanks. An empty text is 0 and not an error, so a caller that
// must tell a missing value from "0" has to look at the text.
common::Result<uint64_t> ParseUnsigned(const std::string& text) {
  if (text.empty()) return uint64_t{0};
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return common::Fail("invalid number");
    const auto d = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication, because unsigned arithmetic would wrap silently. For
    // 18446744073709551615 the last digit 5 allows v up to 1844674407370955161, just enough; with
    // a last digit 6 the bound is one lower and the number is refused.
    if (v > (UINT64_MAX - d) / 10) return common::Fail("invalid number");
    v = v * 10 + d;
  }
  return v;
}

struct Picture {
  std::string resolution;
  std::optional<double> frame_rate;
};

// Resolution and frame rate of a video track; an error when its parameters
// do not parse.
common::Result<std::optional<Picture>> PictureOf(const codecs::Codec& c) {
  // A rate of 0 stands for unknown and leaves frame_rate empty, so the playlist does not announce
  // 0 frames per second. VP9 and AV1 pass 0 here.
  const auto make = [](int w, int h, double fps) {
    Picture p{common::Sprintf("%dx%d", w, h), std::nullopt};
    if (fps != 0) p.frame_rate = fps;
    return std::optional<Picture>(p);
  };
  if (const auto* x = std::get_if<codecs::H264>(&c)) {
    pelkora::h264::SPS sps;
    if (auto ok = sps.Unmarshal(x->SPS); !ok) return common::Fail(ok.error());
    return make(sps.Width(), sps.Height(), sps.FPS());
  }
  if (const auto* x = std::get_if<codecs::H265>(&c)) {
    pelkora::h265::SPS sps;
    if (auto ok = sps.Unmarshal(x->SPS); !ok) return common::Fail(ok.error());
    return make(sps.Width(), sps.Height(), sps.FPS());
  }
  if (const auto* x = std::get_if<codecs::VP9>(&c)) return make(x->Width, x->Height, 0);
  if (const auto* x = std::get_if<codecs::AV1>(&c)) {
    pelkora::av1::SequenceHeader sh;
    if (auto ok = sh.Unmarshal(x->SequenceHeader); !ok) return common::Fail(ok.error());
    return make(sh.Width(), sh.Height(), 0);
  }
  // Any other codec is a success without a picture. Callers therefore test twice: the result for
  // an error, then the optional for a picture.
  return std::optional<Picture>();
}

// How long a blocking request may wait for what it asked: three target
// durations (RFC 8216bis 6.2.5.2), at least three minimum segment durations
// while the target is not known yet.
Duration BlockingLimit(const Muxer::State& m, const MuxerStream& s) {
  // Reads TargetDuration, which changes as segments are finished, so callers hold the muxer's
  // lock. A target of 3 s with the default minimum of 1 s allows 9 s.
  const Duration target = std::chrono::seconds(s.TargetDuration);
  return 3 * std::max(target, m.Owner->SegmentMinDuration);
}

Duration FirstContentLimit(const Muxer::State& m) {
  return m.Owner->FirstPlaylistTimeout != Duration(0) ? m.Owner->FirstPlaylistTimeout : kDefaultFirstPlaylistTimeout;
}

// The two ways of giving up are kept apart because TimedOut is answered with 503, while ClientGone
// gets no answer.
enum class Woken { Changed, ClientGone, TimedOut };

// Waits for the next broadcast after generation `seen`, the client's going
// or the deadline, whichever comes first.
common::Task<Woken> WaitChange(Muxer::State& m, uint64_t seen, Request& r,
                               std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // `||` ends with one operand and cancels the others; the index of the result is that operand's
  // position, which the switch relies on. as_tuple makes the timer return its error code as a
  // value instead of throwing it.
  auto which =
      co_await (m.Changed.Wait(seen) || r.ClientGone() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  switch (which.index()) {
    // A false from Wait is treated like a client that has gone: the request ends without an
    // answer.
    case 0: co_return std::get<0>(which) ? Woken::Changed : Woken::ClientGone;
    case 1: co_return Woken::ClientGone;
    default: co_return Woken::TimedOut;
  }
}

void Answer(Response& w, int status) { w.WriteHeader(status); }

// Waits, without the muxer's lock, for its next change: true with the lock
// taken again; false when the request is over (its client went, or 503 was
// answered at the deadline).
common::Task<bool> AwaitChange(Muxer::State& m, std::unique_lock<std::mutex>& lock, Request& r, Response& w,
                               std::chrono::steady_clock::time_point deadline) {
  // Read while the lock is still held. A change made right after the unlock then has a newer
  // generation than `seen` and ends the wait at once; read later, that broadcast could be missed
  // and the request would sleep on.
  const uint64_t seen = m.Changed.Generation();
  // The mutex must not be held across co_await: writes would block meanwhile, and the coroutine
  // may resume on another thread, which may not unlock it.
  lock.unlock();
  const Woken woken = co_await WaitChange(m, seen, r, deadline);
  if (woken == Woken::ClientGone) co_return false;
  if (woken == Woken::TimedOut) {
    Answer(w, 503);
    co_return false;
  }
  // Anything may have changed during the wait, so callers go back to the top of their loop and
  // test again, the closed flag first. When false is returned the lock is not held.
  lock.lock();
  co_return true;
}

// A generated playlist, or 500 when it could not be made.
common::Task<void> SendPlaylist(Response& w, const std::string& cache_control, common::Result<std::string> text) {
  if (!text) {
    Answer(w, 500);
    co_return;
  }
  // text is a by-value parameter and lives in the coroutine's frame, so this reference holds
  // across the write. cache_control is a reference to the caller's string: callers must co_await
  // the task in the same expression that makes it.
  const std::string& body = *text;
  w.SetHeader("Content-Type", kPlaylistType);
  w.SetHeader("Cache-Control", cache_control);
  w.WriteHeader(200);
  (void)co_await w.Write(common::SharedBytes(common::Bytes(body.begin(), body.end())));
}

// "no-cache" in low latency; else the newest entry's duration in whole
// seconds.
std::string MediaPlaylistMaxAge(const MuxerStream& s) {
  if (s.Variant == MuxerVariant::LowLatency || s.Segments.empty()) return "no-cache";
  // The division cuts off: a segment of 1.96 s gives 1, one shorter than a second gives 0.
  return "public, max-age=" + std::to_string(s.Segments.back()->GetDuration().count() / 1000000000);
}

// Is the blocking request for (msn, part) satisfied? Under the muxer's lock.
bool HasPart(const MuxerStream& s, uint64_t msn, uint64_t part) {
  // This segment is still being written, so the parts it has so far decide. Without an open
  // segment the cast gives null and the answer is no.
  if (msn == s.NextSegmentID) {
    const auto* seg = dynamic_cast<const MuxerSegmentFMP4*>(s.NextSegment.get());
    return seg != nullptr && part < seg->Parts.size();
  }
  for (size_t k = 0; k < s.Segments.size(); ++k) {
    // The number of deleted entries plus the index is an entry's media sequence number, the same
    // count the playlist announces: with 1 deleted, index 6 is number 7.
    if (s.SegmentDeleteCount + k != msn) continue;
    const auto* seg = dynamic_cast<const MuxerSegmentFMP4*>(s.Segments[k].get());
    if (seg == nullptr) return true;  // a gap: listed, nothing more to wait for
    if (part < seg->Parts.size()) return true;
    // Past the end of that segment: the first part of the next one.
    ++msn;
    part = 0;
  }
  return false;
}

common::Task<void> ServeMultivariant(Muxer::State& m, Request& r, Response& w) {
  // The deadline is set once, before the loop, so that frequent changes cannot prolong the wait.
  const auto deadline = common::SteadyClock().Now() + FirstContentLimit(m);
  const std::string query(r.RawQuery());
  std::unique_lock lock(m.Mutex);
  while (true) {
    if (m.Closed) {
      lock.unlock();
      Answer(w, 404);
      co_return;
    }
    // The first stream alone decides, as the bandwidths of the playlist are taken from its
    // segments.
    if (HasContent(*m.Streams.front())) {
      // The text is made under the lock and sent after it is released, so a slow client does not
      // hold up the writes.
      auto text = GenerateMultivariantPlaylist(m, query);
      lock.unlock();
      co_await SendPlaylist(w, "public, max-age=30", std::move(text));
      co_return;
    }
    if (!co_await AwaitChange(m, lock, r, w, deadline)) co_return;
  }
}

common::Task<void> ServeMediaPlaylist(Muxer::State& m, MuxerStream& s, Request& r, Response& w) {
  const std::string query(r.RawQuery());
  bool delta = false;
  bool blocking = false;
  uint64_t msn = 0;
  uint64_t part = 0;
  // The other variants ignore these parameters and answer like a plain request.
  if (s.Variant == MuxerVariant::LowLatency) {
    const std::string msn_text = QueryFirst(query, "_HLS_msn");
    const std::string part_text = QueryFirst(query, "_HLS_part");
    const std::string skip = QueryFirst(query, "_HLS_skip");
    delta = skip == "YES" || skip == "v2";
    auto msn_value = ParseUnsigned(msn_text);
    auto part_value = ParseUnsigned(part_text);
    if (!msn_value || !part_value) {
      Answer(w, 400);
      co_return;
    }
    msn = *msn_value;
    part = *part_value;
    // The text is tested and not the number, since a missing value and "0" both parse as 0. A part
    // without a segment number names nothing and is answered 400.
    if (!msn_text.empty()) {
      blocking = true;
    } else if (!part_text.empty()) {
      Answer(w, 400);
      co_return;
    }
  }

  std::unique_lock lock(m.Mutex);
  // Worked out under the lock, because both HasContent and BlockingLimit read the stream. A
  // blocking request that arrives before the first content gets the longer first-content time;
  // with a target of 2 s and the default minimum it gets 6 s after that.
  const auto deadline =
      common::SteadyClock().Now() + (blocking && HasContent(s) ? BlockingLimit(m, s) : FirstContentLimit(m));
  while (true) {
    if (s.Closed) {
      lock.unlock();
      Answer(w, 404);
      co_return;
    }
    bool ready = HasContent(s);
    if (blocking) {
      // Read again on every turn, as the window moves while the request waits. With n = 8 and k =
      // 7, numbers 1 to 9 are taken; 0 and 10 get 400. The test adds k to msn instead of
      // subtracting it from n, so nothing wraps below zero, and the check against n + 1 comes
      // first, which keeps that sum from overflowing.
      const uint64_t n = s.NextSegmentID;
      const uint64_t k = s.Segments.size();
      // Every MSN the playlist lists (n - k to n - 1, and n for the parts of
      // the segment in progress) is answered; older ones slid out.
      if (msn > n + 1 || msn + k < n) {
        lock.unlock();
        Answer(w, 400);
        co_return;
      }
      ready = ready && HasPart(s, msn, part);
    }
    if (ready) {
      auto text = GenerateMediaPlaylist(s, delta, query);
      // Taken under the same lock as the text, so that the age belongs to the newest segment the
      // playlist lists.
      const std::string cache_control = MediaPlaylistMaxAge(s);
      lock.unlock();
      co_await SendPlaylist(w, cache_control, std::move(text));
      co_return;
    }
    if (!co_await AwaitChange(m, lock, r, w, deadline)) co_return;
  }
}

// Serves the part that the preload hint announces before it exists. The name is taken by value,
// because the coroutine needs it after the wait.
common::Task<void> ServeNextPart(Muxer::State& m, MuxerStream& s, uint64_t part_id, std::string name, Request& r,
                                 Response& w) {
  std::unique_lock lock(m.Mutex);
  const auto deadline = common::SteadyClock().Now() + BlockingLimit(m, s);
  while (true) {
    if (s.Closed) {
      lock.unlock();
      Answer(w, 404);
      co_return;
    }
    // NextPartID has moved past this id once the part is finished.
    if (part_id < s.NextPartID) break;
    if (!co_await AwaitChange(m, lock, r, w, deadline)) co_return;
  }
  // The part's handler runs without the lock, so sending the part does not hold up the writes.
  lock.unlock();
  // The part's own handler, registered in place of this one once it was
  // finished; nothing when the part is gone already.
  Handler h = m.Server.Lookup(name);
  if (h) co_await h(r, w);
}

}  // namespace

// Removes the low-latency parameters of the request from the query that is copied into the
// playlist's URIs; otherwise a client's reload position would come back in every segment, part and
// init URI. Other parameters stay: "b=2&_HLS_msn=5&a=1" becomes "a=1&b=2". A query that does not
// parse is returned unchanged.
std::string FilterOutHLSParams(const std::string& raw_query) {
  if (raw_query.empty()) return raw_query;
  auto pairs = common::ParseQuery(raw_query);
  if (!pairs) return raw_query;
  std::erase_if(*pairs, [](const auto& kv) { return kv.first.starts_with("_HLS_"); });
  // The stable sort orders by key and leaves repeated keys in the order they came, as their order
  // may matter to whoever reads them.
  std::stable_sort(pairs->begin(), pairs->end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : *pairs) {
    if (!out.empty()) out += '&';
    out += common::QueryEscape(k) + "=" + common::QueryEscape(v);
  }
  return out;
}

// Builds the one variant with its audio renditions. It reads segments and codec records, so a
// request calls it with the muxer's lock held.
common::Result<std::string> GenerateMultivariantPlaylist(const Muxer::State& m, const std::string& raw_query) {
  playlist::Multivariant pl;
  pl.Version = m.Owner->Variant == MuxerVariant::MPEGTS ? 3 : 10;
  pl.IndependentSegments = true;
  playlist::MultivariantVariant v;

  // Bandwidths of the first stream's segments, gaps left out.
  uint64_t peak = 0;
  uint64_t bytes = 0;
  int64_t ns = 0;
  for (const auto& seg : m.Streams.front()->Segments) {
    if (seg->Path.empty()) continue;
    const uint64_t size = seg->Size();
    const int64_t d = seg->GetDuration().count();
    // The peak is the highest rate of a single segment, while the average divides all bytes by all
    // the time. With 250000 bytes in 1 s and 375000 in 3 s the peak is 2000000 and the average
    // 1250000. With nothing but gaps both stay 0.
    peak = std::max(peak, BitsPerSecond(size, d));
    bytes += size;
    ns += d;
  }
  v.Bandwidth = static_cast<int64_t>(peak);
  v.AverageBandwidth = static_cast<int64_t>(BitsPerSecond(bytes, ns));

  for (const auto& s : m.Streams) {
    for (const auto* t : s->Tracks) {
      const std::string codec = codecparams::Marshal(t->Track->Codec);
      // Each codec string is listed once, so two audio tracks with the same codec add one entry; a
      // codec without a string is left out.
      if (!codec.empty() && std::find(v.Codecs.begin(), v.Codecs.end(), codec) == v.Codecs.end()) {
        v.Codecs.push_back(codec);
      }
      auto picture = PictureOf(t->Track->Codec);
      // Video parameters that do not parse fail the whole playlist, which SendPlaylist turns into
      // a 500.
      if (!picture) return common::Fail(picture.error());
      if (*picture) {
        v.Resolution = (*picture)->resolution;
        if ((*picture)->frame_rate) v.FrameRate = (*picture)->frame_rate;
      }
    }
    const std::string uri = WithQuery(s->ID + "_stream.m3u8", raw_query);
    if (s->IsLeading) v.URI = uri;
    if (s->IsRendition) {
      // This must equal the GroupID below; it is what ties the variant to its renditions.
      v.Audio = "audio";
      playlist::MultivariantRendition rendition;
      rendition.Type = std::string(playlist::MultivariantRenditionTypeAudio);
      rendition.GroupID = "audio";
      rendition.Name = s->Name;
      rendition.Language = s->Language;
      rendition.Autoselect = true;
      rendition.Default = s->IsDefault;
      // A leading stream that is also a rendition, the first of several audio tracks without
      // video, has its media at the variant's own URI and so gets none here.
      if (!s->IsLeading) rendition.URI = uri;
      pl.Renditions.push_back(std::move(rendition));
    }
  }
  pl.Variants.push_back(std::move(v));
  return pl.Marshal();
}

// Called with the muxer's lock held when a request needs it. The MPEG-TS playlist is finished
// first and returns early; what follows it is for the two fMP4 variants.
common::Result<std::string> GenerateMediaPlaylist(const MuxerStream& s, bool delta, const std::string& raw_query) {
  playlist::Media pl;
  pl.TargetDuration = s.TargetDuration;
  pl.MediaSequence = static_cast<int64_t>(s.SegmentDeleteCount);

  if (s.Variant == MuxerVariant::MPEGTS) {
    pl.Version = 3;
    pl.AllowCache = false;
    for (const auto& seg : s.Segments) {
      playlist::MediaSegment ms;
      ms.Duration = seg->GetDuration();
      ms.URI = WithQuery(seg->Path, raw_query);
      ms.DateTime = playlist::Time::FromTimePoint(seg->StartNTP);
      pl.Segments.push_back(std::move(ms));
    }
    return pl.Marshal();
  }

  const std::string query = FilterOutHLSParams(raw_query);
  const bool low_latency = s.Variant == MuxerVariant::LowLatency;
  pl.Version = 10;
  const Duration skip_boundary = std::chrono::seconds(6 * s.TargetDuration);
  if (low_latency) {
    // The hold-back is two and a half part targets, 500 ms for parts of 200 ms, written as times
    // 25 by 10 to stay in integers.
    pl.ServerControl = playlist::MediaServerControl{true, s.PartTargetDuration * 25 / 10, skip_boundary};
    pl.PartInf = playlist::MediaPartInf{s.PartTargetDuration};
  }
  pl.Map = playlist::MediaMap{WithQuery(InitFilePath(s.Owner->Prefix, s.ID), query), std::nullopt, std::nullopt};

  const size_t k = s.Segments.size();
  size_t skipped = 0;
  if (delta) {
    // Entries are added up from the oldest; those before the one that
    // reaches the skip boundary are shown.
    size_t shown = k;
    Duration total{0};
    for (size_t i = 0; i < k; ++i) {
      total += s.Segments[i]->GetDuration();
      if (total >= skip_boundary) {
        shown = i;
        break;
      }
    }
    // With seven segments of 1 s and a target of 1 the boundary is 6 s, which the sum reaches at
    // index 5: five entries are shown, two are skipped and the loop below starts at index 2.
    skipped = k - shown;
    pl.Skip = playlist::MediaSkip{static_cast<int64_t>(skipped)};
  }

  // Used for finished segments and for the one in progress, so their parts are listed alike.
  const auto parts_of = [&](const MuxerSegmentFMP4& seg) {
    std::vector<playlist::MediaPart> out;
    for (const auto& p : seg.Parts) {
      playlist::MediaPart mp;
      mp.Duration = p->GetDuration();
      mp.URI = WithQuery(p->Path, query);
      mp.Independent = p->IsIndependent;
      out.push_back(std::move(mp));
    }
    return out;
  };

  for (size_t i = skipped; i < k; ++i) {
    const auto& entry = s.Segments[i];
    playlist::MediaSegment ms;
    ms.Duration = entry->GetDuration();
    const auto* seg = dynamic_cast<const MuxerSegmentFMP4*>(entry.get());
    // The cast fails for gaps alone. They still need an entry with a duration, or the numbers of
    // the segments behind them would shift; the URI is a mere placeholder and takes no query.
    if (seg == nullptr) {
      ms.Gap = true;
      ms.URI = "gap.mp4";
    } else {
      ms.URI = WithQuery(seg->Path, query);
      // Date and parts go to the two newest entries, indexes 5 and 6 of seven. Adding 2 to i
      // avoids k - 2, which would wrap for a list of one.
      if (i + 2 >= k) {
        ms.DateTime = playlist::Time::FromTimePoint(seg->StartNTP);
        if (low_latency) ms.Parts = parts_of(*seg);
      }
    }
    pl.Segments.push_back(std::move(ms));
  }

  if (low_latency) {
    // Before the first random-access unit there is no open segment; the cast then gives null and
    // no parts are listed.
    if (const auto* seg = dynamic_cast<const MuxerSegmentFMP4*>(s.NextSegment.get())) pl.Parts = parts_of(*seg);
    pl.PreloadHint =
        playlist::MediaPreloadHint{WithQuery(PartPath(s.Owner->Prefix, s.ID, s.NextPartID), query), 0, std::nullopt};
  }
  return pl.Marshal();
}

// Writes the media playlists first and index.m3u8 last, so the index never names a playlist that
// has not been written. The first error ends it. Files take no query and are never delta updates.
common::Status SavePlaylists(const Muxer::State& m) {
  const std::string& dir = m.Owner->Directory;
  for (const auto& s : m.Streams) {
    auto text = GenerateMediaPlaylist(*s, false, "");
    if (!text) return common::Fail(text.error());
    if (auto ok = WriteDirectoryFile(dir, s->ID + "_stream.m3u8", common::AsBytes(*text)); !ok) return ok;
  }
  auto text = GenerateMultivariantPlaylist(m, "");
  if (!text) return common::Fail(text.error());
  return WriteDirectoryFile(dir, "index.m3u8", common::AsBytes(*text));
}

// The handler keeps a reference to the state, which therefore has to outlive every request in
// progress.
Handler MultivariantHandler(Muxer::State& muxer) {
  return [&muxer](Request& r, Response& w) { return ServeMultivariant(muxer, r, w); };
}

Handler MediaPlaylistHandler(Muxer::State& muxer, MuxerStream& stream) {
  return [&muxer, &stream](Request& r, Response& w) { return ServeMediaPlaylist(muxer, stream, r, w); };
}

Handler NextPartHandler(Muxer::State& muxer, MuxerStream& stream, uint64_t part_id, std::string name) {
  return [&muxer, &stream, part_id, name = std::move(name)](Request& r, Response& w) {
    // The name is copied into the coroutine here. The handler itself is replaced on the server
    // when the part is finished, while requests it started may still be waiting, so they must not
    // depend on its captures.
    return ServeNextPart(muxer, stream, part_id, name, r, w);
  };
}

}  // namespace sundrel
