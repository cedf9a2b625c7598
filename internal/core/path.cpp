/*
 * Runs one path as a task that serves queued events in turn, so stream, source, readers and
 * recorder change without locks between handlers. Requests post an event with a shared reply and
 * wait on it; a Handle overload answers at once or puts the event on hold until a source is ready.
 * A feed opens a sub-stream, which makes the path available, then online; teardown undoes this in
 * SetNotAvailable. Locks guard just what other tasks read directly: the settings, the static
 * source's run signal and the published listing. Initialize must come first, on a path held by a
 * shared pointer, and Wait after Close.
 */
#include "internal/core/path.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/clock.hpp"
#include "common/format.hpp"
#include "internal/core/port_of.hpp"
#include "internal/defs/api_path.hpp"
#include "internal/formatlabel/formatlabel.hpp"
#include "internal/stream/stream.hpp"

namespace velm::core {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// The source of a path whose `source` is "redirect".
class SourceRedirect final : public defs::Source {
 public:
  [[nodiscard]] defs::APIPathSource APISourceDescribe() const override { return {.Type = "redirect", .ID = ""}; }
  [[nodiscard]] bool Enabled(logger::Level) const override { return false; }
  void LogText(logger::Level, std::string_view) override {}
};

// One instance serves all redirect paths: it holds no state, and source_ is a plain pointer that
// needs a target outliving the path.
SourceRedirect redirect_source;

// A publisher's or static source's sub-stream, which keeps its stream.
struct SubStreamHolder {
  // Declared before the sub-stream, so it is destroyed after it: the sub-stream holds only a raw
  // pointer to this stream.
  std::shared_ptr<stream::Stream> stream;
  stream::SubStream sub;
};

using detail::PortOf;

std::string Seconds(std::chrono::nanoseconds d) {
  // The fewest digits that read back as the same value (4.5, 10, 0.04).
  return fmt::format("{}", std::chrono::duration<double>(d).count());
}

defs::PathDescribeRes DescribeRes(std::shared_ptr<defs::Path> path, std::shared_ptr<stream::Stream> s,
                                  std::string redirect) {
  defs::PathDescribeRes r;
  r.Path = std::move(path);
  r.Stream = std::move(s);
  r.Redirect = std::move(redirect);
  return r;
}

defs::PathAddReaderRes AddReaderRes(std::shared_ptr<defs::Path> path, std::shared_ptr<stream::Stream> s) {
  defs::PathAddReaderRes r;
  r.Path = std::move(path);
  r.Stream = std::move(s);
  return r;
}

}  // namespace

Path::Path() = default;

// The tasks hold the path: it goes once Wait has ended them.
Path::~Path() = default;

void Path::Initialize() {
  conf_ = Conf;
  ConfName = Conf->Name;
  if (Clock == nullptr) Clock = &common::SteadyClock();
  actor_ = std::make_unique<common::Actor>(*Runtime);
  forward_ = std::make_unique<forward::Manager>();
  forward_->ReadTimeout = ReadTimeout;
  forward_->WriteTimeout = WriteTimeout;
  forward_->UDPMaxPayloadSize = UDPMaxPayloadSize;
  forward_->DumpPackets = DumpPackets;
  forward_->PathName = PathName;
  forward_->Matches = Matches;
  forward_->Forward = Conf->Forward;
  forward_->Parent = this;
  forward_->Runtime = Runtime;
  forward_->Factories = ForwardDestFactories;
  forward_->Clock = Clock;
  forward_->Initialize();
  // The timers must exist before the tasks below start, because RunTimer looks them up by index.
  for (int i = 0; i < TimerCount; ++i) timers_.push_back(std::make_unique<common::Timer>(actor_->GetStrand(), *Clock));
  Log(logger::Level::Debug, "created");
  auto self = shared_from_this();
  actor_->Spawn([self]() -> common::Task<> { co_await self->Run(); });
  for (int i = 0; i < TimerCount; ++i) {
    actor_->Spawn([self, i]() -> common::Task<> { co_await self->RunTimer(i); });
  }
}

void Path::Close() {
  // Only the first call posts the stop. Events queued ahead of it are still served; those behind
  // it are ended by Run without being served.
  if (closing_.exchange(true)) return;
  Post(StopEv{});
}

bool Path::Post(Event e) {
  // Counted before the push, so APIPathsListed stops trusting the listing before the loop can act
  // on the event. A failed push is counted too, which changes nothing: the queue closes only after
  // the listing is withdrawn.
  posted_.fetch_add(1);
  return events_.Push(std::move(e));
}

// Run ends by itself and then sets done_, but the timer tasks loop forever; closing the actor is
// what ends those. Closing it first would cut off Run's cleanup.
common::Task<void> Path::Wait() {
  co_await done_.Wait();
  co_await actor_->AsyncClose();
}

void Path::LogText(logger::Level level, std::string_view text) {
  std::string line = "[path " + PathName + "] ";
  line += text;
  Parent->LogText(level, line);
}

// For callers outside the path's own task. The shared pointer keeps these settings valid for the
// caller even if a reload replaces them meanwhile. The path's task is the only one that writes
// conf_ after Initialize, so it reads it without the lock.
std::shared_ptr<const conf::Path> Path::SafeConf() const {
  std::shared_lock lock(conf_mutex_);
  return conf_;
}

defs::Environment Path::ExternalCmdEnv() const {
  defs::Environment env;
  env["RLX_PATH"] = PathName;
  env["RTSP_PATH"] = PathName;
  env["RTSP_PORT"] = std::string(PortOf(RTSPAddress));
  // Starts at 1, leaving out the first entry: Matches of {"cam7", "7"} sets G1 to "7" and nothing
  // else.
  for (size_t i = 1; i < Matches.size(); ++i) {
    std::string key = "G";
    key += std::to_string(i);
    env[key] = Matches[i];
  }
  return env;
}

// ---- requests, in the requester's task ----

common::Task<common::Result<defs::PathDescribeRes>> Path::Describe(defs::PathDescribeReq req) {
  // The reply is shared by this task and the event, so it stays valid whichever of them lets go
  // first. The other requests below work the same way.
  auto reply = std::make_shared<Reply<defs::PathDescribeRes>>();
  if (!Post(DescribeEv{std::move(req), reply})) co_return common::Fail(common::ErrTerminated);
  co_await reply->done.Wait();
  co_return reply->result;
}

