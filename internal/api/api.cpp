/*
 * Registers the routes of the HTTP control API and holds the steps its handlers share:
 * authentication, size-limited body reading, JSON answers and configuration writes. Handlers
 * answer through writeJSON, directly or by way of the OK and error writers. A configuration write
 * runs in a task of its own, because it can outlive its request and can even cause the reload that
 * closes this API. The closing_ signal ties these together: Close sets it, and both the write and
 * the request waiting on it watch it.
 */
#include "internal/api/api.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <exception>
#include <utility>

#include "common/format.hpp"
#include "common/url.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"
#include "internal/protocols/httpp/steps.hpp"

namespace velm::api {

namespace httpp = protocols::httpp;

namespace {

constexpr std::string_view kJSONType = "application/json; charset=utf-8";

// What a configuration write left behind for the request that waits on it.
struct writeState {
  // Held by its own shared pointer because the write operation receives it and signals through it
  // that the owner has accepted the change.
  Taken taken = std::make_shared<common::Signal>();
  common::Signal done;
  // To be read only after done is set.
  common::Status result = common::Ok();
};

// Runs the write until it is answered, or until the API's context ends
// (which withdraws a write the owner has not taken yet).
common::Task<void> runWrite(std::function<common::Task<common::Status>(Taken)> op,
                            std::shared_ptr<common::Signal> closing, std::shared_ptr<writeState> state) {
  using namespace boost::asio::experimental::awaitable_operators;
  common::Status st = common::Ok();
  try {
    // op was taken by value and lives in this coroutine's frame, so whatever it captured lasts as
    // long as the write.
    auto write = op(state->taken);
    auto ended = closing->Wait();
    // The side that loses the race is cancelled. Index 0 means the write was answered, index 1
    // that the API began to close.
    auto res = co_await (std::move(write) || std::move(ended));
    if (res.index() == 0) {
      st = std::move(std::get<0>(res));
    } else if (!state->taken->IsSet()) {
      // writeConfigWriteError recognizes this exact text and turns it into a 503; the two must
      // stay the same.
      st = common::Fail("context canceled");
    }
    // else: taken, validated, and its reload closed the API.
  } catch (const std::exception&) {
    // An exception before the change was taken counts as a withdrawal. After that the status stays
    // Ok, since the change is already with its owner.
    if (!state->taken->IsSet()) st = common::Fail("context canceled");
  }
  // Stored before done is set, because the waiting request reads the result as soon as it sees the
  // signal.
  state->result = std::move(st);
  state->done.Set();
}

}  // namespace

common::Task<common::Result<size_t>> customLimitReader::Read(std::span<uint8_t> buf) {
  // A spent limit is an error, not the end of the body, so an oversized body is never passed on as
  // a shorter one. The end must be seen while some of the limit is left: with a limit of 10, a
  // body of 9 bytes passes and one of 10 fails on the read after it.
  if (n_ <= 0) co_return common::Fail(errSizeExceeded);
  // Shortens the buffer so that one read cannot take more than what remains.
  if (static_cast<int64_t>(buf.size()) > n_) buf = buf.first(static_cast<size_t>(n_));
  auto got = co_await r_.Read(buf);
  if (!got) co_return got;
  n_ -= static_cast<int64_t>(*got);
  co_return got;
}

common::Task<common::Result<std::string>> readBody(httpp::Body& body, int64_t limit) {
  customLimitReader r(body, limit);
  std::string out;
  std::vector<uint8_t> buf(64 * 1024);
  while (true) {
    auto got = co_await r.Read(std::span<uint8_t>(buf));
    // The part read so far is dropped; callers get the whole body or an error.
    if (!got) co_return common::Fail(got.error());
    // A read of 0 bytes marks the end of the body.
    if (*got == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *got);
  }
  co_return out;
}

// The signal is shared because detached write tasks keep a reference to it and may still run when
// this object is gone.
API::API() : closing_(std::make_shared<common::Signal>()) {}

API::~API() { Close(); }

bool API::Enabled(logger::Level level) const { return Parent != nullptr && Parent->Enabled(level); }

void API::LogText(logger::Level level, std::string_view text) {
  // Without a parent, logging is silently off, in line with Enabled.
  if (Parent == nullptr) return;
  std::string line = "[API] ";
  line += text;
  Parent->LogText(level, line);
}

void API::route(httpp::RouterGroup& g, const char* method, std::string_view path, Handler h, bool joined_alias) {
  // The handler keeps this pointer, so the object must stay at its address while the router can
  // call it.
  auto handler = [this, h](Context& ctx) { return (this->*h)(ctx); };
  g.Handle(method, path, handler);
  if (joined_alias) {
    // "/hls/muxers/list" is also "/hlsmuxers/list".
    const size_t second = path.find('/', 1);
    // For "/hls/muxers/list" the second slash is at index 4: "/hls" is joined with "muxers/list"
    // to "/hlsmuxers/list". A path registered with joined_alias must therefore have a second
    // slash.
    std::string joined(path.substr(0, second));
    joined += path.substr(second + 1);
    g.Handle(method, joined, handler);
  }
}

common::Status API::Initialize() {
  router_.SetTrustedProxies(TrustedProxies);
  // Placed ahead of authentication because browsers send CORS preflight requests without
  // credentials.
  router_.Use(httpp::PreflightStep("OPTIONS, GET, POST, PATCH, DELETE", "Authorization, Content-Type"));
  router_.Use([this](Context& ctx) { return middlewareAuth(ctx); });

  auto g = router_.Group("/v3");
  route(g, "GET", "/info", &API::onInfo);
  route(g, "POST", "/auth/jwks/refresh", &API::onAuthJwksRefresh);
  route(g, "GET", "/config/global/get", &API::onConfigGlobalGet);
  route(g, "PATCH", "/config/global/patch", &API::onConfigGlobalPatch);
  route(g, "GET", "/config/path-defaults/get", &API::onConfigPathDefaultsGet);
  route(g, "PATCH", "/config/path-defaults/patch", &API::onConfigPathDefaultsPatch);
  // The spelling without a hyphen leads to the same handlers, as does "forward" for
  // "forward-dests" further down.
  route(g, "GET", "/config/pathdefaults/get", &API::onConfigPathDefaultsGet);
  route(g, "PATCH", "/config/pathdefaults/patch", &API::onConfigPathDefaultsPatch);
  route(g, "GET", "/config/paths/list", &API::onConfigPathsList);
  route(g, "GET", "/config/paths/get/*name", &API::onConfigPathsGet);
  route(g, "POST", "/config/paths/add/*name", &API::onConfigPathsAdd);
  route(g, "PATCH", "/config/paths/patch/*name", &API::onConfigPathsPatch);
  route(g, "POST", "/config/paths/replace/*name", &API::onConfigPathsReplace);
  route(g, "DELETE", "/config/paths/delete/*name", &API::onConfigPathsDelete);
  route(g, "GET", "/paths/list", &API::onPathsList);
  route(g, "GET", "/paths/get/*name", &API::onPathsGet);
  route(g, "GET", "/paths/forward-dests/list", &API::onForwardDestsList);
  route(g, "GET", "/paths/forward-dests/get", &API::onForwardDestsGet);
  route(g, "GET", "/paths/forward/list", &API::onForwardDestsList);
  route(g, "GET", "/paths/forward/get", &API::onForwardDestsGet);
  route(g, "GET", "/paths/static-sources/get/*name", &API::onStaticSourcesGet);

  // The routes of a protocol exist only if its server is set by now, so the server pointers must
  // be assigned before this call. This holds for each block below, and lets their handlers count
  // on the pointer.
  if (HLSServer != nullptr) {
    route(g, "GET", "/hls/muxers/list", &API::onHLSMuxersList, true);
    route(g, "GET", "/hls/muxers/get/*name", &API::onHLSMuxersGet, true);
    route(g, "GET", "/hls/sessions/list", &API::onHLSSessionsList, true);
    route(g, "GET", "/hls/sessions/get/:id", &API::onHLSSessionsGet, true);
    route(g, "POST", "/hls/sessions/kick/:id", &API::onHLSSessionsKick, true);
  }
  if (RTSPServer != nullptr) {
    route(g, "GET", "/rtsp/conns/list", &API::onRTSPConnsList, true);
    route(g, "GET", "/rtsp/conns/get/:id", &API::onRTSPConnsGet, true);
    route(g, "GET", "/rtsp/sessions/list", &API::onRTSPSessionsList, true);
    route(g, "GET", "/rtsp/sessions/get/:id", &API::onRTSPSessionsGet, true);
    route(g, "POST", "/rtsp/sessions/kick/:id", &API::onRTSPSessionsKick, true);
  }
  if (RTSPSServer != nullptr) {
    route(g, "GET", "/rtsps/conns/list", &API::onRTSPSConnsList, true);
    route(g, "GET", "/rtsps/conns/get/:id", &API::onRTSPSConnsGet, true);
    route(g, "GET", "/rtsps/sessions/list", &API::onRTSPSSessionsList, true);
    route(g, "GET", "/rtsps/sessions/get/:id", &API::onRTSPSSessionsGet, true);
    route(g, "POST", "/rtsps/sessions/kick/:id", &API::onRTSPSSessionsKick, true);
  }
  if (RTMPServer != nullptr) {
    route(g, "GET", "/rtmp/conns/list", &API::onRTMPConnsList, true);
    route(g, "GET", "/rtmp/conns/get/:id", &API::onRTMPConnsGet, true);
    route(g, "POST", "/rtmp/conns/kick/:id", &API::onRTMPConnsKick, true);
  }
  if (RTMPSServer != nullptr) {
    route(g, "GET", "/rtmps/conns/list", &API::onRTMPSConnsList, true);
    route(g, "GET", "/rtmps/conns/get/:id", &API::onRTMPSConnsGet, true);
    route(g, "POST", "/rtmps/conns/kick/:id", &API::onRTMPSConnsKick, true);
  }
  if (WebRTCServer != nullptr) {
    route(g, "GET", "/webrtc/sessions/list", &API::onWebRTCSessionsList, true);
    route(g, "GET", "/webrtc/sessions/get/:id", &API::onWebRTCSessionsGet, true);
    route(g, "POST", "/webrtc/sessions/kick/:id", &API::onWebRTCSessionsKick, true);
  }
  if (SRTServer != nullptr) {
    route(g, "GET", "/srt/conns/list", &API::onSRTConnsList, true);
    route(g, "GET", "/srt/conns/get/:id", &API::onSRTConnsGet, true);
    route(g, "POST", "/srt/conns/kick/:id", &API::onSRTConnsKick, true);
  }
  if (MoQServer != nullptr) {
    route(g, "GET", "/moq/sessions/list", &API::onMoQSessionsList, true);
    route(g, "GET", "/moq/sessions/get/:id", &API::onMoQSessionsGet, true);
    route(g, "POST", "/moq/sessions/kick/:id", &API::onMoQSessionsKick, true);
  }

  // The hubs are registered on the router itself, so their paths lack the "/v3" prefix. The pairs
  // hold addresses, which lets an empty hub be skipped and a set one be used for each method
  // listed.
  for (const auto& [prefix, hub] : {std::pair{"/norix/cluster/*rest", &ClusterHub},
                                    std::pair{"/norix/golive/*rest", &GoLiveHub}}) {
    if (!*hub) continue;
    for (const char* m : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "CONNECT", "OPTIONS", "TRACE"}) {
      router_.Handle(m, prefix, *hub);
    }
  }

