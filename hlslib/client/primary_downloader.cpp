/*
 * Works out which media playlists to play and keeps each one downloading until an error ends it.
 * The primary task starts a stream task per chosen playlist, then trades with them over one-slot
 * channels in a fixed order: track lists in, the shared track map out, final errors in. A stream
 * task starts its own processor, feeds it through the segment queue and relays its calls onto
 * those channels. End of stream is an error too, so neither run returns success.
 */
#include "hlslib/client/primary_downloader.hpp"

#include "common/format.hpp"

namespace sundrel {

namespace {

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

// One unknown entry rejects the whole list: avc1.42c028 with mp4a.40.2 passes, avc1.42c028 with
// ac-3 does not. An empty list passes, so a variant that declares no codecs stays eligible.
bool clientCheckSupport(const std::vector<std::string>& codecs) {
  for (const auto& c : codecs) {
    if (!HasPrefix(c, "avc1.") && !HasPrefix(c, "hvc1.") && !HasPrefix(c, "hev1.") && !HasPrefix(c, "mp4a.") &&
        c != "opus") {
      return false;
    }
  }
  return true;
}

const playlist::MultivariantVariant* clientPickLeadingPlaylist(
    const std::vector<playlist::MultivariantVariant>& variants) {
  const playlist::MultivariantVariant* best = nullptr;
  for (const auto& v : variants) {
    if (!clientCheckSupport(v.Codecs)) continue;
    // With bandwidths 800000, 2000000 and 2000000 the strict comparison keeps the second. The
    // pointer leads into variants, which must outlive it.
    if (best == nullptr || v.Bandwidth > best->Bandwidth) best = &v;
  }
  return best;
}

std::optional<std::chrono::system_clock::time_point> clientDateTimeOfPreloadHint(const playlist::Media& pl) {
  if (pl.Segments.empty() || !pl.Segments.back().DateTime) return std::nullopt;
  const auto& last = pl.Segments.back();
  auto t = last.DateTime->TimePoint() + std::chrono::duration_cast<std::chrono::system_clock::duration>(last.Duration);
  for (const auto& part : pl.Parts) {
    // A last segment dated 12:00:00 and lasting 2 s, followed by two parts of 0.5 s, puts the
    // hinted part at 12:00:03.
    t += std::chrono::duration_cast<std::chrono::system_clock::duration>(part.Duration);
  }
  return t;
}

// ---- primary downloader

common::Task<common::Status> ClientPrimaryDownloader::run() {
  s_.OnDownloadPrimaryPlaylist(primary_url_.String());
  auto got = co_await clientDownloadPlaylist(s_, primary_url_);
  if (!got) co_return common::Fail(got.error());
  primary_url_ = got->URL;

  std::vector<std::shared_ptr<ClientStreamDownloader>> streams;
  if (auto* media = dynamic_cast<playlist::Media*>(got->Playlist.get())) {
    // Ownership is given up only once the cast has proved the type; the unique_ptr built below
    // takes it over, and the stream downloader then skips its own first fetch.
    got->Playlist.release();
    auto sd = std::make_shared<ClientStreamDownloader>(s_, true, primary_url_, std::nullopt,
                                                       std::unique_ptr<playlist::Media>(media), rp_, client_);
    rp_->add(sd);
    streams.push_back(sd);
  } else if (auto* mv = dynamic_cast<playlist::Multivariant*>(got->Playlist.get())) {
    const playlist::MultivariantVariant* leading = clientPickLeadingPlaylist(mv->Variants);
    if (leading == nullptr) co_return common::Fail("no variants with supported codecs found");
    auto u = clientAbsoluteURL(primary_url_, leading->URI);
    if (!u) co_return common::Fail(u.error());
    auto sd = std::make_shared<ClientStreamDownloader>(s_, true, std::move(*u), std::nullopt, nullptr, rp_, client_);
    rp_->add(sd);
    streams.push_back(sd);

    if (!leading->Audio.empty()) {
      std::vector<const playlist::MultivariantRendition*> audio;
      for (const auto& r : mv->Renditions) {
        if (r.GroupID == leading->Audio) audio.push_back(&r);
      }
      if (audio.empty()) {
        co_return common::Fail(common::Sprintf("no playlist with Group ID \"%s\" found", leading->Audio));
      }
      for (const auto* r : audio) {
        if (!r->URI) continue;  // carried by the variant's own stream
        auto ru = clientAbsoluteURL(primary_url_, *r->URI);
        if (!ru) co_return common::Fail(ru.error());
        auto rd = std::make_shared<ClientStreamDownloader>(s_, false, std::move(*ru), *r, nullptr, rp_, client_);
        rp_->add(rd);
        streams.push_back(rd);
      }
    }
  } else {
    co_return common::Fail("invalid playlist");
  }

  std::vector<std::shared_ptr<Track>> tracks;
  for (auto& sd : streams) {
    auto list = co_await sd->ChTracks.Receive();
    if (!list) co_return common::Fail(Terminated());
    tracks.insert(tracks.end(), list->begin(), list->end());
  }
  if (tracks.empty()) co_return common::Fail("no supported tracks found");

  auto map = co_await client_->setTracks(tracks);
  if (!map) co_return common::Fail(map.error());

  for (auto& sd : streams) {
    if (!co_await sd->ChStartStreaming.Send(*map)) co_return common::Fail(Terminated());
  }

  std::optional<common::Error> last;
  // An error is awaited from every stream, so one that ends early doesn't cut off a longer one.
  // The result is the error of the last stream in the list, not of the last to finish.
  for (auto& sd : streams) {
    auto err = co_await sd->ChProcessorError.Receive();
    if (!err) co_return common::Fail(Terminated());
    last = std::move(*err);
  }
  co_return common::Fail(*last);
}

// ---- stream downloader

common::Task<std::vector<std::shared_ptr<ClientTrack>>> ClientStreamDownloader::setTracks(
    std::vector<std::shared_ptr<Track>> tracks) {
  // The announcement must precede the wait: the primary downloader sends the map only after it has
  // a list from each stream.
  co_await ChTracks.Send(tracks);
  auto map = co_await ChStartStreaming.Receive();
  std::vector<std::shared_ptr<ClientTrack>> out;
  if (!map) co_return out;
  for (const auto& t : tracks) out.push_back((**map).at(t.get()));
  co_return out;
}

common::Task<void> ClientStreamDownloader::onProcessorError(common::Error err) {
  co_await ChProcessorError.Send(std::move(err));
}

common::Task<common::Result<std::unique_ptr<playlist::Media>>> ClientStreamDownloader::downloadPlaylist(bool skip) {
  common::URL u = playlist_url_;
  if (skip) {
    auto q = common::ParseQuery(u.RawQuery);
    std::vector<std::pair<std::string, std::string>> pairs = q ? *q : decltype(pairs){};
    // A reload of v.m3u8?a=1 keeps a=1 and gains _HLS_skip=YES, which asks the server for a delta
    // update.
    pairs.emplace_back("_HLS_skip", "YES");
    u.RawQuery = common::EncodeQuery(std::move(pairs));
  }
  s_.OnDownloadStreamPlaylist(u.String());
  auto got = co_await clientDownloadPlaylist(s_, u);
  if (!got) co_return common::Fail(got.error());
  common::URL final_url = got->URL;
  if (skip) {
    auto q = common::ParseQuery(final_url.RawQuery);
    std::vector<std::pair<std::string, std::string>> pairs = q ? *q : decltype(pairs){};
    // The answering URL is stored for the next reload, so the parameter is taken out again;
    // otherwise every low-latency reload would add one more copy.
    std::erase_if(pairs, [](const auto& p) { return p.first == "_HLS_skip"; });
    final_url.RawQuery = common::EncodeQuery(std::move(pairs));
  }
  playlist_url_ = std::move(final_url);
  auto* media = dynamic_cast<playlist::Media*>(got->Playlist.get());
  if (media == nullptr) co_return common::Fail("invalid playlist");
  got->Playlist.release();
  co_return std::unique_ptr<playlist::Media>(media);
}

common::Task<common::Result<common::SharedBytes>> ClientStreamDownloader::downloadSegment(
    const std::string& uri, std::optional<uint64_t> start, std::optional<uint64_t> length) {
  auto u = clientAbsoluteURL(playlist_url_, uri);
  if (!u) co_return common::Fail(u.error());
  s_.OnDownloadSegment(u->String());
  co_return co_await clientDownloadBody(s_, *u, start, length, clientMaxInboundSegmentSize);
}

common::Task<common::Status> ClientStreamDownloader::run() {
  if (!first_playlist_) {
    auto pl = co_await downloadPlaylist(false);
    if (!pl) co_return common::Fail(pl.error());
    first_playlist_ = std::move(*pl);
  }

  ClientStreamProcessorParams p;
  p.IsLeading = is_leading_;
  p.Rendition = rendition_;
  p.SegmentQueue = &segmentQueue_;
  p.Pool = rp_;
  p.StreamDownloader = this;
  p.Parent = client_;
  p.OnDecodeError = s_.OnDecodeError;
  if (first_playlist_->Map && !first_playlist_->Map->URI.empty()) {
    const auto& map = *first_playlist_->Map;
    auto init = co_await downloadSegment(map.URI, map.ByteRangeStart, map.ByteRangeLength);
    if (!init) co_return common::Fail(init.error());
    p.InitFile = std::move(*init);
  }
  // The processor must be added before the loops below start, as they return only on an error and
  // the traditional one waits for the queue to drain.
  rp_->add(s_.NewStreamProcessor(std::move(p)));

  common::Status st;
  // The low-latency loop reads PreloadHint without a check on its first pass, so a hint in the
  // first playlist is a condition for it.
  if (first_playlist_->ServerControl && first_playlist_->ServerControl->CanBlockReload &&
      first_playlist_->PreloadHint) {
    st = co_await runLowLatency();
  } else {
    st = co_await runTraditional();
  }
  // The processor finishes the segments queued before the error, then
  // reports it.
  segmentQueue_.push(ClientSegmentData{std::nullopt, {}, st ? Terminated() : st.error()});
  // Returning now would hand the pool an error and end the client while segments are still queued.
  // The error instead goes through the queue to the processor and back by onProcessorError.
  co_await rp_->waitClosed();
  co_return common::Fail(Terminated());
}

common::Result<const playlist::MediaSegment*> ClientStreamDownloader::nextSegment(const playlist::Media& pl) {
  const auto n = static_cast<int64_t>(pl.Segments.size());
  int64_t pos = 0;
  if (!cur_segment_id_) {
    const bool vod =
        (first_playlist_->PlaylistType && *first_playlist_->PlaylistType == playlist::MediaPlaylistTypeVOD) ||
        first_playlist_->Endlist;
    if (vod) {
      if (n == 0) return common::Fail("no segments found");
      pos = 0;
    } else {
      // Live playback starts StartDistance segments before the end: with 6 segments, a distance of
      // 3 and MediaSequence 10, pos is 3 and the stored id 13.
      pos = n - s_.StartDistance;
      if (pos < 0) return common::Fail("there aren't enough segments to fill the buffer");
    }
  } else {
    // The id is absolute, so it survives the window sliding. After id 13, a reload with
    // MediaSequence 11 gives pos 3, which is segment 14. A negative pos means the segment has left
    // the window, pos >= n that it isn't listed yet.
    pos = *cur_segment_id_ - pl.MediaSequence + 1;
    if (pos < 0 || pos >= n) {
      if (pl.Endlist) return common::Fail(ErrClientEOS);
      return common::Fail("next segment not found or not ready yet");
    }
    // n - pos counts the segments from this one to the end: with n 10, pos 4 and MaxDistance 5, 6
    // are left and playback fails. An ended playlist is exempt, as its end no longer moves away.
    if (!pl.Endlist && n - pos > s_.MaxDistance) return common::Fail("playback is too late");
  }
  cur_segment_id_ = pos + pl.MediaSequence;
  return &pl.Segments[static_cast<size_t>(pos)];
}

namespace {

// Where a segment's byte range begins. A range written without its start
// follows the range of the segment before when that segment is a range of
// the same resource (RFC 8216 section 4.3.2.2), else it begins at 0.
uint64_t RangeStart(const playlist::Media& pl, size_t pos) {
  // Back to the first range of the run that has its start, then forward.
  size_t first = pos;
  while (!pl.Segments[first].ByteRangeStart && first > 0 && pl.Segments[first - 1].URI == pl.Segments[first].URI &&
         pl.Segments[first - 1].ByteRangeLength) {
    --first;
  }
  // For ranges of one resource written 100@50, 200, 300, the third walks back to the first and
  // starts at 50 + 100 + 200 = 350. Each segment stepped back onto has a length, so the
  // dereference below holds.
  uint64_t start = pl.Segments[first].ByteRangeStart.value_or(0);
  for (size_t i = first; i < pos; ++i) start += *pl.Segments[i].ByteRangeLength;
  return start;
}

}  // namespace

common::Task<common::Status> ClientStreamDownloader::runTraditional() {
  std::unique_ptr<playlist::Media> owned;
  const playlist::Media* pl = first_playlist_.get();
  while (true) {
    auto seg = nextSegment(*pl);
    if (!seg) co_return common::Fail(seg.error());
    std::optional<std::chrono::system_clock::time_point> dt;
    if ((*seg)->DateTime) dt = (*seg)->DateTime->TimePoint();
    std::optional<uint64_t> start;
    if ((*seg)->ByteRangeLength) start = RangeStart(*pl, static_cast<size_t>(*seg - pl->Segments.data()));
    auto data = co_await downloadSegment((*seg)->URI, start, (*seg)->ByteRangeLength);
    if (!data) co_return common::Fail(data.error());
    segmentQueue_.push(ClientSegmentData{dt, std::move(*data), std::nullopt});
    // The loop has no timer: it is paced by the processor, and reloads only once at most one
    // segment is left in the queue.
    co_await segmentQueue_.waitUntilSizeIsBelow(1);
    auto next = co_await downloadPlaylist(false);
    if (!next) co_return common::Fail(next.error());
    owned = std::move(*next);
    pl = owned.get();
  }
}

common::Task<common::Status> ClientStreamDownloader::runLowLatency() {
  std::unique_ptr<playlist::Media> owned;
  const playlist::Media* pl = first_playlist_.get();
  const bool skip = first_playlist_->ServerControl->CanSkipUntil.has_value();
  while (true) {
    const auto& hint = *pl->PreloadHint;
    auto u = clientAbsoluteURL(playlist_url_, hint.URI);
    if (!u) co_return common::Fail(u.error());
    s_.OnDownloadPart(u->String());
    auto part = co_await clientDownloadBody(s_, *u, hint.ByteRangeStart, hint.ByteRangeLength, clientMaxInboundPartSize);
    if (!part) co_return common::Fail(part.error());
    // The date-time is worked out from the playlist that named the hint, before the reload
    // replaces it; the next one may already list this part and would count it in.
    segmentQueue_.push(ClientSegmentData{clientDateTimeOfPreloadHint(*pl), std::move(*part), std::nullopt});
    auto next = co_await downloadPlaylist(skip);
    if (!next) co_return common::Fail(next.error());
    owned = std::move(*next);
    pl = owned.get();
    // Checked here because the next pass dereferences the hint at once.
    if (!pl->PreloadHint) co_return common::Fail("preload hint disappeared");
  }
}

}  // namespace sundrel
