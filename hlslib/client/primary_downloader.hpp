// The downloaders of the HLS client: the primary downloader reads the
// primary playlist, chooses the variant and its renditions, starts one
// stream downloader per media playlist, gathers the streams' tracks for
// OnTracks and starts the streaming; a stream downloader follows one media
// playlist (traditional or low-latency loop) and queues its segments or
// parts for the stream's processor.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hlslib/client/internal.hpp"
#include "hlslib/playlist/media.hpp"
#include "hlslib/playlist/multivariant.hpp"

namespace sundrel {

class ClientStreamDownloader final : public ClientRunnable, public ClientStreamProcessorStreamDownloader {
 public:
  ClientStreamDownloader(const ClientSettings& s, bool isLeading, common::URL playlistURL,
                         std::optional<playlist::MultivariantRendition> rendition,
                         std::unique_ptr<playlist::Media> firstPlaylist, ClientRoutinePool* rp,
                         ClientForStreams* client)
      : s_(s),
        is_leading_(isLeading),
        playlist_url_(std::move(playlistURL)),
        rendition_(std::move(rendition)),
        first_playlist_(std::move(firstPlaylist)),
        rp_(rp),
        client_(client) {}

  common::Task<common::Status> run() override;

  // For the processor.
  common::Task<std::vector<std::shared_ptr<ClientTrack>>> setTracks(std::vector<std::shared_ptr<Track>> tracks) override;
  common::Task<void> onProcessorError(common::Error err) override;

  // For the primary downloader: one list of tracks, then the track map
  // back, then one error.
  common::Channel<std::vector<std::shared_ptr<Track>>> ChTracks{1};
  common::Channel<std::shared_ptr<ClientTrackMap>> ChStartStreaming{1};
  common::Channel<common::Error> ChProcessorError{1};

  // Exposed for tests of the segment choice: the next segment of pl, or the
  // error that ends the stream; moves the position on success.
  [[nodiscard]] common::Result<const playlist::MediaSegment*> nextSegment(const playlist::Media& pl);
  void setCurSegmentID(int64_t id) { cur_segment_id_ = id; }

 private:
  common::Task<common::Result<std::unique_ptr<playlist::Media>>> downloadPlaylist(bool skip);
  common::Task<common::Status> runTraditional();
  common::Task<common::Status> runLowLatency();
  common::Task<common::Result<common::SharedBytes>> downloadSegment(const std::string& uri,
                                                                   std::optional<uint64_t> start,
                                                                   std::optional<uint64_t> length);

  ClientSettings s_;
  bool is_leading_;
  common::URL playlist_url_;
  std::optional<playlist::MultivariantRendition> rendition_;
  std::unique_ptr<playlist::Media> first_playlist_;
  ClientRoutinePool* rp_;
  ClientForStreams* client_;
  ClientSegmentQueue segmentQueue_;
  std::optional<int64_t> cur_segment_id_;
};

class ClientPrimaryDownloader final : public ClientRunnable {
 public:
  ClientPrimaryDownloader(common::URL primaryURL, const ClientSettings& s, ClientRoutinePool* rp,
                          ClientForStreams* client)
      : primary_url_(std::move(primaryURL)), s_(s), rp_(rp), client_(client) {}

  common::Task<common::Status> run() override;

 private:
  common::URL primary_url_;
  ClientSettings s_;
  ClientRoutinePool* rp_;
  ClientForStreams* client_;
};

// Whether the client reads every codec of a variant's CODECS.
[[nodiscard]] bool clientCheckSupport(const std::vector<std::string>& codecs);

// The variant of highest bandwidth whose codecs the client reads (the
// earliest on ties), or none.
[[nodiscard]] const playlist::MultivariantVariant* clientPickLeadingPlaylist(
    const std::vector<playlist::MultivariantVariant>& variants);

// The date-time of the part a preload hint names: that of the last segment
// plus its duration and the durations of the parts after it.
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> clientDateTimeOfPreloadHint(
    const playlist::Media& pl);

}  // namespace sundrel