  route(g, "GET", "/recordings/list", &API::onRecordingsList);
  route(g, "GET", "/recordings/get/*name", &API::onRecordingsGet);
  route(g, "DELETE", "/recordings/segments/delete", &API::onRecordingsSegmentsDelete);
  route(g, "DELETE", "/recordings/deletesegment", &API::onRecordingsSegmentsDelete);

  // Comes last, so that the route table is complete before the first request arrives.
  if (auto st = httpServer_.Start(*this, "api_server_conn", router_.AsHandler(), this); !st) {
    // running_ stays false on this path and Close would return at once, so the signal has to be
    // set here.
    closing_->Set();
    return st;
  }
  running_ = true;
  return common::Ok();
}

void API::Close() {
  // Makes a second call harmless, such as the destructor's after an explicit Close, and covers an
  // API that was never started.
  if (!running_) return;
  running_ = false;
  Log(logger::Level::Info, "closing");
  // Set before the server is closed, so that requests waiting on a configuration write wake up and
  // can still be answered.
  closing_->Set();
  httpServer_.Close();
  Log(logger::Level::Debug, "closed");
}

common::Task<void> API::middlewareAuth(Context& ctx) {
  auto authenticate = [am = AuthManager](auth::Request req) { return am->Authenticate(std::move(req)); };
  httpp::Authenticator fn = std::move(authenticate);
  const bool ok = co_await httpp::AuthenticateStep(ctx, fn, conf::AuthAction("api"), "", *this, AuthErrorDelay);
  if (!ok) co_return;
  co_await ctx.Next();
}

