/*
 * Runs the client from start to end, and holds the pool, queue and download helpers its streams
 * share. Start copies the settings and spawns Run, which builds a pool holding the primary
 * downloader and then waits for the pool's first error or a close request. The pool is closed
 * before the end error is written, and done_ is set last, so whoever waits on it finds the error
 * in place. Internal is the link to the streams: it publishes the track map, calls the user's
 * track callbacks and hands over the shared time conversion.
 */
#include "hlslib/client/client.hpp"

#include <cstdio>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/clock.hpp"
#include "common/format.hpp"
#include "common/local_time.hpp"
#include "hlslib/client/internal.hpp"
#include "hlslib/client/primary_downloader.hpp"

namespace sundrel {

namespace asio = common::asio;

namespace {

// A line of the process's standard log: the local date and time, then the
// message.
void StandardLog(const std::string& msg) {
  std::string stamp;
  common::LocalTime::In(common::SystemClock().WallNow()).AppendDateTime(stamp, '/', ' ');
  std::fprintf(stderr, "%s %s\n", stamp.c_str(), msg.c_str());
}

// The URL as logs show it: without its password.
std::string ForLog(const std::string& url) {
  auto u = common::ParseURL(url);
  return u ? u->Redacted() : url;
}

// Whether a task ended because it was cancelled: operation_aborted, also
// when several waits combined with an awaitable operator all ended so (the
// operator then throws multiple_exceptions with the first of them).
bool IsCancellation(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (const asio::multiple_exceptions& err) {
    // Recurses because the first exception of a combined wait may itself come from a nested
    // combined wait.
    return IsCancellation(err.first_exception());
  } catch (...) {
    return false;
  }
}

class SystemClock final : public ClientClock {
 public:
  std::chrono::steady_clock::time_point Now() override { return common::SteadyClock().Now(); }
  common::Task<void> Sleep(std::chrono::nanoseconds d) override {
    // The timer runs on the awaiting coroutine's executor. A cancelled wait throws a system_error
    // with operation_aborted, the form IsCancellation recognises.
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

ClientClock& SystemClientClock() {
  // Built on first use, which C++ makes thread-safe, and shared by all clients: it holds no state.
  static SystemClock clock;
  return clock;
}

// ---- pool

void ClientRoutinePool::add(std::shared_ptr<ClientRunnable> r) {
  {
    // Stored before the task is spawned, because the task gets only a raw pointer and relies on
    // this list to keep the runnable alive.
    std::lock_guard lock(mutex_);
    runnables_.push_back(r);
  }
  ClientRunnable* raw = r.get();
  actor_.Spawn([this, raw]() -> common::Task<void> {
    common::Status st = common::Ok();
    try {
      st = co_await raw->run();
    } catch (...) {
      // The pool's close cancels what the runnable awaits; rethrown only
      // when it is something else.
      if (!IsCancellation(std::current_exception())) throw;
      // A cancelled runnable records no error, so closing the pool does not look like a failure of
      // a stream.
      co_return;
    }
    // A runnable that returns Ok ends quietly and the pool goes on. Only the first error is kept:
    // if a segment download fails and a second stream fails after it, the second error is dropped.
    if (!st) {
      bool first = false;
      {
        std::lock_guard lock(mutex_);
        if (!err_) {
          err_ = st.error();
          first = true;
        }
      }
      // Set after err_ is written, since waitError dereferences err_ as soon as it wakes.
      if (first) errored_.Set();
    }
  });
}

common::Task<common::Error> ClientRoutinePool::waitError() {
  co_await errored_.Wait();
  std::lock_guard lock(mutex_);
  co_return *err_;
}

// Nothing in the pool's code here sets never_, so the wait ends by cancellation, which add then
// swallows. A runnable that has finished its work can park here without reporting a status.
common::Task<void> ClientRoutinePool::waitClosed() { co_await never_.Wait(); }

void ClientRoutinePool::close() { actor_.Close(); }

common::Task<void> ClientRoutinePool::asyncClose() { co_await actor_.AsyncClose(); }

// ---- segment queue

void ClientSegmentQueue::push(ClientSegmentData d) {
  waiters_.Update([&] { items_.push_back(std::move(d)); });
}

// Checking and popping happen in one Update, so two pullers cannot take the same item. After
// WaitUntil the loop checks again, because another puller may have emptied the queue in between.
common::Task<ClientSegmentData> ClientSegmentQueue::pull() {
  while (true) {
    std::optional<ClientSegmentData> got;
    waiters_.Update([&] {
      if (!items_.empty()) {
        got.emplace(std::move(items_.front()));
        items_.pop_front();
      }
    });
    if (got) co_return std::move(*got);
    co_await waiters_.WaitUntil([this] { return !items_.empty(); });
  }
}

common::Task<void> ClientSegmentQueue::waitUntilSizeIsBelow(size_t n) {
  // A size equal to n passes too: with n = 1, a queue of two items waits until one is pulled,
  // while a queue of one goes straight on.
  auto below = [this, n] { return items_.size() <= n; };
  co_await waiters_.WaitUntil(std::move(below));
}

size_t ClientSegmentQueue::size() {
  size_t n = 0;
  waiters_.Update([&] { n = items_.size(); });
  return n;
}

// ---- downloads

common::Result<common::URL> clientAbsoluteURL(const common::URL& base, std::string_view ref) {
  auto u = common::ParseURL(ref);
  if (!u) return common::Fail(u.error());
  return common::ResolveReference(base, *u);
}

namespace {

// URL is the address reported with the response, which differs from the requested one after a
// redirect.
struct Fetched {
  common::Bytes body;
  common::URL URL;
};

// Makes one request and turns every bad outcome into a failed Result, without a retry. The range
// is a pair of first byte and length, not first and last.
common::Task<common::Result<Fetched>> Fetch(const ClientSettings& s, const common::URL& u,
                                            std::optional<std::pair<uint64_t, uint64_t>> range, size_t limit,
                                            bool partial_ok) {
  ClientHTTPRequest req;
  req.URL = u;
  if (range) {
    // The last byte of an HTTP range is inclusive, hence the minus one: 500 bytes from 1000 become
    // "bytes=1000-1499".
    req.Header.emplace_back("Range", common::Sprintf("bytes=%d-%d", range->first, range->first + range->second - 1));
  }
  // Called after the Range header is added, so the callback sees the request as it is about to be
  // sent and has the last word on it.
  if (s.OnRequest) s.OnRequest(req);
  auto res = co_await s.HTTPClient->Do(std::move(req), limit);
  if (!res) co_return common::Fail(res.error());
  if (res->StatusCode != 200 && !(partial_ok && res->StatusCode == 206)) {
    co_return common::Fail(common::Sprintf("bad status code: %d", res->StatusCode));
  }
  // A body cut at the limit is an error, never a shorter result, so callers don't parse half a
  // playlist or segment.
  if (res->BodyTruncated) co_return common::Fail(errSizeExceeded);
  co_return Fetched{std::move(res->Body), std::move(res->URL)};
}

}  // namespace

common::Task<common::Result<ClientDownloadedPlaylist>> clientDownloadPlaylist(const ClientSettings& s,
                                                                              const common::URL& u) {
  auto got = co_await Fetch(s, u, std::nullopt, clientMaxInboundPlaylistSize, false);
  if (!got) co_return common::Fail(got.error());
  auto pl = playlist::Unmarshal(got->body);
  if (!pl) co_return common::Fail(pl.error());
  // The response's URL travels with the playlist so that relative URIs in it can be resolved
  // against the place it really came from.
  co_return ClientDownloadedPlaylist{std::move(*pl), std::move(got->URL)};
}

common::Task<common::Result<common::SharedBytes>> clientDownloadBody(const ClientSettings& s, const common::URL& u,
                                                                    std::optional<uint64_t> start,
                                                                    std::optional<uint64_t> length, size_t limit) {
  std::optional<std::pair<uint64_t, uint64_t>> range;
  // Without a length the whole resource is requested. A length without a start counts from byte 0,
  // so 1000 gives "bytes=0-999".
  if (length) range.emplace(start.value_or(0), *length);
  auto got = co_await Fetch(s, u, range, limit, true);
  if (!got) co_return common::Fail(got.error());
  co_return common::SharedBytes(std::move(got->body));
}

// ---- client

struct Client::Internal final : ClientForStreams {
  Client::OnTracksFunc onTracks;
  Client::OnTracksAsyncFunc onTracksAsync;
  ClientClock* Clock = nullptr;

  // Guards the tracks and timeConv pointers, which tasks of several streams and the user's calls
  // reach.
  std::mutex mutex;
  std::shared_ptr<ClientTrackMap> tracks;
  std::shared_ptr<ClientTimeConv> timeConv;
  common::Signal timeConvReady;

  common::Task<common::Result<std::shared_ptr<ClientTrackMap>>> setTracks(
      const std::vector<std::shared_ptr<Track>>& list) override {
    auto map = std::make_shared<ClientTrackMap>();
    std::vector<const Track*> pointers;
    for (const auto& t : list) {
      auto ct = std::make_shared<ClientTrack>();
      ct->Track = t;
      ct->Clock = Clock;
      (*map)[t.get()] = ct;
      pointers.push_back(t.get());
    }
    {
      // The map is published before the callbacks run, because the OnData setters called inside
      // them look tracks up through Find. The lock ends with this block: Find takes the same
      // non-recursive mutex and would deadlock otherwise.
      std::lock_guard lock(mutex);
      tracks = map;
    }
    if (onTracks) {
      if (auto st = onTracks(pointers); !st) co_return common::Fail(st.error());
    }
    if (onTracksAsync) {
      if (auto st = co_await onTracksAsync(pointers); !st) co_return common::Fail(st.error());
    }
    co_return map;
  }

  void setTimeConv(std::shared_ptr<ClientTimeConv> conv) override {
    std::shared_ptr<ClientTrackMap> map;
    {
      std::lock_guard lock(mutex);
      timeConv = std::move(conv);
      map = tracks;
    }
    // Read once for the whole map, so that all tracks pace against the same starting instant.
    const auto now = Clock->Now();
    if (map) {
      for (auto& [t, ct] : *map) ct->StartSystem = now;
    }
    // Set last: a stream released by waitTimeConv must find both the conversion and every track's
    // StartSystem filled in.
    timeConvReady.Set();
  }

  common::Task<std::shared_ptr<ClientTimeConv>> waitTimeConv() override {
    co_await timeConvReady.Wait();
    std::lock_guard lock(mutex);
    co_return timeConv;
  }

  std::shared_ptr<ClientTrack> Find(const Track* t) {
    std::lock_guard lock(mutex);
    if (!tracks) return nullptr;
    auto it = tracks->find(t);
    return it == tracks->end() ? nullptr : it->second;
  }
};

Client::Client(common::Runtime& runtime) : runtime_(runtime), actor_(runtime) {}

Client::~Client() {
  if (started_) Close();
}

common::Status Client::Start() {
  if (StartDistance == 0) StartDistance = 3;
  if (MaxDistance == 0) MaxDistance = 5;
  if (!HTTPClient) return common::Fail("the HLS client has no HTTP client");
  if (!OnTracks) OnTracks = [](const std::vector<const Track*>&) { return common::Ok(); };
  if (!OnDownloadPrimaryPlaylist) {
    OnDownloadPrimaryPlaylist = [](const std::string& u) { StandardLog("downloading primary playlist " + ForLog(u)); };
  }
  if (!OnDownloadStreamPlaylist) {
    OnDownloadStreamPlaylist = [](const std::string& u) { StandardLog("downloading stream playlist " + ForLog(u)); };
  }
  if (!OnDownloadSegment) {
    OnDownloadSegment = [](const std::string& u) { StandardLog("downloading segment " + ForLog(u)); };
  }
  if (!OnDownloadPart) {
    OnDownloadPart = [](const std::string& u) { StandardLog("downloading part " + ForLog(u)); };
  }
  if (!OnDecodeError) OnDecodeError = [](const common::Error& err) { StandardLog(err.String()); };
  if (Clock == nullptr) Clock = &SystemClientClock();
  if (!NewStreamProcessor) NewStreamProcessor = newClientStreamProcessor;

  auto u = common::ParseURL(URI);
  if (!u) return common::Fail(u.error());
  url_ = std::move(*u);

  // Reached only once the checks have passed. After a failed Start, started_ stays false, so Close
  // and the destructor return without waiting for a task that was never spawned.
  internal_ = std::make_shared<Internal>();
  internal_->onTracks = OnTracks;
  internal_->onTracksAsync = OnTracksAsync;
  internal_->Clock = Clock;
  started_ = true;
  actor_.Spawn([this]() -> common::Task<void> { co_await Run(); });
  return common::Ok();
}

common::Task<void> Client::Run() {
  ClientSettings s;
  s.StartDistance = StartDistance;
  s.MaxDistance = MaxDistance;
  s.HTTPClient = HTTPClient;
  s.OnRequest = OnRequest;
  s.OnDownloadPrimaryPlaylist = OnDownloadPrimaryPlaylist;
  s.OnDownloadStreamPlaylist = OnDownloadStreamPlaylist;
  s.OnDownloadSegment = OnDownloadSegment;
  s.OnDownloadPart = OnDownloadPart;
  s.OnDecodeError = OnDecodeError;
  s.NewStreamProcessor = NewStreamProcessor;

  auto pool = std::make_unique<ClientRoutinePool>(runtime_);
  // The downloader gets bare pointers to the pool and to internal_. They stay valid because the
  // pool is closed, with its tasks, before it is destroyed below, and internal_ belongs to the
  // client.
  pool->add(std::make_shared<ClientPrimaryDownloader>(url_, s, pool.get(), internal_.get()));

  using namespace asio::experimental::awaitable_operators;
  // The first operand to finish cancels the other. Index 0 means that a runnable failed or reached
  // the end of the stream, index 1 that the user asked to close.
  auto which = co_await (pool->waitError() || close_requested_.Wait());
  co_await pool->asyncClose();
  if (which.index() == 0) {
    close_error_ = std::get<0>(std::move(which));
  } else {
    close_error_ = common::Error(common::ErrTerminated);
  }
  pool.reset();
  done_.Set();
}

void Client::Close() {
  // Without a started client done_ would never be set and the wait below would not return.
  if (!started_ || closed_) return;
  close_requested_.Set();
  // Run must finish before the actor is closed: closing the actor first would cancel Run while it
  // still has to close the pool and set done_.
  done_.WaitBlocking();
  actor_.Close();
  closed_ = true;
}

common::Task<void> Client::AsyncClose() {
  if (!started_ || closed_) co_return;
  close_requested_.Set();
  co_await done_.Wait();
  co_await actor_.AsyncClose();
  closed_ = true;
}

common::Status Client::Wait2() {
  done_.WaitBlocking();
  // The status is a failure even after normal playback, where it carries ErrClientEOS. Reading
  // close_error_ needs no lock, as it is written before done_ is set.
  return common::Fail(*close_error_);
}

common::Task<common::Status> Client::Wait() {
  co_await done_.Wait();
  co_return common::Fail(*close_error_);
}

// All typed setters end here in one signature of pts, dts and a list of units. A track the client
// does not know, or a call before Start, is ignored.
void Client::SetOnData(const Track* track, std::function<void(int64_t pts, int64_t dts, const Units& data)> cb) {
  if (!internal_) return;
  if (auto ct = internal_->Find(track)) ct->OnData = std::move(cb);
}

void Client::OnDataAV1(const Track* track, std::function<void(int64_t pts, const Units& tu)> cb) {
  SetOnData(track, [cb = std::move(cb)](int64_t pts, int64_t, const Units& data) { cb(pts, data); });
}

void Client::OnDataVP9(const Track* track, std::function<void(int64_t pts, const common::SharedBytes& frame)> cb) {
  // A VP9 frame arrives as a list of one unit; at() throws if the list is empty.
  SetOnData(track, [cb = std::move(cb)](int64_t pts, int64_t, const Units& data) { cb(pts, data.at(0)); });
}

void Client::OnDataH26x(const Track* track, std::function<void(int64_t pts, int64_t dts, const Units& au)> cb) {
  SetOnData(track, std::move(cb));
}

void Client::OnDataMPEG4Audio(const Track* track, std::function<void(int64_t pts, const Units& aus)> cb) {
  SetOnData(track, [cb = std::move(cb)](int64_t pts, int64_t, const Units& data) { cb(pts, data); });
}

void Client::OnDataOpus(const Track* track, std::function<void(int64_t pts, const Units& packets)> cb) {
  SetOnData(track, [cb = std::move(cb)](int64_t pts, int64_t, const Units& data) { cb(pts, data); });
}

void Client::OnDataFLAC(const Track* track, std::function<void(int64_t pts, const common::SharedBytes& frame)> cb) {
  SetOnData(track, [cb = std::move(cb)](int64_t pts, int64_t, const Units& data) { cb(pts, data.at(0)); });
}

void Client::OnDataKLV(const Track* track, std::function<void(int64_t pts, const common::SharedBytes& unit)> cb) {
  SetOnData(track, [cb = std::move(cb)](int64_t pts, int64_t, const Units& data) { cb(pts, data.at(0)); });
}

// Empty before Start, for an unknown track, and while no delivered unit has had an absolute time.
std::optional<std::chrono::system_clock::time_point> Client::AbsoluteTime(const Track* track) const {
  if (!internal_) return std::nullopt;
  auto ct = internal_->Find(track);
  return ct ? ct->LastAbsoluteTime : std::nullopt;
}

}  // namespace sundrel