common::Task<common::Result<defs::PathAddPublisherRes>> Path::AddPublisher(defs::PathAddPublisherReq req) {
  auto reply = std::make_shared<Reply<defs::PathAddPublisherRes>>();
  if (!Post(AddPublisherEv{std::move(req), reply})) co_return common::Fail(common::ErrTerminated);
  co_await reply->done.Wait();
  co_return reply->result;
}

common::Task<common::Result<defs::PathAddReaderRes>> Path::AddReader(defs::PathAddReaderReq req) {
  auto reply = std::make_shared<Reply<defs::PathAddReaderRes>>();
  if (!Post(AddReaderEv{std::move(req), reply})) co_return common::Fail(common::ErrTerminated);
  co_await reply->done.Wait();
  co_return reply->result;
}

common::Task<void> Path::RemovePublisher(defs::PathRemovePublisherReq req) {
  auto reply = std::make_shared<Reply<bool>>();
  if (!Post(RemovePublisherEv{req.Author, reply})) co_return;
  co_await reply->done.Wait();
}

common::Task<void> Path::RemoveReader(defs::PathRemoveReaderReq req) {
  auto reply = std::make_shared<Reply<bool>>();
  if (!Post(RemoveReaderEv{req.Author, reply})) co_return;
  co_await reply->done.Wait();
}

common::Task<void> Path::ReloadConf(std::shared_ptr<const conf::Path> conf) {
  auto reply = std::make_shared<Reply<bool>>();
  if (!Post(ReloadConfEv{std::move(conf), reply})) co_return;
  co_await reply->done.Wait();
}

common::Task<common::Result<defs::APIPath>> Path::APIPathsGet() {
  auto reply = APIPathsGetAsk();
  if (!reply) co_return common::Fail(common::ErrTerminated);
  co_await reply->done.Wait();
  co_return reply->result;
}

// Only queues the request and leaves the waiting to the caller, who can thus ask several paths
// before waiting for the first answer. Null means that the queue is closed.
std::shared_ptr<Reply<defs::APIPath>> Path::APIPathsGetAsk() {
  auto reply = std::make_shared<Reply<defs::APIPath>>();
  if (!Post(APIPathsGetEv{reply})) return nullptr;
  return reply;
}

common::Task<common::Result<defs::APIStaticSource>> Path::APIStaticSourcesGet() {
  auto reply = std::make_shared<Reply<defs::APIStaticSource>>();
  if (!Post(APIStaticSourcesGetEv{reply})) co_return common::Fail(common::ErrTerminated);
  co_await reply->done.Wait();
  co_return reply->result;
}

defs::APIForwardDestList Path::APIForwardDestsList() const { return forward_->APIList(); }

common::Result<defs::APIForwardDest> Path::APIForwardDestsGet(const common::UUID& id) const {
  return forward_->APIGet(id);
}

std::shared_ptr<common::Signal> Path::StaticSourceContext() const {
  std::lock_guard lock(static_ctx_mutex_);
  return static_ctx_;
}

common::Task<common::Result<defs::PathSourceStaticSetReadyRes>> Path::StaticSourceHandlerSetReady(
    defs::PathSourceStaticSetReadyReq req) {
  // The signal stands for the current run of the static source and travels with the event, so the
  // handler can tell a request of a stopped run from one of the run that followed. Waiting on it
  // as well frees this task when the path stops the source: the loop then waits for the source to
  // end and cannot answer.
  auto ctx = StaticSourceContext();
  if (ctx == nullptr || ctx->IsSet()) co_return common::Fail(common::ErrTerminated);
  auto reply = std::make_shared<Reply<defs::PathSourceStaticSetReadyRes>>();
  if (!Post(StaticSetReadyEv{std::move(req), ctx, reply})) co_return common::Fail(common::ErrTerminated);
  (void)co_await (reply->done.Wait() || ctx->Wait());
  // A request the path took before it stopped the handler keeps its answer.
  if (!reply->done.IsSet()) co_return common::Fail(common::ErrTerminated);
  co_return reply->result;
}

common::Task<void> Path::StaticSourceHandlerSetNotReady() {
  // No current run, or one already stopped, means that the path has nothing to undo for this
  // caller.
  auto ctx = StaticSourceContext();
  if (ctx == nullptr || ctx->IsSet()) co_return;
  auto reply = std::make_shared<Reply<bool>>();
  if (!Post(StaticSetNotReadyEv{ctx, reply})) co_return;
  (void)co_await (reply->done.Wait() || ctx->Wait());
}

// ---- the task ----

common::Task<void> Path::RunTimer(int kind) {
  while (true) {
    co_await timers_[static_cast<size_t>(kind)]->Wait();
    // Fired: it stays stopped until the path arms it again.
    timers_[static_cast<size_t>(kind)]->Stop();
    // The event carries the generation at the time of firing, so that the handler can tell whether
    // the timer was stopped or armed again while the event was queued.
    Post(TimerEv{kind, timer_generation_[kind]});
  }
}

void Path::ResetTimer(int kind, std::chrono::nanoseconds after) {
  // Outdates an event of the previous arming that may still be queued. If the timer fired at
  // generation 3 and is armed again before the event is served, the generation is 4, and Handle
  // drops the event marked 3.
  ++timer_generation_[kind];
  timers_[static_cast<size_t>(kind)]->Reset(std::chrono::duration_cast<std::chrono::steady_clock::duration>(after));
}

void Path::StopTimer(int kind) {
  // Stopping the timer alone would not be enough: it may have fired already, with its event
  // waiting in the inbox.
  ++timer_generation_[kind];
  timers_[static_cast<size_t>(kind)]->Stop();
}

