// The HLS client: follows a remote HLS presentation (live or on demand,
// traditional or low latency, MPEG-TS or fMP4 segments) over HTTP and hands
// its user one callback per access unit and track, paced in real time.
//
//   sundrel::Client c(runtime);
//   c.URI = "https://example.com/live/index.m3u8";
//   c.HTTPClient = velm::protocols::hls::NewClientHTTP(http);  // or a ClientHTTP of its own
//   c.OnTracks = [&](const std::vector<const sundrel::Track*>& tracks) -> common::Status {
//     for (const sundrel::Track* t : tracks) {
//       if (std::holds_alternative<sundrel::codecs::H264>(t->Codec)) {
//         c.OnDataH26x(t, [](int64_t pts, int64_t dts, const std::vector<common::SharedBytes>& au) { ... });
//       }
//     }
//     return common::Ok();
//   };
//   if (auto st = c.Start(); !st) ...
//   common::Status end = c.Wait2();     // "end of stream", "playback is too late", ...
//   c.Close();
//
// The client starts StartDistance segments behind the live edge (the first
// segment of an on-demand playlist, the part being produced in low-latency
// mode), plays forward at real-time speed and ends with an error as soon as
// the next segment is missing, lies too far behind the live edge or cannot
// be read: it never retries or skips; restarting is the caller's business.
// Every body has a cap (1 MiB playlists, 10 MiB parts, 100 MiB segments).
//
// A multivariant playlist plays its variant of highest bandwidth whose
// codecs the client reads, with the renditions of its audio group; all
// tracks of all streams share one timeline whose zero is the first unit of
// the leading stream.
//
// Callbacks run on the client's tasks; those of different streams may run
// at the same time, so they must be safe to call concurrently. Track
// pointers stay valid until the client is destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/actor.hpp"
#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/runtime.hpp"
#include "common/sync.hpp"
#include "common/url.hpp"
#include "hlslib/client_http.hpp"
#include "hlslib/track.hpp"

namespace sundrel {

// An on-demand or ended playlist has been played to its last segment.
inline constexpr common::ErrorKind ErrClientEOS{"end of stream"};

// The local time of pacing: its reading and its waits. Tests replace it.
class ClientClock {
 public:
  virtual ~ClientClock() = default;
  [[nodiscard]] virtual std::chrono::steady_clock::time_point Now() = 0;
  // Completes once d has passed; ends with operation_aborted when the task
  // is cancelled.
  [[nodiscard]] virtual common::Task<void> Sleep(std::chrono::nanoseconds d) = 0;
};

// The steady clock with timer waits.
[[nodiscard]] ClientClock& SystemClientClock();

class ClientTrack;
class ClientTimeConv;
class ClientRoutinePool;
struct ClientStreamProcessorParams;
class ClientRunnable;

// Makes the processor of one stream's segments (see client_internal.hpp).
using ClientStreamProcessorFactory = std::function<std::shared_ptr<ClientRunnable>(ClientStreamProcessorParams)>;

class Client {
 public:
  using OnRequestFunc = std::function<void(ClientHTTPRequest& req)>;
  using OnTracksFunc = std::function<common::Status(const std::vector<const Track*>& tracks)>;
  using OnTracksAsyncFunc = std::function<common::Task<common::Status>(const std::vector<const Track*>& tracks)>;
  using OnURLFunc = std::function<void(const std::string& url)>;
  using OnDecodeErrorFunc = std::function<void(const common::Error& err)>;
  using Units = std::vector<common::SharedBytes>;