common::Task<void> API::writeJSON(Context& ctx, int status, std::string body) {
  // Ends the handler chain first, so that no later step adds a second answer. The outcome of the
  // write is dropped: a client that has left cannot be told anything.
  ctx.Abort();
  (void)co_await ctx.Writer.Respond(status, kJSONType, body);
}

common::Task<void> API::writeOK(Context& ctx) {
  const defs::APIOK ok;
  std::string body = conf::jsonwrapper::Dump(ok.MarshalJSON());
  co_await writeJSON(ctx, 200, std::move(body));
}

common::Task<void> API::writeErrorNoLog(Context& ctx, int status, const common::Error& err) {
  defs::APIError e;
  e.Error = err.Message();
  std::string body = conf::jsonwrapper::Dump(e.MarshalJSON());
  co_await writeJSON(ctx, status, std::move(body));
}

common::Task<void> API::writeError(Context& ctx, int status, const common::Error& err) {
  // The message is passed as an argument, not as the format, since it may contain a % taken from
  // the request.
  Log(logger::Level::Error, "%s", err.Message());
  co_await writeErrorNoLog(ctx, status, err);
}

common::Task<void> API::writeConfigWriteError(Context& ctx, const common::Status& st) {
  if (st) {
    co_await writeOK(ctx);
    co_return;
  }
  const std::string_view msg = st.error().Message();
  // Tested first, because a withdrawn write is no fault of the request: the client gets a 503 and
  // may retry. An unknown path gives 404 and other failures, such as a rejected value, 400.
  if (msg == "context canceled") {
    const common::Error err("API is closing, retry");
    co_await writeError(ctx, 503, err);
  } else if (st.error().Is(conf::ErrPathNotFound)) {
    co_await writeError(ctx, 404, st.error());
  } else {
    co_await writeError(ctx, 400, st.error());
  }
}