common::Task<void> Path::Run() {
  // Done before the first event is taken, so requests already find the offline stream. If it
  // cannot be made, the path runs on without one, and NewSubStream refuses feeds until a reload
  // manages to create it.
  if (AlwaysAvailable()) {
    auto s = co_await NewStream(nullptr, true);
    if (!s) {
      Log(logger::Level::Error, "unable to start the offline content: %v", s.error());
    } else {
      co_await SetAvailable(std::move(*s), nullptr, "");
    }
  }

  if (conf_->Source == "redirect") {
    // A redirect has a source but no stream. This flag keeps Online false and makes a describe
    // answer with the target.
    redirect_ = true;
    source_ = &redirect_source;
  } else if (conf_->HasStaticSource()) {
    static_source_ = std::make_unique<staticsources::Handler>();
    static_source_->Conf = conf_;
    static_source_->LogLevel = LogLevel;
    static_source_->DumpPackets = DumpPackets;
    static_source_->ReadTimeout = ReadTimeout;
    static_source_->WriteTimeout = WriteTimeout;
    static_source_->WriteQueueSize = WriteQueueSize;
    static_source_->UDPReadBufferSize = UDPReadBufferSize;
    static_source_->RTPMaxPayloadSize = RTPMaxPayloadSize;
    static_source_->SupportsIPv6 = SupportsIPv6;
    static_source_->Matches = Matches;
    static_source_->PathManager = Parent;
    static_source_->Parent = this;
    static_source_->Runtime = Runtime;
    static_source_->Factories = StaticSourceFactories;
    static_source_->Clock = Clock;
    static_source_->Initialize();
    source_ = static_source_.get();
    // An on-demand source is only prepared here; the first describe or reader that finds no stream
    // starts it.
    if (!conf_->SourceOnDemand) StartStaticSource(false, "");
  }

  if (Hooks != nullptr) on_init_hook_ = Hooks->OnInit(Params(""));

  while (true) {
    // The listing is published only when no event is outstanding, as it would be stale at once
    // otherwise. With 7 posted and 7 served it goes out; an eighth post invalidates it until that
    // event is served and the loop gets back here.
    if (posted_.load() == served_) PublishListing();
    auto ev = co_await events_.Pop();
    if (!ev || std::holds_alternative<StopEv>(*ev)) break;
    auto handle = [this](auto& e) { return Handle(e); };
    const bool check = co_await std::visit(handle, *ev);
    // Handlers return true when the event may have left the path without use, for example after a
    // reader has gone or a request has failed.
    if (check) IdleCheck();
    ++served_;
  }
  {
    // Withdrawn before the teardown starts, so APIPathsListed no longer returns the state of a
    // path that is ending.
    std::lock_guard lock(listing_mutex_);
    listing_.reset();
  }

  Parent->RemovePath(shared_from_this());
  // From here pushes fail. The events that were still queued are handed back, and their requesters
  // must be woken now, since nobody will pop them any more.
  for (auto& e : events_.Close()) Terminate(e);
  for (int i = 0; i < TimerCount; ++i) StopTimer(i);
  if (on_init_hook_) on_init_hook_();

  // Requests on hold have left the inbox already, so the loop over the queue's rest did not reach
  // them.
  FailOnHold(common::Error(common::ErrTerminated));

  if (static_source_ != nullptr) {
    // An on-demand source in the Initial state was not started, or has been stopped since, so
    // there is nothing to stop.
    if (!(conf_->SourceOnDemand && static_source_state_ == PathOnDemandState::Initial)) {
      co_await StopStaticSource("path is closing");
    }
  } else if (publisher_ != nullptr) {
    publisher_->Close();
  }

  if (on_undemand_hook_) {
    on_undemand_hook_("path destroyed");
    on_undemand_hook_ = nullptr;
  }

  // Also covers offline content, which has a stream without any feed. The source has been told to
  // stop by now, so the stream is closed last.
  if (stream_ != nullptr) co_await SetNotAvailable();
  static_sub_stream_.reset();
  static_source_.reset();

  Log(logger::Level::Debug, "destroyed: %v", common::Error(common::ErrTerminated));
  // Must stay the last step: it lets Wait go on to close the actor this task runs on.
  done_.Set();
}

void Path::Terminate(Event& e) {
  std::visit(
      [](auto& ev) {
        // Only the signal is set, so the requester reads the result the reply was created with,
        // which is ErrTerminated. Events without a reply, such as timer events, are dropped.
        if constexpr (requires { ev.reply; }) ev.reply->done.Set();
      },
      e);
}

void Path::IdleCheck() {
  // Without a regexp in its settings, a path stays even when nothing uses it.
  if (!conf_->Regexp.Present()) return;
  // source_ is also set for a redirect and for an on-demand static source that is not running, so
  // such paths do not count as idle.
  if (source_ != nullptr || !readers_.empty() || !describes_on_hold_.empty() || !readers_on_hold_.empty()) return;
  Parent->ClosePathIfIdle(shared_from_this());
}

// Where the path is not always available, having a source is enough, even an on-demand one that
// has not started. An always-available path is online only between SetOnline and SetOffline.
bool Path::Online() const { return online_ || (!AlwaysAvailable() && source_ != nullptr && !redirect_); }

HookParams Path::Params(std::string query, std::optional<defs::APIPathSource> desc) {
  return HookParams{.Logger = this,
                    .Conf = conf_,
                    .ExternalCmdEnv = ExternalCmdEnv(),
                    .Query = std::move(query),
                    .Desc = std::move(desc)};
}

// ---- events ----

common::Task<bool> Path::Handle(StopEv&) { co_return false; }

// Leaves out the tracks and byte counts, which the callers take from the stream itself. Must run
// in the path's task, as it reads the source and the readers without a lock.
defs::APIPath Path::StateRecord() const {
  defs::APIPath p;
  p.Name = PathName;
  p.ConfName = conf_->Name;
  p.Ready = p.Available = stream_ != nullptr;
  if (stream_ != nullptr) p.ReadyTime = p.AvailableTime = common::LocalTime::In(available_time_);
  p.Online = Online();
  p.OnlineTime = online_time_ ? common::LocalTime::In(*online_time_) : defs::ZeroTime();
  if (source_ != nullptr) p.Source = source_->APISourceDescribe();
  std::vector<defs::APIPathReader> readers;
  for (auto* r : readers_) readers.push_back(r->APIReaderDescribe());
  p.Readers = defs::ListedReaders(std::move(readers));
  return p;
}

void Path::AddStreamRecord(defs::APIPath& p, const stream::Stream& s) {
  const auto desc = s.OutDescCopy();
  p.Tracks = formatlabel::MediasToLabels(desc->Medias);
  p.Tracks2 = defs::MediasToTracks(desc->Medias);
  AddStreamCounters(p, s);
}

void Path::AddStreamCounters(defs::APIPath& p, const stream::Stream& s) {
  p.InboundBytes = p.BytesReceived = s.InboundBytes();
  p.OutboundBytes = p.BytesSent = s.OutboundBytes();
  p.InboundFramesInError = s.InboundFramesInError();
}

