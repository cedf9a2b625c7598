/*
 * Runs a session as one task that spans its life: it joins the path as a reader, obtains the
 * muxer's instance, attaches a reader to the stream, then waits for the end and undoes these steps
 * in reverse. Requests run in other coroutines and meet the task at two signals: `chReady_`
 * publishes the outcome of the set-up, `ctx_` the end. A request refreshes the last-request time,
 * which the task tests, waits for the set-up and passes to the instance. `initialize` comes first,
 * on a session already held by a `shared_ptr`.
 */
#include "internal/servers/hls/session.hpp"

#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/actor.hpp"
#include "common/clock.hpp"
#include "internal/hooks/hooks.hpp"
#include "internal/servers/hls/muxer.hpp"
#include "internal/servers/hls/nanos.hpp"
#include "internal/stream/reader.hpp"
#include "internal/stream/stream.hpp"
#include "platform/ip_address.hpp"

namespace velm::servers::hls {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

using detail::Nanos;

}  // namespace

std::string HostOf(std::string_view remote_addr) {
  if (remote_addr.starts_with("[")) {
    const size_t close = remote_addr.find("]:");
    return close == std::string_view::npos ? std::string() : std::string(remote_addr.substr(1, close - 1));
  }
  const size_t colon = remote_addr.rfind(':');
  if (colon == std::string_view::npos || remote_addr.find(':') != colon) return {};
  return std::string(remote_addr.substr(0, colon));
}

Session::Session(Server& server, SessionParams p)
    : server_(server), clock_(server.Clock != nullptr ? *server.Clock : common::SteadyClock()), p_(std::move(p)) {}

Session::~Session() = default;

void Session::initialize() {
  ip_ = HostOf(p_.RemoteAddr);
  uuid_ = common::UUID::New();
  secret_ = common::UUID::New();
  created_ = common::SystemClock().WallNow();
  // Sets the last-request time before the task starts, so that idleness counts from the creation
  // and not from the field's initial 0.
  touch();
  if (p_.IsCDN) {
    Log(logger::Level::Info, "created (CDN)");
  } else {
    Log(logger::Level::Info, "created by %s", p_.RemoteAddr);
  }
  server_.wg_.Add();
  auto self = shared_from_this();
  SpawnTask(*server_.Runtime, [self]() -> common::Task<void> { co_await self->run(); });
}

// Releases requests blocked in `ready` at once. The set-up does not watch this signal, so a task
// still in `runInner` finishes its current steps and sees it in `wait`.
void Session::cancel() { ctx_.Set(); }

void Session::touch() { lastRequestSteady_.store(Nanos(clock_.Now())); }

void Session::LogText(logger::Level level, std::string_view text) {
  server_.LogText(level, "[session " + uuid_.String().substr(0, 8) + "] " + std::string(text));
}

defs::APIPathReader Session::APIReaderDescribe() const { return {.Type = "hlsSession", .ID = uuid_.String()}; }

defs::APIHLSSession Session::apiItem() const {
  defs::APIHLSSession item;
  item.ID = uuid_;
  item.Created = common::LocalTime::In(created_);
  item.RemoteAddr = p_.RemoteAddr;
  item.Path = p_.PathName;
  item.Query = QueryWithoutSecrets(p_.Query);
  {
    std::lock_guard lock(userMutex_);
    item.User = user_;
  }
  item.UserAgent = p_.UserAgent;
  item.IsCDN = p_.IsCDN;
  item.OutboundBytes = bytesSent.load();
  return item;
}

common::Task<common::Result<std::shared_ptr<MuxerInstance>>> Session::ready() {
  auto ready = chReady_.Wait();
  auto ended = ctx_.Wait();
  (void)co_await (std::move(ready) || std::move(ended));
  // Tests the signal, not which wait won: when both are set, the outcome of the set-up still
  // counts. The error is looked at first because `muxerInstance_` may already be set when
  // attaching to the stream fails.
  if (!chReady_.IsSet()) co_return common::Fail(common::ErrTerminated);
  if (innerErr_) co_return common::Fail(*innerErr_);
  co_return muxerInstance_;
}

common::Task<common::Status> Session::handleRequest(sundrel::Request& req, sundrel::Response& res) {
  touch();
  ResponseWriterCounter counter(res, bytesSent);
  auto inst = co_await ready();
  if (!inst) co_return common::Fail(std::move(inst.error()));
  co_await (*inst)->handleRequest(req, counter, p_.IsCDN);
  co_return common::Ok();
}

common::Task<void> Session::run() {
  auto self = shared_from_this();
  const common::Error err = co_await runInner();
  // Only a failed set-up gets here with the signal unset. Once it is set, requests may be reading
  // `innerErr_`, so it is not written again.
  if (!chReady_.IsSet()) {
    innerErr_ = err;
    chReady_.Set();
  }
  ctx_.Set();
  server_.closeSession(self);
  Log(logger::Level::Info, "closed: %s", err.String());
  // Last, because `Server::Close` waits for this count and the steps above still use the server.
  server_.wg_.Done();
}

