// The inner parts of the HLS client (client.hpp), shared by its files: the
// pool of tasks of one run, the segment queue between a stream's downloader
// and its processor, the per-track record, and the operations that the
// downloaders and processors offer each other.
//
// Tasks of one run: the primary downloader, one stream downloader per media
// playlist, one processor per stream, one processor per track. They all
// belong to the pool, run on its strand and end when it is closed; the
// first error any of them returns ends the client.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/actor.hpp"
#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/sync.hpp"
#include "common/url.hpp"
#include "hlslib/client/client.hpp"
#include "hlslib/playlist/multivariant.hpp"
#include "hlslib/playlist/playlist.hpp"

namespace sundrel {

// Body limits.
inline constexpr size_t clientMaxInboundPlaylistSize = 1024 * 1024;
inline constexpr size_t clientMaxInboundPartSize = 10 * 1024 * 1024;
inline constexpr size_t clientMaxInboundSegmentSize = 100 * 1024 * 1024;

inline constexpr common::ErrorKind errSizeExceeded{"size exceeds maximum allowed"};

// Errors of a closing pool: the waits of its tasks throw on cancellation, so
// this is what a task would return had it not been cancelled.
inline common::Error Terminated() { return common::Error(common::ErrTerminated); }

// Something the pool runs: its error, if any, ends the client.
class ClientRunnable {
 public:
  virtual ~ClientRunnable() = default;
  [[nodiscard]] virtual common::Task<common::Status> run() = 0;
};

class ClientRoutinePool {
 public:
  explicit ClientRoutinePool(common::Runtime& runtime) : actor_(runtime) {}
  // The pool is closed (close or asyncClose) before it is destroyed.
  ~ClientRoutinePool() = default;
  ClientRoutinePool(const ClientRoutinePool&) = delete;
  ClientRoutinePool& operator=(const ClientRoutinePool&) = delete;

  // Starts r on the pool's strand; the pool keeps r until it is destroyed,
  // so the parts of a run may point at each other.
  void add(std::shared_ptr<ClientRunnable> r);
  // The first error any runnable returned.
  [[nodiscard]] common::Task<common::Error> waitError();
  // Completes when the pool is closed (the wait is cancelled then): what a
  // task that has nothing left to do awaits.
  [[nodiscard]] common::Task<void> waitClosed();
  // Cancels every task and waits for them. Idempotent.
  void close();
  common::Task<void> asyncClose();

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<ClientRunnable>> runnables_;
  std::optional<common::Error> err_;
  common::Signal errored_;
  common::Signal never_;
  common::Actor actor_;
};

// One downloaded segment or part of a stream.
struct ClientSegmentData {
  std::optional<std::chrono::system_clock::time_point> DateTime;  // of its first sample
  common::SharedBytes Payload;
  std::optional<common::Error> Error;  // only on the last item: what ended the downloads
};

// The first-in first-out hand-over from a stream downloader to its
// processor. Any task.
class ClientSegmentQueue {
 public:
  void push(ClientSegmentData d);
  // The next item; waits while there is none.
  [[nodiscard]] common::Task<ClientSegmentData> pull();
  // Waits until at most n items are queued.
  [[nodiscard]] common::Task<void> waitUntilSizeIsBelow(size_t n);
  [[nodiscard]] size_t size();

 private:
  common::WaiterList waiters_;
  std::deque<ClientSegmentData> items_;  // under the waiter list's lock
};

// One track of the client.
class ClientTrack {
 public:
  using OnDataFunc = std::function<void(int64_t pts, int64_t dts, const Client::Units& data)>;

  std::shared_ptr<sundrel::Track> Track;
  OnDataFunc OnData;  // does nothing until the user sets one
  // Touched by the track's processor only (and read by AbsoluteTime from
  // inside the data callback).
  std::optional<std::chrono::system_clock::time_point> LastAbsoluteTime;
  // The zero of pacing, the same for every track; written once, before any
  // delivery.
  std::chrono::steady_clock::time_point StartSystem;
  ClientClock* Clock = nullptr;