// Track lists made by one call of APIPathsListed and reused by later ones while listing, stream
// and generation still match. An entry is not changed after it is stored, so it can be read
// without the lock.
struct Path::ListedTracks {
  uint64_t listing = 0;                  // the listing's version
  std::weak_ptr<stream::Stream> stream;  // keeps its control block: no other stream is taken for it
  uint64_t generation = 0;               // of the outgoing description, read before its copy
  uint64_t version = 0;                  // the records'
  std::vector<formatlabel::Label> tracks;
  std::vector<defs::APIPathTrack> tracks2;
};

namespace {
// Versions of path records, unique in the process.
uint64_t NextListingVersion() {
  // Relaxed order is enough because only uniqueness matters. The first number given out is 1, so
  // the 0 of a new ListedTracks matches no listing.
  static std::atomic<uint64_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed) + 1;
}
}  // namespace

void Path::PublishListing() {
  // Built before the lock is taken, to keep the locked part short. The stream is held weakly, so a
  // listing does not keep an ended stream alive. Each publication gets a new version, even if the
  // record came out the same.
  Listing l{.served = served_, .version = NextListingVersion(), .record = StateRecord(), .stream = stream_};
  std::lock_guard lock(listing_mutex_);
  listing_ = std::move(l);
  // The tracks' entry pins the ended stream's allocation (its control block).
  if (stream_ == nullptr) listed_tracks_.reset();
}

// Answers from the caller's own task, without going through the inbox. An empty result means that
// the listing is not current and the state has to be asked for with a request.
std::optional<defs::APIPath> Path::APIPathsListed() const {
  std::optional<defs::APIPath> p;
  std::shared_ptr<stream::Stream> s;
  std::shared_ptr<const ListedTracks> tracks;
  uint64_t listing = 0;
  {
    std::lock_guard lock(listing_mutex_);
    // More posted than served means that an event is queued or being handled, and it may change
    // what the record says.
    if (!listing_ || listing_->served != posted_.load()) return std::nullopt;
    p = listing_->record;
    s = listing_->stream.lock();
    listing = listing_->version;
    tracks = listed_tracks_;
  }
  // A stream that is gone was dropped by a request served meanwhile.
  if (p->Available && s == nullptr) return std::nullopt;
  if (s == nullptr) {
    p->Version = listing;
    return p;
  }
  // Read before the description is copied. If the description changes in between, the new entry
  // carries the older number and is rebuilt by the next call; read afterwards, the number could
  // mark an old copy as current.
  const uint64_t generation = s->OutDescGeneration();
  // When neither owner_before holds, both pointers share one control block, so it is the same
  // stream. This works without locking the weak pointer, and a new stream at a reused address is
  // not mistaken for the old one.
  if (tracks == nullptr || tracks->listing != listing || tracks->generation != generation ||
      tracks->stream.owner_before(s) || s.owner_before(tracks->stream)) {
    auto made = std::make_shared<ListedTracks>();
    made->listing = listing;
    made->stream = s;
    made->generation = generation;
    made->version = NextListingVersion();
    const auto desc = s->OutDescCopy();
    made->tracks = formatlabel::MediasToLabels(desc->Medias);
    made->tracks2 = defs::MediasToTracks(desc->Medias);
    tracks = made;
    // The entry is built outside the lock, so two callers may build one at the same time. The last
    // one stored stays; if it belongs to an older listing, the comparison above rejects it next
    // time.
    std::lock_guard lock(listing_mutex_);
    listed_tracks_ = std::move(made);
  }
  // The same version means the same record and tracks. It does not cover the byte counters, which
  // are read anew on each call and move while the version stays.
  p->Version = tracks->version;
  p->Tracks = tracks->tracks;
  p->Tracks2 = tracks->tracks2;
  AddStreamCounters(*p, *s);
  return p;
}

common::Task<bool> Path::Handle(APIPathsGetEv& e) {
  defs::APIPath p = StateRecord();
  if (stream_ != nullptr) AddStreamRecord(p, *stream_);
  e.reply->Set(std::move(p));
  co_return false;
}

common::Task<bool> Path::Handle(APIStaticSourcesGetEv& e) {
  if (static_source_ == nullptr) {
    e.reply->Set(common::Fail(staticsources::ErrNoStaticSource));
  } else {
    e.reply->Set(static_source_->APIItem());
  }
  co_return false;
}

common::Task<bool> Path::Handle(DescribeEv& e) {
  if (redirect_) {
    e.reply->Set(DescribeRes(shared_from_this(), nullptr, conf_->SourceRedirect));
  } else if (stream_ != nullptr) {
    e.reply->Set(DescribeRes(shared_from_this(), stream_, ""));
  } else if (HasOnDemandStaticSource()) {
    // Only the first request starts the source. Later ones find the state changed and just join
    // those on hold.
    if (static_source_state_ == PathOnDemandState::Initial) StaticSourceStart(e.req.AccessRequest.Query);
    // The event keeps its unanswered reply, so the requester goes on waiting until ConsumeOnHold
    // or FailOnHold answers it.
    describes_on_hold_.push_back(std::move(e));
  } else if (HasOnDemandPublisher()) {
    if (publisher_state_ == PathOnDemandState::Initial) PublisherStart(e.req.AccessRequest.Query);
    describes_on_hold_.push_back(std::move(e));
  } else if (conf_->Fallback && !conf_->Fallback->empty()) {
    e.reply->Set(DescribeRes(shared_from_this(), nullptr, *conf_->Fallback));
  } else {
    e.reply->Set(common::Fail(defs::PathNoStreamAvailableError(PathName)));
  }
  // Counted down even when the request was put on hold: from then on the hold list, which
  // IdleCheck looks at, keeps the path.
  --PendingRequests;
  co_return true;
}

common::Task<bool> Path::Handle(AddReaderEv& e) {
  // Unlike a describe, a reader gets neither the redirect nor the fallback: without a stream or an
  // on-demand source it fails.
  if (stream_ != nullptr) {
    AddReaderPost(e.req.Author, e.reply);
  } else if (HasOnDemandStaticSource()) {
    if (static_source_state_ == PathOnDemandState::Initial) StaticSourceStart(e.req.AccessRequest.Query);
    readers_on_hold_.push_back(std::move(e));
  } else if (HasOnDemandPublisher()) {
    if (publisher_state_ == PathOnDemandState::Initial) PublisherStart(e.req.AccessRequest.Query);
    readers_on_hold_.push_back(std::move(e));
  } else {
    e.reply->Set(common::Fail(defs::PathNoStreamAvailableError(PathName)));
  }
  --PendingRequests;
  co_return true;
}

