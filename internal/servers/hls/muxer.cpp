/*
 * Turns the stream of a path into HLS and keeps it available to requests. A Muxer joins the path
 * as a reader and holds at most one current MuxerInstance, which connects the stream to the HLS
 * library's muxer. The instance runs as a task of its own and reports its end over a channel,
 * after which the Muxer's loop either ends or makes a new instance following a pause. Requests
 * stamp an activity time that the loop's idle check reads. Both tasks are added to the server's
 * wait group before they start and leave it as their last step.
 */
#include "internal/servers/hls/muxer.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/actor.hpp"
#include "common/clock.hpp"
#include "common/format.hpp"
#include "internal/protocols/hls/from_stream.hpp"
#include "internal/servers/hls/nanos.hpp"
#include "internal/servers/hls/server.hpp"
#include "internal/stream/stream.hpp"

namespace velm::servers::hls {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
namespace fs = std::filesystem;

using detail::Nanos;

// Cleaned like a slash-separated path: no "." elements, ".." resolved, no
// trailing separator (except for the root).
std::string Clean(const fs::path& p) {
  // Works on the text alone, so the folder need not exist and symbolic links are not followed:
  // "/hls/a/../b/" becomes "/hls/b".
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Creates the missing folders of `dir`, each with mode 0755 before the umask.
common::Status MakeDirectories(const fs::path& dir) {
  // The recursion creates parents first; a relative path ends it here, once its parent is empty.
  if (dir.empty()) return common::Ok();
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return common::Ok();
  if (auto st = MakeDirectories(dir.parent_path()); !st) return st;
  // False without an error means that the folder has appeared since the check above, which counts
  // as success.
  if (fs::create_directory(dir, ec)) {
    fs::permissions(dir, fs::perms(0755), ec);
    return common::Ok();
  }
  if (ec) return common::Fail(common::Sprintf("mkdir %s: %s", dir.string(), ec.message()));
  return common::Ok();
}

}  // namespace

// Gives the folder of a path below the base, or an error when ".." leads out of it. With the base
// "/hls", "live/cam" gives "/hls/live/cam", while "../x" cleans to "/x" and is refused.
common::Result<std::string> InstanceFolder(const std::string& base, const std::string& path_name) {
  std::error_code ec;
  const fs::path abs_base = fs::absolute(fs::path(base), ec);
  if (ec) return common::Fail(common::Sprintf("%s: %s", base, ec.message()));
  // Joined as text: a path name that begins with "/" stays below the base.
  const std::string b = Clean(abs_base);
  const std::string folder = Clean(fs::path(b + "/" + path_name));
  // The prefix ends in a slash so that "/hls2" does not pass as lying below "/hls". The base "/"
  // already ends in one.
  const std::string prefix = b.ends_with('/') ? b : b + "/";
  if (folder != b && !folder.starts_with(prefix)) return common::Fail("path escapes base directory");
  return folder;
}

// ---- Muxer ----

Muxer::Muxer(Server& server, std::string path_name, bool has_author, std::string author_addr,
             std::string author_query)
    : server_(server),
      clock_(server.Clock != nullptr ? *server.Clock : common::SteadyClock()),
      pathName_(std::move(path_name)),
      hasAuthor_(has_author),
      authorAddr_(std::move(author_addr)),
      authorQuery_(std::move(author_query)),
      closeAfter_(server.MuxerCloseAfter) {}

Muxer::~Muxer() = default;

// Separate from the constructor because shared_from_this() needs an object already held by a
// shared_ptr. The touch() comes before the task starts, so that idle time counts from the creation
// and not from zero.
void Muxer::initialize() {
  created_ = common::SystemClock().WallNow();
  touch();
  Log(logger::Level::Info, "created %s",
      hasAuthor_ ? "(requested by " + authorAddr_ + ")" : std::string("automatically"));
  server_.wg_.Add();
  auto self = shared_from_this();
  SpawnTask(*server_.Runtime, [self]() -> common::Task<void> { co_await self->run(); });
}

// Only raises the signal and returns at once; the teardown happens in run().
void Muxer::Close() { ctx_.Set(); }

bool Muxer::Enabled(logger::Level level) const { return server_.Enabled(level); }

void Muxer::LogText(logger::Level level, std::string_view text) {
  server_.LogText(level, "[muxer " + pathName_ + "] " + std::string(text));
}

// The time from clock_ serves the idle check in loop(), the wall time only the report in
// apiItem().
void Muxer::touch() {
  lastRequestSteady_.store(Nanos(clock_.Now()));
  lastRequestWall_.store(Nanos(common::SystemClock().WallNow()));
}

// With closeAfter_ at 60 s the check runs every 20 s, so an unused muxer ends roughly 60 to 80 s
// after its last request. The floor of one second keeps a small setting from causing constant
// wake-ups.
std::chrono::nanoseconds Muxer::activityPeriod() const {
  return std::max<std::chrono::nanoseconds>(closeAfter_ / 3, std::chrono::seconds(1));
}

// Waits for the outcome of the first attempt, good or bad. The result is null when that attempt
// failed or while a crashed instance awaits its successor, so callers have to check it. The lock
// is taken after the wait and is not held across a suspension.
common::Task<std::shared_ptr<MuxerInstance>> Muxer::getInstance() {
  touch();
  co_await firstTried_.Wait();
  std::lock_guard lock(mutex_);
  co_return instance_;
}

common::Task<void> Muxer::closeInstance(std::shared_ptr<MuxerInstance> instance, common::Error err) {
  // Given up when the muxer has ended: nobody waits for the report.
  CloseInstanceReq req{std::move(instance), std::move(err)};
  auto send = chCloseInstance_.Send(std::move(req));
  auto ended = ctx_.Wait();
  (void)co_await (std::move(send) || std::move(ended));
}

defs::APIPathReader Muxer::APIReaderDescribe() const {
  return {.Type = std::string(defs::APIPathReaderTypeHidden), .ID = ""};
}

defs::APIHLSMuxer Muxer::apiItem() const {
  defs::APIHLSMuxer item;
  item.Path = pathName_;
  item.Created = common::LocalTime::In(created_);
  item.LastRequest = common::LocalTime::In(
      std::chrono::system_clock::time_point(std::chrono::nanoseconds(lastRequestWall_.load())));
  item.OutboundBytes = bytesSent.load();
  // The lock covers the sum and the instance together, so that frames of an instance just ending
  // are neither missed nor counted twice.
  std::lock_guard lock(mutex_);
  item.OutboundFramesDiscarded =
      cumulatedOutboundFramesDiscarded_ + (instance_ ? instance_->OutboundFramesDiscarded() : 0);
  return item;
}

// Setting ctx_ and closing the channel come first, so that an instance reporting its end does not
// wait for a loop that is gone. `self` keeps the muxer alive after closeMuxer().
common::Task<void> Muxer::run() {
  auto self = shared_from_this();
  const common::Error err = co_await runInner();
  ctx_.Set();
  chCloseInstance_.Close();
  std::shared_ptr<MuxerInstance> inst;
  {
    std::lock_guard lock(mutex_);
    // Moved out under the lock, so getInstance() returns null from here on and close() runs with
    // the lock released.
    inst = std::move(instance_);
  }
  if (inst) inst->close();
  Log(logger::Level::Info, "destroyed: %s", err.String());
  server_.closeMuxer(self);
  server_.wg_.Done();
}

common::Task<common::Error> Muxer::runInner() {
  defs::PathAddReaderReq req;
  req.Author = this;
  req.AccessRequest.Name = pathName_;
  req.AccessRequest.Query = authorQuery_;
  req.AccessRequest.SkipAuth = true;
  auto res = co_await server_.PathManager->AddReader(std::move(req));
  if (!res) {
    // Set on failure too, or requests waiting in getInstance() would hang.
    firstTried_.Set();
    co_return res.error();
  }
  const std::shared_ptr<defs::Path> path = res->Path;
  common::Error err = co_await loop(res->Stream);
  // Reached on every return of loop(), so each successful AddReader() is paired with a removal.
  co_await path->RemoveReader({.Author = this});
  co_return err;
}

common::Result<std::shared_ptr<MuxerInstance>> Muxer::createInstance(const std::shared_ptr<stream::Stream>& s) {
  // The instance keeps its muxer alive and the muxer keeps the instance. The cycle is broken when
  // loop() resets instance_ or run() moves it out.
  auto inst = std::make_shared<MuxerInstance>(shared_from_this(), server_, s);
  if (auto st = inst->initialize(); !st) return common::Fail(std::move(st.error()));
  return inst;
}

// A muxer with an author ends as soon as an instance fails. One created automatically tries again
// after a pause, unless the first attempt finds no supported codec, which ends it as well.
common::Task<common::Error> Muxer::loop(const std::shared_ptr<stream::Stream>& s) {
  auto first = createInstance(s);
  if (!first) {
    if (hasAuthor_ || first.error().Is(protocols::hls::ErrNoSupportedCodecs)) {
      firstTried_.Set();
      co_return first.error();
    }
    Log(logger::Level::Error, "muxer instance crashed: %s", first.error().String());
  }
  {
    std::lock_guard lock(mutex_);
    // Stored before firstTried_ is set, so that woken requests see the result of the attempt.
    instance_ = first ? *first : nullptr;
  }
  firstTried_.Set();

  const auto ex = co_await common::asio::this_coro::executor;
  common::Timer recreate(ex, clock_);
  common::Timer activity(ex, clock_);
  if (!first) recreate.Reset(recreateInstancePause);
  // Armed only with an author, so an automatic muxer does not end for lack of requests.
  if (hasAuthor_) activity.Reset(activityPeriod());

  while (true) {
    // The index in the switch follows the order of these operands, so a change here needs the same
    // change in the cases. The waits that lose are cancelled and begun anew in the next round.
    auto which = co_await (ctx_.Wait() || activity.Wait() || recreate.Wait() || chCloseInstance_.Receive());
    switch (which.index()) {
      case 0:
        co_return common::Error("terminated");

      case 1: {
        const auto idle = std::chrono::nanoseconds(Nanos(clock_.Now()) - lastRequestSteady_.load());
        if (idle >= closeAfter_) co_return common::Error("not used anymore");
        activity.Reset(activityPeriod());
        break;
      }

      case 2: {
        auto inst = createInstance(s);
        if (inst) {
          std::lock_guard lock(mutex_);
          instance_ = *inst;
        } else {
          Log(logger::Level::Error, "muxer instance crashed: %s", inst.error().String());
          recreate.Reset(recreateInstancePause);
        }
        break;
      }

      default: {
        auto req = std::get<3>(std::move(which));
        // An empty result means that the channel is closed.
        if (!req) co_return common::Error("terminated");
        {
          std::lock_guard lock(mutex_);
          // Leaves the switch and not the loop, so a late report does not disturb the current
          // instance.
          if (req->instance != instance_) break;  // an instance replaced already
          // Added before the reset, because the instance's own count goes away with it.
          cumulatedOutboundFramesDiscarded_ += instance_->OutboundFramesDiscarded();
          instance_.reset();
        }
        if (hasAuthor_) co_return req->err;
        Log(logger::Level::Error, "muxer instance crashed: %s", req->err.String());
        recreate.Reset(recreateInstancePause);
        break;
      }
    }
  }
}

// ---- MuxerInstance ----

MuxerInstance::MuxerInstance(std::shared_ptr<Muxer> parent, Server& server, std::shared_ptr<stream::Stream> s)
    : parent_(std::move(parent)), server_(server), stream_(std::move(s)) {}

MuxerInstance::~MuxerInstance() = default;

// Prepares the folder, the HLS muxer and the reader, and starts the task last. A failure on the
// way undoes the earlier steps here, since run() with its cleanup has not been started.
common::Status MuxerInstance::initialize() {
  Log(logger::Level::Debug, "instance created");

  if (!server_.Directory.empty()) {
    auto folder = InstanceFolder(server_.Directory, parent_->PathName());
    if (!folder) return common::Fail(std::move(folder.error()));
    COMMON_RETURN_IF_ERROR(MakeDirectories(fs::path(*folder)));
    folder_ = std::move(*folder);
  }
  // The folder goes again when the instance cannot start.
  auto fail = [this](common::Error e) -> common::Status {
    if (!folder_.empty()) {
      std::error_code ec;
      fs::remove(folder_, ec);
    }
    return common::Fail(std::move(e));
  };

  hmuxer_.Variant = server_.Variant;
  hmuxer_.SegmentCount = server_.SegmentCount;
  hmuxer_.SegmentMinDuration = server_.SegmentDuration;
  hmuxer_.PartMinDuration = server_.PartDuration;
  hmuxer_.SegmentMaxSize = server_.SegmentMaxSize;
  hmuxer_.Directory = folder_;
  hmuxer_.OnEncodeError = [this](const common::Error& e) { LogText(logger::Level::Warn, e.Message()); };

  reader_.SkipOutboundBytes = true;
  reader_.Parent = this;

  auto out = stream_->OutDescCopy();
  // Prepares reader_ and hmuxer_ together, so it has to come before Start() and before the reader
  // joins the stream.
  if (auto st = protocols::hls::FromStream(*stream_->OrigDesc, *out, reader_, hmuxer_); !st) {
    return fail(std::move(st.error()));
  }
  if (auto st = hmuxer_.Start(); !st) return fail(std::move(st.error()));
  started_ = true;

  Log(logger::Level::Info, "is converting into HLS, %s", defs::FormatsInfo(reader_.Formats()));

  if (auto st = stream_->AddReader(reader_); !st) {
    // The muxer has started by now, so it is closed before fail() tries to remove its folder.
    hmuxer_.Close();
    return fail(std::move(st.error()));
  }

  server_.wg_.Add();
  auto self = shared_from_this();
  SpawnTask(*server_.Runtime, [self]() -> common::Task<void> { co_await self->run(); });
  return common::Ok();
}

void MuxerInstance::close() { ctx_.Set(); }

// Ends on close() or on an error of the reader. The reader leaves the stream before the muxer
// closes, so no data reaches a closed muxer, and the folder is removed only after that.
common::Task<void> MuxerInstance::run() {
  auto self = shared_from_this();
  auto which = co_await (ctx_.Wait() || reader_.Error());
  common::Error err = which.index() == 0 ? common::Error("terminated") : std::get<1>(std::move(which));
  ctx_.Set();
  co_await stream_->AsyncRemoveReader(reader_);
  hmuxer_.Close();
  if (!folder_.empty()) {
    std::error_code ec;
    fs::remove(folder_, ec);  // only an empty folder goes
  }
  Log(logger::Level::Debug, "instance destroyed: %s", err.String());
  // Passes itself along so that loop() can tell whether it is still the current instance. If the
  // muxer has ended first, the call returns without delivering.
  co_await parent_->closeInstance(self, std::move(err));
  server_.wg_.Done();
}

// Viewers get answers marked private, while the CDN keeps the caching headers the muxer sets. The
// wrappers hold references and live in this frame, so Handle() is awaited before they go.
common::Task<void> MuxerInstance::handleRequest(sundrel::Request& req, sundrel::Response& res, bool cdn) {
  parent_->touch();
  if (cdn) {
    ResponseWriterCounter counter(res, parent_->bytesSent);
    co_await hmuxer_.Handle(req, counter);
  } else {
    ResponseWriterNoCache no_cache(res);
    ResponseWriterCounter counter(no_cache, parent_->bytesSent);
    co_await hmuxer_.Handle(req, counter);
  }
}

// ---- response writers ----

common::Task<common::Status> ResponseWriterCounter::Write(common::SharedBytes bytes) {
  // The size is read before the move empties `bytes`, and only a successful write is counted.
  const size_t n = bytes.View().size();
  auto st = co_await w_.Write(std::move(bytes));
  if (st) bytesSent_.fetch_add(n);
  co_return st;
}

void ResponseWriterNoCache::WriteHeader(int status) {
  headerWritten_ = true;
  // Replaces the muxer's caching header before the status goes out. Other statuses, such as 404,
  // keep what the muxer has set.
  if (status == 200) w_.SetHeader("Cache-Control", "private, no-cache");
  w_.WriteHeader(status);
}

common::Task<common::Status> ResponseWriterNoCache::Write(common::SharedBytes bytes) {
  // A body without a status is a 200 answer.
  if (!headerWritten_) WriteHeader(200);
  co_return co_await w_.Write(std::move(bytes));
}

}  // namespace velm::servers::hls