  explicit Client(common::Runtime& runtime);
  // Closes the client when it was not closed (blocking: a client used from
  // the runtime's pool is closed with AsyncClose before it goes).
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Set before Start; a field left empty or at zero takes the default.
  std::string URI;        // the primary playlist (multivariant or media); required
  int StartDistance = 0;  // segments between the end of a live playlist and the first one downloaded; 3
  int MaxDistance = 0;    // most segments allowed between the next one to download and the end; 5
  std::shared_ptr<ClientHTTP> HTTPClient;  // required
  OnRequestFunc OnRequest;                 // sees every request before it is sent (to add headers)
  OnTracksFunc OnTracks;                   // once, with the tracks of all streams; an error ends the client
  // The same, for a user that must await other tasks there (a path's
  // answer): awaited in the client's task, after OnTracks; the data
  // callbacks may be set from it too, and nothing is delivered before it
  // has returned.
  OnTracksAsyncFunc OnTracksAsync;
  // Before each request; the URL's password is replaced by "xxxxx" in
  // what the default callbacks write to the standard error.
  OnURLFunc OnDownloadPrimaryPlaylist;  // "downloading primary playlist %v"
  OnURLFunc OnDownloadStreamPlaylist;   // "downloading stream playlist %v"
  OnURLFunc OnDownloadSegment;          // "downloading segment %v" (the fMP4 initialization segment too)
  OnURLFunc OnDownloadPart;             // "downloading part %v"
  OnDecodeErrorFunc OnDecodeError;      // non-fatal errors of the MPEG-TS reader; writes the error
  ClientClock* Clock = nullptr;         // not owned; SystemClientClock()
  // Replaces the processors of the streams' segments (tests of the
  // downloaders); empty: the fMP4 and MPEG-TS processors.
  ClientStreamProcessorFactory NewStreamProcessor;

  // Fills the defaults, checks URI (its parse error is returned and
  // nothing starts) and starts the client's task. Once.
  [[nodiscard]] common::Status Start();
  // Ends the client and waits for all of its tasks: blocking form for
  // threads outside the runtime's pool; tasks use AsyncClose. Afterwards
  // the end error is "terminated" unless the client had ended already.
  // Idempotent.
  void Close();
  common::Task<void> AsyncClose();
  // Waits for the end of the client and gives the error that ended it:
  // blocking form (Wait2) and awaitable form (Wait).
  [[nodiscard]] common::Status Wait2();
  [[nodiscard]] common::Task<common::Status> Wait();

  // Data callbacks of one track, set from inside OnTracks (or
  // OnTracksAsync) only; pts (and
  // dts) in the track's clock rate. Payloads share the downloaded bytes.
  void OnDataAV1(const Track* track, std::function<void(int64_t pts, const Units& tu)> cb);
  void OnDataVP9(const Track* track, std::function<void(int64_t pts, const common::SharedBytes& frame)> cb);
  void OnDataH26x(const Track* track, std::function<void(int64_t pts, int64_t dts, const Units& au)> cb);
  void OnDataMPEG4Audio(const Track* track, std::function<void(int64_t pts, const Units& aus)> cb);
  void OnDataOpus(const Track* track, std::function<void(int64_t pts, const Units& packets)> cb);
  void OnDataFLAC(const Track* track, std::function<void(int64_t pts, const common::SharedBytes& frame)> cb);
  void OnDataKLV(const Track* track, std::function<void(int64_t pts, const common::SharedBytes& unit)> cb);

  // The absolute time of the last unit delivered on the track, when it had
  // one; set just before the track's data callback runs, so a callback may
  // ask for the time of the unit it is given.
  [[nodiscard]] std::optional<std::chrono::system_clock::time_point> AbsoluteTime(const Track* track) const;

  // For the client's own parts (client_internal.hpp).
  struct Internal;

 private:
  common::Task<void> Run();
  void SetOnData(const Track* track,
                 std::function<void(int64_t pts, int64_t dts, const Units& data)> cb);

  common::Runtime& runtime_;
  bool started_ = false;
  bool closed_ = false;  // by the user's Close or AsyncClose, one at a time
  common::URL url_;
  common::Signal close_requested_;
  common::Signal done_;
  std::optional<common::Error> close_error_;  // written before done_ is set
  std::shared_ptr<Internal> internal_;
  common::Actor actor_;
};

}  // namespace sundrel