void Path::AddReaderPost(defs::Reader* author, const std::shared_ptr<Reply<defs::PathAddReaderRes>>& reply) {
  // A reader that asks again gets the same answer as before and is not held against the limit a
  // second time.
  if (readers_.contains(author)) {
    reply->Set(AddReaderRes(shared_from_this(), stream_));
    return;
  }
  // Zero means no limit. With a limit of 2 and two readers in the set, size 2 >= 2 refuses the
  // third.
  if (conf_->MaxReaders != 0 && static_cast<int64_t>(readers_.size()) >= conf_->MaxReaders) {
    reply->Set(common::Fail("maximum reader count reached"));
    return;
  }
  readers_.insert(author);
  // The path was counting down to stop its source for want of readers. This reader cancels the
  // countdown.
  if (HasOnDemandStaticSource() && static_source_state_ == PathOnDemandState::Closing) {
    static_source_state_ = PathOnDemandState::Ready;
    StopTimer(StaticCloseTimer);
  } else if (HasOnDemandPublisher() && publisher_state_ == PathOnDemandState::Closing) {
    publisher_state_ = PathOnDemandState::Ready;
    StopTimer(PublisherCloseTimer);
  }
  reply->Set(AddReaderRes(shared_from_this(), stream_));
}

common::Task<bool> Path::Handle(RemoveReaderEv& e) {
  // Taken out before the reply is set: the requester may destroy the reader once it wakes, and the
  // set holds plain pointers.
  readers_.erase(e.author);
  e.reply->Set(true);
  if (readers_.empty()) {
    if (HasOnDemandStaticSource()) {
      // Only the Ready state starts the countdown. In Closing it already runs, and removing an
      // author that is not in the set must not start it over.
      if (static_source_state_ == PathOnDemandState::Ready) StaticSourceScheduleClose();
    } else if (HasOnDemandPublisher()) {
      if (publisher_state_ == PathOnDemandState::Ready) PublisherScheduleClose();
    }
  }
  co_return true;
}

common::Task<bool> Path::Handle(AddPublisherEv& e) {
  // Each way out of this handler calls this once, so PendingRequests drops by exactly one per
  // request.
  auto done = [&](common::Result<defs::PathAddPublisherRes> r) {
    e.reply->Set(std::move(r));
    --PendingRequests;
  };

  if (conf_->Source != "publisher") {
    done(common::Fail(common::Sprintf("can't publish to path '%s' since 'source' is not 'publisher'", PathName)));
    co_return true;
  }
  if (source_ != nullptr) {
    if (!conf_->OverridePublisher) {
      done(common::Fail(common::Sprintf("someone is already publishing to path '%s'", PathName)));
      co_return true;
    }
    Log(logger::Level::Info, "closing existing publisher");
    publisher_->Close();
    // Done here instead of waiting for the old publisher's own removal request, since the new one
    // needs the place now. If that request still comes, its author no longer matches publisher_
    // and nothing happens.
    co_await ExecuteRemovePublisher();
  }

  // The sub-stream is made before the path becomes available, so that a
  // publisher whose tracks the stream cannot carry leaves nothing behind.
  auto sub = co_await OpenSubStream(e.req.Desc, e.req.ReplaceNTP, e.req.UseRTPPackets, e.req.Author,
                                    e.req.AccessRequest.Query);
  if (!sub) {
    done(common::Fail(std::move(sub.error())));
    co_return true;
  }

  source_ = e.req.Author;
  publisher_ = e.req.Author;
  e.req.Author->Log(logger::Level::Info, "is publishing to path '%s'", PathName);

  // On other paths OpenSubStream has already gone online through SetAvailable. Here the stream
  // existed before the feed, so that step is still due.
  if (AlwaysAvailable()) co_await SetOnline(e.req.Author->APISourceDescribe(), e.req.AccessRequest.Query);

  // In the Initial state the publisher came without being asked for, so no countdown applies to
  // it.
  if (HasOnDemandPublisher() && publisher_state_ != PathOnDemandState::Initial) {
    StopTimer(PublisherReadyTimer);
    // The countdown starts before the held requests are served. A held reader let in by
    // ConsumeOnHold turns Closing into Ready and stops it; if only describes were waiting, it
    // keeps running.
    PublisherScheduleClose();
  }
  ConsumeOnHold();
  defs::PathAddPublisherRes res;
  res.SubStream = std::move(*sub);
  done(std::move(res));
  co_return true;
}

common::Task<common::Result<std::shared_ptr<stream::SubStream>>> Path::OpenSubStream(
    std::shared_ptr<rivelka::description::Session> desc, bool replace_ntp, bool use_rtp_packets, defs::Source* source,
    std::string query) {
  std::shared_ptr<stream::Stream> fresh;
  if (!AlwaysAvailable()) {
    auto s = co_await NewStream(desc, replace_ntp);
    if (!s) co_return common::Fail(std::move(s.error()));
    fresh = std::move(*s);
    // Set for now because NewSubStream takes its stream from here. No other handler can see it, as
    // the loop serves one event at a time.
    stream_ = fresh;
  }
  auto sub = co_await NewSubStream(desc, use_rtp_packets);
  if (!sub) {
    // Only a stream made by this call is closed on failure. That of an always-available path has
    // readers of its own and must stay.
    if (fresh != nullptr) {
      stream_.reset();
      co_await fresh->AsyncClose();
    }
    co_return common::Fail(std::move(sub.error()));
  }
  if (fresh != nullptr) {
    // Cleared again so that the path gets its stream through SetAvailable, together with the
    // hooks, forwarding and recording.
    stream_.reset();
    co_await SetAvailable(fresh, source, std::move(query));
  }
  co_return std::move(*sub);
}

common::Task<bool> Path::Handle(RemovePublisherEv& e) {
  // A publisher that has been replaced must not take down its successor, so a request from anyone
  // but the current one is answered without effect.
  if (publisher_ != nullptr && e.author == publisher_) co_await ExecuteRemovePublisher();
  e.reply->Set(true);
  co_return true;
}

common::Task<void> Path::ExecuteRemovePublisher() {
  // An always-available path keeps its stream and readers and goes back to the offline content;
  // elsewhere the readers are closed along with the stream.
  if (AlwaysAvailable()) {
    co_await SetOffline();
    co_await RestartOfflineContent();
  } else {
    co_await SetNotAvailable();
  }
  source_ = nullptr;
  publisher_ = nullptr;
}