  // Delivers one unit at its time: a unit of negative pts is dropped; one
  // that is early waits for its time on the clock, unless it is more than
  // 10 s early ("difference between DTS and system time is too big").
  [[nodiscard]] common::Task<common::Status> handleData(int64_t pts, int64_t dts,
                                                        std::optional<std::chrono::system_clock::time_point> ntp,
                                                        const Client::Units& data);
};

// The most a unit may be ahead of the pacing clock.
inline constexpr std::chrono::seconds clientMaxDTSSystemDiff{10};

using ClientTrackMap = std::map<const Track*, std::shared_ptr<ClientTrack>>;

// The converter of container timestamps into the shared timeline (fMP4 or
// MPEG-TS kind), set once by the leading stream.
class ClientTimeConv {
 public:
  virtual ~ClientTimeConv() = default;
};

// What the client offers its stream parts.
class ClientForStreams {
 public:
  virtual ~ClientForStreams() = default;
  // Builds the track map and calls OnTracks and OnTracksAsync; their error
  // is returned. Once.
  [[nodiscard]] virtual common::Task<common::Result<std::shared_ptr<ClientTrackMap>>> setTracks(
      const std::vector<std::shared_ptr<Track>>& tracks) = 0;
  // Stores the converter, starts the pacing clock of every track. Once.
  virtual void setTimeConv(std::shared_ptr<ClientTimeConv> conv) = 0;
  // Waits for the converter.
  [[nodiscard]] virtual common::Task<std::shared_ptr<ClientTimeConv>> waitTimeConv() = 0;
};

// What a stream downloader offers its processor.
class ClientStreamProcessorStreamDownloader {
 public:
  virtual ~ClientStreamProcessorStreamDownloader() = default;
  // Announces the stream's tracks and waits for the start of streaming;
  // gives the ClientTrack of each track, in order.
  [[nodiscard]] virtual common::Task<std::vector<std::shared_ptr<ClientTrack>>> setTracks(
      std::vector<std::shared_ptr<Track>> tracks) = 0;
  // Reports the error that ended the stream's downloads.
  [[nodiscard]] virtual common::Task<void> onProcessorError(common::Error err) = 0;
};

struct ClientStreamProcessorParams {
  bool IsLeading = false;
  std::optional<playlist::MultivariantRendition> Rendition;
  // The fMP4 initialization segment; none for MPEG-TS.
  std::optional<common::SharedBytes> InitFile;
  ClientSegmentQueue* SegmentQueue = nullptr;
  ClientRoutinePool* Pool = nullptr;
  ClientStreamProcessorStreamDownloader* StreamDownloader = nullptr;
  ClientForStreams* Parent = nullptr;
  Client::OnDecodeErrorFunc OnDecodeError;
};

// The settings of one run, copied from the client's fields.
struct ClientSettings {
  int StartDistance = 0;
  int MaxDistance = 0;
  std::shared_ptr<ClientHTTP> HTTPClient;
  Client::OnRequestFunc OnRequest;
  Client::OnURLFunc OnDownloadPrimaryPlaylist;
  Client::OnURLFunc OnDownloadStreamPlaylist;
  Client::OnURLFunc OnDownloadSegment;
  Client::OnURLFunc OnDownloadPart;
  Client::OnDecodeErrorFunc OnDecodeError;
  ClientStreamProcessorFactory NewStreamProcessor;
};

// A reference of a playlist resolved against the URL it came from. Fails
// with the URL parser's error.
[[nodiscard]] common::Result<common::URL> clientAbsoluteURL(const common::URL& base, std::string_view ref);

// GETs a playlist (1 MiB at most) and reads it; gives it with the URL that
// finally answered. Errors: the transport's, "bad status code: %d", "size
// exceeds maximum allowed", the playlist reader's.
struct ClientDownloadedPlaylist {
  std::unique_ptr<playlist::Playlist> Playlist;
  common::URL URL;
};
[[nodiscard]] common::Task<common::Result<ClientDownloadedPlaylist>> clientDownloadPlaylist(
    const ClientSettings& s, const common::URL& u);

// GETs a segment or part with an optional byte range (a length, from start
// or 0), accepting 200 and 206, the body up to limit.
[[nodiscard]] common::Task<common::Result<common::SharedBytes>> clientDownloadBody(
    const ClientSettings& s, const common::URL& u, std::optional<uint64_t> start, std::optional<uint64_t> length,
    size_t limit);

// The processor of a stream's segments: fMP4 when there is an
// initialization segment, MPEG-TS otherwise.
[[nodiscard]] std::shared_ptr<ClientRunnable> newClientStreamProcessor(ClientStreamProcessorParams p);

}  // namespace sundrel
