// The HLS muxer: the access units of one live presentation in, HLS out
// (MPEG-TS or fragmented MP4 segments, low-latency parts, one initialization
// file per stream, a multivariant playlist and a media playlist per stream),
// all served by the muxer itself through Handle.
//
//   Muxer m;
//   m.Tracks = {video, audio};             // shared Track records
//   m.Variant = MuxerVariantLowLatency;
//   if (auto ok = m.Start(); !ok) ...
//   ... m.WriteH264(*video, ntp, pts, dts, au); m.WriteMPEG4Audio(*audio, ntp, pts, aus); ...
//   co_await m.Handle(request, response);  // from the HTTP server, any time
//   m.Close();
//
// Writes come from one task; they are not safe against each other. Handle
// runs concurrently with them on the HTTP server's executors. A write error
// ends the caller's use of the muxer: it closes it. Timestamps are in the
// track's clock (`Track::ClockRate`), durations in nanoseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/asio.hpp"
#include "common/bytes.hpp"
#include "common/error.hpp"
#include "hlslib/muxer/http.hpp"
#include "hlslib/track.hpp"

namespace sundrel {

enum class MuxerVariant : int {
  Unset = 0,
  MPEGTS = 1,      // MPEG-TS segments, one stream "main" with every track
  FMP4 = 2,        // fMP4 segments of one fragment, one stream per track
  LowLatency = 3,  // fMP4 segments made of parts, with the low-latency tags
};
inline constexpr MuxerVariant MuxerVariantMPEGTS = MuxerVariant::MPEGTS;
inline constexpr MuxerVariant MuxerVariantFMP4 = MuxerVariant::FMP4;
inline constexpr MuxerVariant MuxerVariantLowLatency = MuxerVariant::LowLatency;

// Receives non-fatal encoding warnings (changes of the target durations).
// Called with the muxer's lock held: it must not call back into the muxer.
using MuxerOnEncodeErrorFunc = std::function<void(const common::Error&)>;

using NTP = std::chrono::system_clock::time_point;

class Muxer {
 public:
  // Settings, before Start; zero values take the defaults.
  std::vector<std::shared_ptr<Track>> Tracks;  // order fixes stream ids and track numbers
  MuxerVariant Variant = MuxerVariant::Unset;  // default LowLatency
  int SegmentCount = 0;                        // default 7: finished segments kept per playlist
  std::chrono::nanoseconds SegmentMinDuration{0};  // default 1 s
  std::chrono::nanoseconds PartMinDuration{0};     // default 200 ms
  uint64_t SegmentMaxSize = 0;                     // default 50 MiB
  // When set, segments are stored as files there (it must exist) and, except
  // in low latency, playlists and init files are written there too.
  std::string Directory;
  // Default: the text as one line on standard error, after the date and time.
  MuxerOnEncodeErrorFunc OnEncodeError;
  // How long a playlist request waits for the first content of the stream
  // before it is answered 503 (default 10 s).
  std::chrono::nanoseconds FirstPlaylistTimeout{0};

  Muxer();
  ~Muxer();
  Muxer(const Muxer&) = delete;
  Muxer& operator=(const Muxer&) = delete;

  // Fills the defaults, checks the settings and builds the streams. Once,
  // before anything else. Errors: "at least one track must be provided",
  // "track %d requires clock rate %d, but is %d", the variant's track
  // limits, "multiple default audio tracks are not supported", "Low-Latency
  // HLS requires at least 7 segments", "the minimum number of HLS segments is
  // 3", and storage errors.
  [[nodiscard]] common::Status Start();

  // Drops every stored segment and wakes waiting requests (they answer 404).
  // The playlists and init files written to Directory are removed as well,
  // which leaves the folder as it was before Start. Writes must have stopped.
  void Close();

  // One unit of the track, which must be one of Tracks with the matching
  // codec. tu: one temporal unit as OBUs; au: an access unit as NAL units
  // without start codes; packets/aus: consecutive packets or access units
  // from pts on. Errors: those of the codec paths, storage and the segment
  // size limit ("reached maximum segment size"); then close the muxer.
  [[nodiscard]] common::Status WriteAV1(const Track& track, NTP ntp, int64_t pts,
                                        std::span<const common::ByteView> tu);
  [[nodiscard]] common::Status WriteVP9(const Track& track, NTP ntp, int64_t pts, common::ByteView frame);
  // H.265 and H.264 take the access unit's decode time too (`dts`, in the
  // track's clock, not later than pts and never decreasing), as worked out
  // by the stream the units come from; a unit without one (before the
  // stream's first random-access unit for this muxer) is not written, but
  // its parameter sets are taken.
  [[nodiscard]] common::Status WriteH265(const Track& track, NTP ntp, int64_t pts, std::optional<int64_t> dts,
                                         std::span<const common::ByteView> au);
  [[nodiscard]] common::Status WriteH264(const Track& track, NTP ntp, int64_t pts, std::optional<int64_t> dts,
                                         std::span<const common::ByteView> au);
  [[nodiscard]] common::Status WriteOpus(const Track& track, NTP ntp, int64_t pts,
                                         std::span<const common::ByteView> packets);
  [[nodiscard]] common::Status WriteMPEG4Audio(const Track& track, NTP ntp, int64_t pts,
                                               std::span<const common::ByteView> aus);
  [[nodiscard]] common::Status WriteFLAC(const Track& track, NTP ntp, int64_t pts, common::ByteView frame);
  // MPEG-TS only: "WriteKLV is only supported with the MPEG-TS muxer
  // variant", "WriteKLV called with a non-KLV track".
  [[nodiscard]] common::Status WriteKLV(const Track& track, NTP ntp, int64_t pts, common::ByteView data);

  // Serves one request for a file of the muxer, named by the last element of
  // the URL path; writes nothing for a name the muxer does not serve.
  //
  // Playlists wait for content, and low-latency blocking reloads
  // ("_HLS_msn", "_HLS_part") and the announced next part for it to exist;
  // a waiting request holds no thread, ends without an answer when its
  // client goes, and is answered 503 after FirstPlaylistTimeout (before the
  // first content) or three target durations (blocking reloads, next part),
  // and 404 when the muxer closes. The muxer must outlive the calls in
  // progress: close it, then let them end before dropping it.
  common::Task<void> Handle(Request& request, Response& response);

  struct State;  // everything built by Start

 private:
  friend struct MuxerTestAccess;  // the unit tests look at the streams
  std::unique_ptr<State> state_;
};

}  // namespace sundrel