common::Task<bool> Path::Handle(StaticSetReadyEv& e) {
  // Sent by a run that the path has stopped since.
  if (e.ctx->IsSet()) {
    e.reply->Set(common::Fail(common::ErrTerminated));
    co_return false;
  }
  auto sub = co_await OpenSubStream(e.req.Desc, e.req.ReplaceNTP, e.req.UseRTPPackets, source_, "");
  if (!sub) {
    e.reply->Set(common::Fail(std::move(sub.error())));
    co_return false;
  }
  if (AlwaysAvailable() && static_source_ != nullptr) {
    co_await SetOnline(static_source_->APISourceDescribe(), "");
  }
  if (HasOnDemandStaticSource()) {
    // The source made it in time. As with a publisher, the close countdown starts now, and the
    // first held reader let in below cancels it.
    StopTimer(StaticReadyTimer);
    StaticSourceScheduleClose();
  }
  ConsumeOnHold();
  // The path owns the sub-stream and the handler gets a raw pointer, valid until the source
  // reports not ready or is stopped.
  static_sub_stream_ = std::move(*sub);
  e.reply->Set(defs::PathSourceStaticSetReadyRes{.SubStream = static_sub_stream_.get()});
  co_return false;
}

common::Task<bool> Path::Handle(StaticSetNotReadyEv& e) {
  // The path made itself unavailable before it stopped that run.
  if (e.ctx->IsSet()) {
    e.reply->Set(true);
    co_return false;
  }
  if (AlwaysAvailable()) {
    co_await SetOffline();
    co_await RestartOfflineContent();
  } else if (stream_ != nullptr) {
    co_await SetNotAvailable();
  }
  static_sub_stream_.reset();
  // Answered before StaticSourceStop, which waits for the source to end, so that the source is not
  // still waiting for this reply.
  e.reply->Set(true);
  // After an error an on-demand source goes back to Initial, and the next request starts it anew.
  // A source that is not on demand is left running here.
  if (HasOnDemandStaticSource() && static_source_state_ != PathOnDemandState::Initial) {
    co_await StaticSourceStop("an error occurred");
  }
  co_return true;
}

common::Task<bool> Path::Handle(ReloadConfEv& e) {
  const auto prev = conf_;
  {
    // Locked against SafeConf, which other tasks call. The old settings stay in prev for the
    // comparisons below.
    std::unique_lock lock(conf_mutex_);
    conf_ = e.conf;
  }
  if (static_source_ != nullptr) static_source_->ReloadConf(conf_);
  co_await forward_->ReloadConf(conf_->Forward);
  co_await ApplyOfflineConf(*prev);

  // A recorder keeps the values it was created with, so a change to one of them closes it and the
  // next condition opens another. With nothing changed, recorder_ stays set and the recording goes
  // on without a break.
  if (recorder_ != nullptr &&
      (prev->Record != conf_->Record || prev->RecordPath != conf_->RecordPath ||
       prev->RecordFormat != conf_->RecordFormat || prev->RecordPartDuration != conf_->RecordPartDuration ||
       prev->RecordMaxPartSize != conf_->RecordMaxPartSize ||
       prev->RecordSegmentDuration != conf_->RecordSegmentDuration ||
       prev->RecordDeleteAfter != conf_->RecordDeleteAfter ||
       prev->AlwaysAvailableRecorded != conf_->AlwaysAvailableRecorded)) {
    co_await CloseRecorder();
  }
  // An always-available path that does not record offline content starts a recorder only while a
  // feed is online.
  if (conf_->Record && stream_ != nullptr && recorder_ == nullptr &&
      (!AlwaysAvailable() || conf_->AlwaysAvailableRecorded || Online())) {
    StartRecording();
  }
  e.reply->Set(true);
  co_return false;
}

common::Task<bool> Path::Handle(TimerEv& e) {
  if (e.generation != timer_generation_[e.kind]) co_return false;  // stopped or re-armed meanwhile
  switch (e.kind) {
    case PublisherCloseTimer:
      // Calls the closer of the on-demand hook. The publisher itself is not closed here, and the
      // stream stays until it is removed.
      PublisherStop("not needed by anyone");
      co_return false;
    case PublisherReadyTimer:
      FailOnHold(common::Error(common::Sprintf("source of path '%s' has timed out", PathName)));
      PublisherStop("timed out");
      co_return true;
    case StaticCloseTimer:
      // The stream goes before the source is stopped. The handler for not-ready requests relies on
      // this order: when it finds the run's signal set, it takes the path as already unavailable.
      if (stream_ != nullptr) co_await SetNotAvailable();
      co_await StaticSourceStop("not needed by anyone");
      co_return true;
    case StaticReadyTimer:
      // Held requests are answered before the stop, which has to wait for the source to end.
      FailOnHold(common::Error(common::Sprintf("source of path '%s' has timed out", PathName)));
      co_await StaticSourceStop("timed out");
      co_return true;
    default:
      co_return false;
  }
}

// Needs stream_ to be set, since each held describe is answered with it.
void Path::ConsumeOnHold() {
  for (auto& d : describes_on_hold_) d.reply->Set(DescribeRes(shared_from_this(), stream_, ""));
  describes_on_hold_.clear();
  auto held = std::move(readers_on_hold_);
  readers_on_hold_.clear();
  // Held readers pass the same checks as new ones: with a limit of 2 and three on hold, the third
  // gets the error.
  for (auto& r : held) AddReaderPost(r.req.Author, r.reply);
}

void Path::FailOnHold(const common::Error& err) {
  for (auto& d : describes_on_hold_) d.reply->Set(common::Fail(err));
  describes_on_hold_.clear();
  for (auto& r : readers_on_hold_) r.reply->Set(common::Fail(err));
  readers_on_hold_.clear();
}

// ---- on-demand sources ----

void Path::StartStaticSource(bool on_demand, const std::string& query) {
  {
    std::lock_guard lock(static_ctx_mutex_);
    // Each run gets its own signal, made before Start because the source may report ready as soon
    // as it runs.
    static_ctx_ = std::make_shared<common::Signal>();
  }
  static_source_->Start(on_demand, query);
}

common::Task<void> Path::StopStaticSource(std::string reason) {
  // Set before waiting for the source to end. The source may itself be waiting for an answer from
  // this loop, and without the signal each would wait for the other.
  if (auto ctx = StaticSourceContext(); ctx != nullptr) ctx->Set();
  co_await static_source_->Stop(std::move(reason));
  // The client has ended: nothing writes into its sub-stream any more.
  static_sub_stream_.reset();
}