// Starts the write as a detached task and waits for its answer or for the API to close. Suppose a
// PATCH changes a setting of the API itself: the owner takes the change and the reload sets
// closing_ before done is set. The taken signal then separates a change that went through,
// answered with OK, from one that was withdrawn, answered with 503.
common::Task<void> API::runConfigWrite(Context& ctx, WriteOp op) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto state = std::make_shared<writeState>();
  auto closing = closing_;
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex, runWrite(std::move(op), closing, state), boost::asio::detached);
  try {
    auto answered = state->done.Wait();
    auto ended = closing->Wait();
    // Which side won is not used. Both signals may be set by the time this resumes, so the state
    // is examined below and a finished write takes precedence over closing.
    co_await (std::move(answered) || std::move(ended));
  } catch (const std::exception&) {
    co_return;  // the request's task was cancelled: the write goes on
  }
  if (!state->done.IsSet() && state->taken->IsSet()) {
    // The change was taken, passed validation, and its own reload closes
    // this API: it went through.
    co_await writeOK(ctx);
    co_return;
  }
  if (!state->done.IsSet()) {
    // The API closes while the write waits: it is withdrawn.
    const common::Error err("API is closing, retry");
    co_await writeError(ctx, 503, err);
    co_return;
  }
  co_await writeConfigWriteError(ctx, state->result);
}

// On false the 400 has already been sent and page is unchanged; the caller must return without
// answering again.
common::Task<bool> API::readPage(Context& ctx, Page& page) {
  auto p = parsePage(ctx.Req.URL.RawQuery);
  if (!p) {
    co_await writeError(ctx, 400, p.error());
    co_return false;
  }
  page = *p;
  co_return true;
}

// Follows the same contract as readPage, for the "name" part of the route.
common::Task<bool> API::readName(Context& ctx, std::string& name) {
  auto n = parseName(ctx.Param("name"));
  if (!n) {
    co_await writeError(ctx, 400, n.error());
    co_return false;
  }
  name = std::move(*n);
  co_return true;
}

common::Task<void> API::onInfo(Context& ctx) {
  defs::APIInfo info;
  info.Version = Version;
  info.Started = Started;
  std::string body = conf::jsonwrapper::Dump(info.MarshalJSON());
  co_await writeJSON(ctx, 200, std::move(body));
}

common::Task<void> API::onAuthJwksRefresh(Context& ctx) {
  AuthManager->RefreshJWTJWKS();
  // The answer does not carry the outcome of the refresh.
  co_await writeOK(ctx);
}

}  // namespace velm::api