common::Task<common::Error> Session::runInner() {
  defs::PathAddReaderReq req;
  req.Author = this;
  auto& a = req.AccessRequest;
  a.Name = p_.PathName;
  a.ID = uuid_;
  a.Proto = "hls";
  a.EnableAskCredentials = true;
  if (p_.IsCDN) {
    a.SkipAuth = true;
  } else {
    a.Query = p_.Query;
    a.UserAgent = p_.UserAgent;
    a.Credentials = p_.Credentials;
    a.IP = platform::ParseIPAddress(ip_);
  }
  auto res = co_await server_.PathManager->AddReader(std::move(req));
  if (!res) co_return res.error();
  const std::shared_ptr<defs::Path> path = res->Path;
  {
    std::lock_guard lock(userMutex_);
    user_ = res->User;
  }
  const auto conf = path->SafeConf();

  common::Error err("terminated");
  auto muxer = server_.getOrCreateMuxer(p_.PathName, this, conf != nullptr && conf->SourceOnDemand);
  if (!muxer) {
    err = muxer.error();
  } else if (auto inst = co_await (*muxer)->getInstance(); inst == nullptr) {
    err = common::Error("muxer instance not available");
  } else {
    muxerInstance_ = inst;
    // Callbacks that do nothing: the stream counts what it passes to them.
    stream::Reader reader;
    reader.Parent = this;
    const auto formats = inst->formats();
    for (const auto& media : inst->stream()->OrigDesc->Medias) {
      for (const auto& f : media->Formats) {
        // Only formats the instance carries get a callback, so tracks left out of the HLS output
        // do not add to the counted bytes.
        if (std::find(formats.begin(), formats.end(), f) == formats.end()) continue;
        reader.OnData(media, f, [](const unit::Unit&) { return common::Ok(); });
      }
    }
    if (auto st = inst->stream()->AddReader(reader); !st) {
      err = st.error();
    } else {
      Log(logger::Level::Info, "is reading from muxer '%s'", p_.PathName);
      hooks::Closer on_read_close;
      if (server_.ExternalCmdPool != nullptr && conf != nullptr) {
        on_read_close = hooks::OnRead({.Logger = this,
                                       .ExternalCmdPool = server_.ExternalCmdPool,
                                       .Conf = conf.get(),
                                       .ExternalCmdEnv = path->ExternalCmdEnv(),
                                       .Reader = APIReaderDescribe(),
                                       .Query = p_.Query});
      }
      // Requests are let through only now, with the reader attached and the read hook started.
      chReady_.Set();
      err = co_await wait(*inst);
      if (on_read_close) on_read_close();
      // Awaited while the local `reader`, which the stream was given, still exists.
      co_await inst->stream()->AsyncRemoveReader(reader);
    }
  }
  co_await path->RemoveReader({.Author = this});
  co_return err;
}

common::Task<common::Error> Session::wait(MuxerInstance& inst) {
  const auto ex = co_await common::asio::this_coro::executor;
  // One timer at a time: the activity test, then (once the instance has
  // closed) the last activity test and the end.
  common::Timer timer(ex, clock_);
  // Strictly more than 30 s: with the last request at 0 s and tests at 10, 20, 30 and 40 s, the
  // one at 30 s passes and the session ends at 40 s.
  auto idle = [this] {
    return std::chrono::nanoseconds(Nanos(clock_.Now()) - lastRequestSteady_.load()) > sessionCloseAfterInactivity;
  };
  common::SteadyTime activity_at = clock_.Now() + sessionInactivityCheckPeriod;
  timer.ResetAt(activity_at);
  while (true) {
    auto which = co_await (ctx_.Wait() || timer.Wait() || inst.wait());
    if (which.index() == 0) co_return common::Error("terminated");
    if (which.index() == 2) break;
    if (idle()) co_return common::Error("inactive");
    activity_at = clock_.Now() + sessionInactivityCheckPeriod;
    timer.ResetAt(activity_at);
  }

  // The instance closed.
  instanceClosed_ = true;
  if (p_.IsCDN) co_return common::Error("muxer instance closed");
  // Fixed from here on; later requests do not move it. If the instance closes at 12 s with a test
  // due at 20 s, idleness is tested at 20 s and the session ends at 42 s at the latest.
  const common::SteadyTime end_at = clock_.Now() + sessionCloseAfterInactivity;
  // The activity test that was due still runs, once.
  if (activity_at > clock_.Now()) {
    timer.ResetAt(activity_at);
    auto which = co_await (ctx_.Wait() || timer.Wait());
    if (which.index() == 0) co_return common::Error("terminated");
  }
  if (idle()) co_return common::Error("inactive");
  timer.ResetAt(end_at);
  auto which = co_await (ctx_.Wait() || timer.Wait());
  if (which.index() == 0) co_return common::Error("terminated");
  co_return common::Error("muxer instance closed");
}

}  // namespace velm::servers::hls