// Begins the on-demand cycle: WaitingReady until the source is ready or the timer fires, then
// Closing while nobody reads and Ready while somebody does, and Initial again after the stop.
// Publishers go through the same states.
void Path::StaticSourceStart(const std::string& query) {
  StartStaticSource(true, query);
  ResetTimer(StaticReadyTimer, conf_->SourceOnDemandStartTimeout);
  static_source_state_ = PathOnDemandState::WaitingReady;
}

void Path::StaticSourceScheduleClose() {
  ResetTimer(StaticCloseTimer, conf_->SourceOnDemandCloseAfter);
  static_source_state_ = PathOnDemandState::Closing;
}

common::Task<void> Path::StaticSourceStop(const std::string& reason) {
  if (static_source_state_ == PathOnDemandState::Closing) StopTimer(StaticCloseTimer);
  static_source_state_ = PathOnDemandState::Initial;
  co_await StopStaticSource(reason);
}

void Path::PublisherStart(const std::string& query) {
  // Without hooks a function that does nothing takes the closer's place. The ready timer still
  // limits how long requests are held for a publisher.
  on_undemand_hook_ = Hooks != nullptr ? Hooks->OnDemand(Params(query)) : OnDemandCloser([](const std::string&) {});
  ResetTimer(PublisherReadyTimer, conf_->RunOnDemandStartTimeout);
  publisher_state_ = PathOnDemandState::WaitingReady;
}

void Path::PublisherScheduleClose() {
  ResetTimer(PublisherCloseTimer, conf_->RunOnDemandCloseAfter);
  publisher_state_ = PathOnDemandState::Closing;
}

void Path::PublisherStop(const std::string& reason) {
  if (publisher_state_ == PathOnDemandState::Closing) StopTimer(PublisherCloseTimer);
  if (on_undemand_hook_) {
    on_undemand_hook_(reason);
    // Cleared after the call, so that Run's cleanup does not run the closer a second time.
    on_undemand_hook_ = nullptr;
  }
  publisher_state_ = PathOnDemandState::Initial;
}

// ---- availability ----

common::Task<common::Result<std::shared_ptr<stream::Stream>>> Path::NewStream(
    std::shared_ptr<rivelka::description::Session> desc, bool replace_ntp) {
  auto s = std::make_shared<stream::Stream>();
  // The description is null when the stream is to start with offline content.
  s->OrigDesc = std::move(desc);
  s->AlwaysAvailable = conf_->AlwaysAvailable;
  s->AlwaysAvailableTracks = conf_->AlwaysAvailableTracks;
  s->AlwaysAvailableFile = conf_->AlwaysAvailableFile;
  s->WriteQueueSize = WriteQueueSize;
  s->RTPMaxPayloadSize = RTPMaxPayloadSize;
  s->ReplaceNTP = replace_ntp;
  s->Parent = this;
  s->Runtime = Runtime;
  if (auto st = s->Initialize(); !st) {
    // A stream that failed to start is still closed before it is dropped.
    co_await s->AsyncClose();
    co_return common::Fail(std::move(st.error()));
  }
  co_return s;
}

common::Task<common::Result<std::shared_ptr<stream::SubStream>>> Path::NewSubStream(
    const std::shared_ptr<rivelka::description::Session>& desc, bool use_rtp_packets) {
  // Only an always-available path whose offline content failed to start
  // has no stream here.
  if (stream_ == nullptr) co_return common::Fail(defs::PathNoStreamAvailableError(PathName));
  auto holder = std::make_shared<SubStreamHolder>();
  holder->stream = stream_;
  holder->sub.Stream = stream_.get();
  holder->sub.UseRTPPackets = use_rtp_packets;
  // Only here can the feed's tracks differ from the stream's. On other paths the stream was made
  // from this same description.
  if (AlwaysAvailable()) holder->sub.InDesc = desc;
  if (auto st = co_await holder->sub.AsyncInitialize(); !st) co_return common::Fail(std::move(st.error()));
  // The returned pointer leads to the sub-stream but owns the whole holder, so whoever keeps it
  // keeps the stream alive too.
  co_return std::shared_ptr<stream::SubStream>(holder, &holder->sub);
}

common::Task<void> Path::SetAvailable(std::shared_ptr<stream::Stream> s, defs::Source* source, std::string query) {
  // Set first, because forwarding, the recorder and the log line below all use it.
  stream_ = std::move(s);
  available_time_ = common::SystemClock().WallNow();
  std::optional<defs::APIPathSource> desc;
  // There is no source when the stream carries offline content.
  if (source != nullptr) desc = source->APISourceDescribe();
  if (Hooks != nullptr) on_unavailable_hook_ = Hooks->OnAvailable(Params(query, desc));
  if (!AlwaysAvailable()) co_await SetOnline(desc, query);
  forward_->Start(stream_);
  // When offline content is not to be recorded, SetOnline starts the recorder later, once a feed
  // is there.
  if (conf_->Record && (!AlwaysAvailable() || conf_->AlwaysAvailableRecorded)) StartRecording();
  Log(logger::Level::Info, AlwaysAvailable() ? "stream is available, %s" : "stream is available and online, %s",
      defs::MediasInfo(stream_->OrigDesc->Medias));
  // The parent is told last, when hooks, forwarding and recording are already in place.
  Parent->SetPathReady(shared_from_this());
}

common::Task<void> Path::SetNotAvailable() {
  Parent->SetPathNotReady(shared_from_this());
  co_await SetOffline();
  // What the writer wrote last reaches every reader before it is closed.
  if (stream_ != nullptr) co_await stream_->AsyncFlushReaders();
  auto readers = std::move(readers_);
  // The set is empty before the readers are closed, so a removal request that a closed reader
  // sends later finds nothing to erase.
  readers_.clear();
  for (auto* r : readers) r->Close();
  if (on_unavailable_hook_) {
    on_unavailable_hook_();
    on_unavailable_hook_ = nullptr;
  }
  // The recorder and the forwarding take their data from the stream, so both end before it is
  // closed.
  co_await CloseRecorder();
  co_await forward_->Stop();
  if (stream_ != nullptr) {
    auto s = std::move(stream_);
    // The path has no stream from here on, even while the old one is still closing.
    stream_.reset();
    co_await s->AsyncClose();
  }
}

common::Task<void> Path::SetOnline(std::optional<defs::APIPathSource> desc, std::string query) {
  // Ends an earlier online period first, so that its closing hook runs before the new opening
  // hook.
  co_await SetOffline();
  on_offline_hook_ = Hooks != nullptr ? Hooks->OnOnline(Params(std::move(query), std::move(desc))) : HookCloser();
  online_ = true;
  online_time_ = common::SystemClock().WallNow();
  if (AlwaysAvailable() && conf_->Record && !conf_->AlwaysAvailableRecorded && recorder_ == nullptr) {
    StartRecording();
  }
}

common::Task<void> Path::SetOffline() {
  // With offline recording off, the recording ends together with the feed, whether or not the path
  // was marked online.
  if (AlwaysAvailable() && !conf_->AlwaysAvailableRecorded) co_await CloseRecorder();
  // The closing hook runs once per online period; further calls find online_ false and skip it.
  if (online_) {
    if (on_offline_hook_) on_offline_hook_();
    on_offline_hook_ = nullptr;
    online_ = false;
  }
}

common::Task<void> Path::RestartOfflineContent() {
  if (stream_ == nullptr) co_return;
  auto st = co_await stream_->RestartOfflineSubStream();
  if (st) co_return;
  Log(logger::Level::Error, "unable to restart the offline content: %v", st.error());
  // Content set while a feed was live may not fit the stream: a stream of
  // its own then, when it can be made; otherwise the stream stays, so that
  // the feed can come back to it.
  co_await ReplaceOfflineStream();
}

common::Task<void> Path::ReplaceOfflineStream() {
  // The new stream is made while the old one still stands, so a failure leaves the path and its
  // readers as they were.
  auto fresh = co_await NewStream(nullptr, true);
  if (!fresh) {
    Log(logger::Level::Error, "unable to start the offline content: %v", fresh.error());
    co_return;
  }
  // This closes the old stream's readers; they are not carried over to the new one.
  if (stream_ != nullptr) co_await SetNotAvailable();
  co_await SetAvailable(std::move(*fresh), nullptr, "");
}

common::Task<void> Path::ApplyOfflineConf(const conf::Path& prev) {
  const bool same_content = prev.AlwaysAvailableFile == conf_->AlwaysAvailableFile &&
                            prev.AlwaysAvailableTracks == conf_->AlwaysAvailableTracks;
  // The content settings matter only while the feature is on: if it is off both before and after,
  // a changed file has no effect. conf_ already holds the new settings here.
  if (prev.AlwaysAvailable == conf_->AlwaysAvailable && (!conf_->AlwaysAvailable || same_content)) co_return;
  // A publisher or a ready static source writes into the stream.
  const bool live = publisher_ != nullptr || static_sub_stream_ != nullptr;

  if (!conf_->AlwaysAvailable) {
    // A live feed goes on as on any path and ends the stream when it
    // leaves; offline content that plays ends now, with its readers.
    if (!live && stream_ != nullptr) co_await SetNotAvailable();
    co_return;
  }
  if (stream_ == nullptr) {
    // No feed, or offline content that could not start before.
    co_await ReplaceOfflineStream();
    co_return;
  }
  // The stream may have begun as an ordinary one, when the setting is turned on during a feed; it
  // then takes the offline content now.
  if (auto st = stream_->SetOfflineContent(conf_->AlwaysAvailableTracks, conf_->AlwaysAvailableFile); !st) {
    Log(logger::Level::Error, "unable to change the offline content: %v", st.error());
    // With a live feed the stream stays as it is after the error, because replacing it would close
    // the readers.
    if (!live) co_await ReplaceOfflineStream();
    co_return;
  }
  // The live feed keeps its readers and the new content waits for the next
  // switch to it; content that plays is replaced at once.
  if (!live) co_await RestartOfflineContent();
}

// ---- recording ----

void Path::StartRecording() {
  if (!NewRecorder) return;
  // The recorder keeps these callbacks and the path owns the recorder, so a shared pointer in them
  // would keep the path alive through a cycle.
  std::weak_ptr<Path> weak = weak_from_this();
  RecorderParams p{
      .PathFormat = conf_->RecordPath,
      .Format = conf_->RecordFormat,
      .PartDuration = conf_->RecordPartDuration,
      .MaxPartSize = conf_->RecordMaxPartSize,
      .SegmentDuration = conf_->RecordSegmentDuration,
      .PathName = PathName,
      .Stream = stream_,
      .OnSegmentCreate =
          [weak](const std::string& segment) {
            auto self = weak.lock();
            if (self == nullptr) return;
            // Read for each segment: a reload that changes only this command does not restart the
            // recorder, and the new command still applies from the next segment on.
            auto c = self->SafeConf();
            if (c->RunOnRecordSegmentCreate.empty() || self->Hooks == nullptr) return;
            self->Log(logger::Level::Info, "runOnRecordSegmentCreate command launched");
            auto env = self->ExternalCmdEnv();
            env["RLX_SEGMENT_PATH"] = segment;
            self->Hooks->RunOnce(c->RunOnRecordSegmentCreate, env, *self);
          },
      .OnSegmentComplete =
          [weak](const std::string& segment, std::chrono::nanoseconds duration) {
            auto self = weak.lock();
            if (self == nullptr) return;
            auto c = self->SafeConf();
            if (c->RunOnRecordSegmentComplete.empty() || self->Hooks == nullptr) return;
            self->Log(logger::Level::Info, "runOnRecordSegmentComplete command launched");
            auto env = self->ExternalCmdEnv();
            env["RLX_SEGMENT_PATH"] = segment;
            // A segment of 4500 ms is passed on as "4.5".
            env["RLX_SEGMENT_DURATION"] = Seconds(duration);
            self->Hooks->RunOnce(c->RunOnRecordSegmentComplete, env, *self);
          },
      .Parent = this,
  };
  auto r = NewRecorder(std::move(p));
  if (!r) {
    // The stream goes on without a recording. recorder_ stays null, so the next settings reload
    // tries again.
    Log(logger::Level::Error, "unable to record: %v", r.error());
    return;
  }
  recorder_ = std::move(*r);
}

common::Task<void> Path::CloseRecorder() {
  if (recorder_ == nullptr) co_return;
  auto r = std::move(recorder_);
  // Null before the wait, so a recorder that is still closing already counts as gone.
  recorder_.reset();
  co_await r->Close();
}

}  // namespace velm::core
