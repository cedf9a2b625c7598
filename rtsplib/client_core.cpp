// The task of the RTSP client: the requests, the exchange, the connection,
// the media flow, closing.
#include <algorithm>
#include <set>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>

#include "common/format.hpp"
#include "common/random.hpp"
#include "common/runtime.hpp"
#include "rtsplib/client_driver.hpp"
#include "rtsplib/client_tunnel_driver.hpp"
#include "rtsplib/conn/tcp_stream_driver.hpp"
#include "rtsplib/description/session.hpp"
#include "rtsplib/headers/key_mgmt.hpp"
#include "rtsplib/liberrors/liberrors.hpp"
#include "rtsplib/rtcp/receiver_report.hpp"

namespace rivelka::detail {
namespace {

namespace asio = common::asio;
using namespace boost::asio::experimental::awaitable_operators;

// Two absent URLs are equal, and an absent one differs from a present one; the values are compared
// only when both exist.
bool SameURL(const std::optional<base::URL>& a, const std::optional<base::URL>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || *a == *b;
}

}  // namespace

// The strand is made from the member Conf, since the parameter has been moved from by then.
ClientCore::ClientCore(ClientConf conf, common::Clock& clock, std::chrono::nanoseconds receiver_report_period)
    : Conf(std::move(conf)),
      clock_(&clock),
      receiver_report_period_(receiver_report_period),
      actor_(Conf.Runtime->MakeStrand()) {
  exchange_.UserAgent = Conf.UserAgent;
}

ClientCore::~ClientCore() = default;

// ---- Lifecycle ----------------------------------------------------------------

void ClientCore::Start() {
  // Close and AsyncClose look at this flag: without a started task nobody would ever set
  // task_done_, and they would wait for good.
  started_ = true;
  timer_ = std::make_unique<common::Timer>(actor_.GetStrand(), *clock_);
  // The task holds a shared reference to the core, so the core lives until Run has returned even
  // if the Client lets go of it.
  auto self = shared_from_this();
  actor_.Spawn([self]() -> common::Task<void> { co_await self->Run(); });
}

// Signals the end, waits until Run has torn everything down, and only then closes the actor on
// which Run was spawned. The flag set last lets a later Close, such as the one of the destructor,
// return at once.
common::Task<void> ClientCore::AsyncClose() {
  if (!started_) co_return;
  terminate_.Set();
  co_await task_done_.Wait();
  co_await actor_.AsyncClose();
  closed_.store(true);
}

void ClientCore::Close() {
  if (!started_ || closed_.load()) return;
  terminate_.Set();
  // Blocks the thread until Run is through. Run needs the runtime's threads for that, so this must
  // not be called from one of its tasks.
  task_done_.WaitBlocking();
  actor_.Close();
}

common::Task<common::Status> ClientCore::AsyncWait() {
  co_await task_done_.Wait();
  // The status is a failure in every case, because it carries the reason of the end; an ordinary
  // close gives ErrClientTerminated.
  co_return common::Fail(CloseError());
}

common::Status ClientCore::Wait() {
  task_done_.WaitBlocking();
  return common::Fail(CloseError());
}

// Called from any thread, hence the lock. Run stores the reason before it sets task_done_, so
// whoever waited for that event reads the real one; earlier callers get ErrClientTerminated.
common::Error ClientCore::CloseError() const {
  std::lock_guard lock(close_mutex_);
  if (close_error_) return *close_error_;
  return liberrors::ErrClientTerminated{};
}

// Hands a request to the client's task and returns once the call holds its outcome. When the
// client ends before the request was served, the end error takes the place of the answer.
common::Task<void> ClientCore::Submit(std::shared_ptr<ClientCall> call) {
  // No co_await inside || (g++ 12 miscompiles an await in a short-circuit).
  bool sent = false;
  if (!task_done_.IsSet()) {
    ClientEvent ev = call;
    sent = co_await inbox_.Send(std::move(ev), nullptr);
  }
  if (!sent) {
    call->Error = CloseError();
    co_return;
  }
  // The second event is needed because a call can still lie in the inbox or in deferred_ when the
  // task ends; waiting for Done alone would then never finish.
  co_await (call->Done.Wait() || task_done_.Wait());
  // Both events may be set by now, and a finished call keeps its own outcome.
  if (!call->Done.IsSet()) call->Error = CloseError();
}

// The order matters: the reason is stored first, then everything is torn down, and task_done_
// comes last because it releases the callers of Wait, AsyncClose and Submit, who go on to read the
// reason.
common::Task<void> ClientCore::Run() {
  common::Error err = co_await RunInner();
  {
    std::lock_guard lock(close_mutex_);
    close_error_ = err;
  }
  // Also needed when the client ended by itself: WaitResponse gives up at once when this is set,
  // so the teardown does not sit waiting for an answer.
  terminate_.Set();
  co_await DoClose();
  inbox_.Close();
  task_done_.Set();
}

// Sleeps until an event arrives, the deadline passes or the client is told to end. It does not say
// which of them happened, so callers look at all three again.
common::Task<void> ClientCore::Sleep(std::optional<common::SteadyTime> deadline) {
  if (deadline) {
    timer_->ResetAt(*deadline);
  } else {
    // Stops a timer left armed by an earlier Sleep, whose deadline no longer matters.
    timer_->Stop();
  }
  co_await (inbox_.WaitReady() || timer_->Wait() || terminate_.Wait());
}

// The main loop. Each round does one thing, in this order of preference: end, a deferred event, a
// new event, a due timer, sleep. The error it returns becomes the reason why the client ended.
common::Task<common::Error> ClientCore::RunInner() {
  while (true) {
    if (terminate_.IsSet()) co_return liberrors::ErrClientTerminated{};

    std::optional<ClientEvent> ev;
    // Deferred events were taken from the inbox while a request waited for its answer, so they are
    // older than what the inbox holds now and go first.
    if (!deferred_.empty()) {
      ev.emplace(std::move(deferred_.front()));
      deferred_.pop_front();
    } else {
      ev = inbox_.TryReceive();
    }
    if (ev) {
      if (auto err = co_await HandleEvent(std::move(*ev))) co_return *err;
      continue;
    }

    // Reached only when no event is pending. One timer is served per round, and the loop then
    // looks at the events again before the next.
    switch (timers_.Take(clock_->Now())) {
      case ClientTimers::Due::KeepAlive:
        if (auto ok = co_await DoKeepAlive(); !ok) co_return ok.error();
        // Counted from the time after the request went out, with the period asked for anew.
        timers_.ArmKeepAlive(clock_->Now(), exchange_.KeepAlivePeriod());
        continue;
      case ClientTimers::Due::Check:
        if (auto ok = co_await DoCheckTimeout(); !ok) co_return ok.error();
        // A switch to TCP armed the check again itself.
        if (!timers_.CheckArmed()) timers_.ArmCheck(clock_->Now(), check_timeout_period_, timers_.CheckInitial());
        continue;
      case ClientTimers::Due::None:
        break;
    }

    co_await Sleep(timers_.Next());
  }
}

// Gives an error only when the client has to end; a request that merely failed keeps its error in
// its own call. Events of an earlier reader or writer are recognised by their generation and
// dropped.
common::Task<std::optional<common::Error>> ClientCore::HandleEvent(ClientEvent ev) {
  if (auto* call = std::get_if<std::shared_ptr<ClientCall>>(&ev)) {
    auto c = *call;
    co_await HandleCall(c);
    // must_close_ is set when an answer could not be had. The caller has its error already, and
    // the same error becomes the client's end reason.
    if (must_close_) co_return c->Error ? *c->Error : common::Error(liberrors::ErrClientTerminated{});
    co_return std::nullopt;
  }
  if (auto* res = std::get_if<ClientEvResponse>(&ev)) {
    // An answer that no request waits for (keep-alive).
    if (res->Gen == reader_gen_ && Conf.OnResponse) Conf.OnResponse(res->Res);
    co_return std::nullopt;
  }
  if (auto* req = std::get_if<ClientEvRequest>(&ev)) {
    if (req->Gen != reader_gen_) co_return std::nullopt;
    if (auto ok = co_await HandleServerRequest(std::move(req->Req)); !ok) co_return ok.error();
    co_return std::nullopt;
  }
  if (auto* re = std::get_if<ClientEvReadError>(&ev)) {
    // StopReader clears reader_ but leaves reader_gen_ as it is, so the generation alone would
    // still match the error of a reader that was already stopped.
    if (re->Gen != reader_gen_ || !reader_) co_return std::nullopt;
    co_await StopReader();
    co_return re->Err;
  }
  auto& we = std::get<ClientEvWriteError>(ev);
  // A failure reported by a writer that has since been destroyed or replaced concerns nobody any
  // more.
  if (writer_ && writer_->Gen == we.Gen) co_return we.Err;
  co_return std::nullopt;
}

// Runs one request to its end on the client's task, so the next one starts only afterwards. Either
// the response or the error of the call is filled.
common::Task<void> ClientCore::HandleCall(std::shared_ptr<ClientCall> call) {
  switch (call->Operation) {
    case ClientCall::Op::Options: {
      // A request of the program is checked against the state; the OPTIONS that Do sends by itself
      // is not.
      auto r = co_await DoOptions(call->URL, true);
      if (r) {
        call->Response = std::move(*r);
      } else {
        call->Error = r.error();
      }
      break;
    }
    case ClientCall::Op::Describe: {
      auto r = co_await DoDescribe(call->URL);
      if (r) {
        call->Session = std::move(r->Session);
        call->Response = std::move(r->Response);
      } else {
        call->Error = r.error();
      }
      break;
    }
    case ClientCall::Op::Setup: {
      auto r = co_await DoSetup(call->BaseURL, call->Media, call->RTPPort, call->RTCPPort);
      if (r) {
        call->Response = std::move(*r);
      } else {
        call->Error = r.error();
      }
      break;
    }
    case ClientCall::Op::Play: {
      auto r = co_await DoPlay(call->Range);
      if (r) {
        call->Response = std::move(*r);
      } else {
        call->Error = r.error();
      }
      break;
    }
    case ClientCall::Op::Announce: {
      auto r = co_await DoAnnounce(call->URL, call->Desc);
      if (r) {
        call->Response = std::move(*r);
      } else {
        call->Error = r.error();
      }
      break;
    }
    case ClientCall::Op::Record: {
      auto r = co_await DoRecord();
      if (r) {
        call->Response = std::move(*r);
      } else {
        call->Error = r.error();
      }
      break;
    }
    case ClientCall::Op::Pause: {
      auto r = co_await DoPause();
      if (r) {
        call->Response = std::move(*r);
      } else {
        call->Error = r.error();
      }
      break;
    }
  }
  // Must come last: Submit reads the outcome as soon as this is set.
  call->Done.Set();
}

// ---- The exchange -------------------------------------------------------------

common::Task<common::Result<base::Response>> ClientCore::Do(base::Request req, bool skip_response) {
  // OPTIONS goes out ahead of the first other request. DoOptions calls back into this function
  // with the method Options, which skips this branch, so the nesting ends there. A 404 does not
  // make DoOptions set OptionsSent, so the next request is preceded by OPTIONS again.
  if (!exchange_.OptionsSent && req.Method != base::Options) {
    // The OPTIONS that precedes a request runs whatever the state: a server
    // that answers OPTIONS with 404 can still be played and paused.
    const base::URL options_url = req.URL.value_or(base::URL{});
    auto r = co_await DoOptions(options_url, false);
    if (!r) co_return common::Fail(r.error());
  }
  // A copy of the pointer keeps the connection object alive across the awaits below.
  auto sc = conn_;
  if (!sc) co_return common::Fail(liberrors::ErrClientTerminated{});

  // Prepare comes before the callback, so the program sees the request as completed by the
  // exchange and has the last word on it. The returned number is what the answer is matched by.
  const std::string cseq = exchange_.Prepare(req);
  if (Conf.OnRequest) Conf.OnRequest(req);
  if (auto ok = co_await sc->WriteRequest(req); !ok) co_return common::Fail(ok.error());
  // Used for keep-alives and TEARDOWN. The result is an empty response, not the server's; an
  // answer to a keep-alive arrives later as an event of its own.
  if (skip_response) co_return base::Response{};

  auto res = co_await WaitResponse(cseq);
  if (!res) {
    // Without an answer the exchange with the server is out of step, so HandleEvent ends the
    // client after the caller has been told.
    must_close_ = true;
    co_return common::Fail(res.error());
  }
  auto next = exchange_.Process(req, *res);
  if (!next) co_return common::Fail(next.error());
  // The exchange may ask for the same request once more; it passes through Prepare again and so is
  // matched by a fresh number.
  if (*next == ClientExchange::Next::Retry) co_return co_await Do(std::move(req), skip_response);
  co_return std::move(*res);
}

// Does part of the main loop's work while a request is pending: the server's own requests are
// answered here, other responses are shown to the program and skipped, and events that must not
// run now are put aside.
common::Task<common::Result<base::Response>> ClientCore::WaitResponse(std::string cseq) {
  // One time-out for the whole wait: messages that arrive do not extend it.
  const auto deadline = clock_->Now() + Conf.ReadTimeout;
  while (true) {
    if (terminate_.IsSet()) co_return common::Fail(liberrors::ErrClientTerminated{});
    if (auto ev = inbox_.TryReceive()) {
      if (auto* res = std::get_if<ClientEvResponse>(&*ev)) {
        if (res->Gen != reader_gen_) continue;
        if (Conf.OnResponse) Conf.OnResponse(res->Res);
        // A response with another number, such as the answer to an earlier keep-alive, does not
        // end the wait.
        if (ClientExchange::IsAnswer(res->Res, cseq)) co_return std::move(res->Res);
        continue;
      }
      if (auto* req = std::get_if<ClientEvRequest>(&*ev)) {
        if (req->Gen != reader_gen_) continue;
        if (auto ok = co_await HandleServerRequest(std::move(req->Req)); !ok) co_return common::Fail(ok.error());
        continue;
      }
      if (auto* re = std::get_if<ClientEvReadError>(&*ev)) {
        if (re->Gen != reader_gen_ || !reader_) continue;
        // The reader is stopped here, so the teardown that follows finds reader_ empty and closes
        // the connection itself.
        co_await StopReader();
        co_return common::Fail(re->Err);
      }
      // Requests of the caller and failures of the write queue wait for the
      // main loop.
      deferred_.push_back(std::move(*ev));
      continue;
    }
    // Looked at only when the inbox is empty, so an answer that is already queued still counts
    // even if the deadline has just passed.
    if (clock_->Now() >= deadline) co_return common::Fail(liberrors::ErrClientRequestTimedOut{});
    // This re-arms the one timer_ that the main loop uses too. RunInner sets its own deadline
    // again at its next Sleep, and a keep-alive or check that falls due meanwhile runs after this
    // request.
    co_await Sleep(deadline);
  }
}

// An error from here ends the client: directly through HandleEvent, or by way of must_close_ when
// a request was waiting.
common::Task<common::Status> ClientCore::HandleServerRequest(base::Request req) {
  if (Conf.OnServerRequest) Conf.OnServerRequest(req);
  auto res = exchange_.AnswerServerRequest(req);
  if (!res) co_return common::Fail(res.error());
  // The program sees the answer before it is written, so this does not show that the server
  // received it.
  if (Conf.OnServerResponse) Conf.OnServerResponse(*res);
  auto sc = conn_;
  if (!sc) co_return common::Fail(liberrors::ErrClientTerminated{});
  co_return co_await sc->WriteResponse(*res);
}

// ---- The connection -----------------------------------------------------------

namespace {

// Takes the address by value because the coroutine may still run after the caller's string is
// gone.
common::Task<common::Result<std::unique_ptr<conn::NetConn>>> DialTCP(asio::any_io_executor ex, std::string address) {
  auto s = co_await conn::DialTCPSocket(std::move(ex), std::move(address));
  if (!s) co_return common::Fail(s.error());
  co_return conn::NewTCPConn(std::move(*s));
}

}  // namespace

ClientDialFunc DefaultClientDial(asio::any_io_executor ex) {
  return [ex](std::string_view network, std::string_view address) {
    (void)network;
    // The copy matters, as the string_view is only good for the duration of this call.
    return DialTCP(ex, std::string(address));
  };
}

// Opens the byte stream to the server, with TLS on top for "rtsps" unless the program's own TLS
// dialer did that. The deadline is an absolute time, so several dials of one opening share it.
common::Task<common::Result<std::unique_ptr<conn::NetConn>>> ClientCore::Dial(std::string address,
                                                                              common::SteadyTime deadline) {
  const bool tls = Conf.Scheme == "rtsps";
  const bool direct_tls = tls && Conf.DialTLSContext;
  const ClientDialFunc& dial = direct_tls ? Conf.DialTLSContext : Conf.DialContext;

  common::Timer timeout(actor_.GetStrand(), *clock_);
  timeout.ResetAt(deadline);
  auto attempt = dial("tcp", address);
  // The index of the result tells who finished first: 0 the dial, 1 the timer, 2 the end of the
  // client. The two others are cancelled, and that is how an unfinished dial is told to stop.
  auto r = co_await (std::move(attempt) || timeout.Wait() || terminate_.Wait());
  if (r.index() == 1) co_return common::Fail(common::Sprintf("dial tcp %s: i/o timeout", address));
  if (r.index() == 2) co_return common::Fail(common::Sprintf("dial tcp %s: operation was canceled", address));
  auto nc = std::move(std::get<0>(r));
  // Returned as it is when the dial failed, when no TLS is wanted, or when DialTLSContext has
  // already set it up.
  if (!nc || !tls || direct_tls) co_return nc;

  // The certificate is checked against the host name alone, so the port has to be split off first.
  std::string host;
  std::string port;
  (void)conn::SplitHostPort(address, host, port);
  auto config = Conf.TLSConfig;
  // These verification settings belong to the default context only; a context given in the
  // settings is used as it stands.
  if (!config) {
    config = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    config->set_default_verify_paths();
    config->set_verify_mode(asio::ssl::verify_peer);
    config->set_verify_callback(asio::ssl::host_name_verification(host));
  }
  co_return conn::NewTLSConn(std::move(*nc), Runtime().Context().get_executor(), std::move(config), false, host);
}

// Completes when the opening must be given up. It has a timer of its own so that timer_ is left
// alone.
common::Task<void> ClientCore::WaitConnOpenEnd(common::SteadyTime deadline) {
  common::Timer timeout(actor_.GetStrand(), *clock_);
  timeout.ResetAt(deadline);
  co_await (timeout.Wait() || terminate_.Wait());
}

// Does nothing when a connection is open, so each request can begin with it. The URL matters only
// to the tunnels and may be null, as for a SETUP without a base URL.
common::Task<common::Status> ClientCore::ConnOpen(const base::URL* u) {
  if (conn_) co_return common::Ok();
  if (Conf.Scheme != "rtsp" && Conf.Scheme != "rtsps") {
    co_return common::Fail(liberrors::ErrClientUnsupportedScheme{Conf.Scheme});
  }
  std::string address = ClientCanonicalAddr(Conf.Scheme, Conf.Host);
  // The whole opening, tunnel set-up included, ends at ReadTimeout or Close.
  const common::SteadyTime deadline = clock_->Now() + Conf.ReadTimeout;
  // Starts out as a failure, which stays in place when Tunnel is none of the kinds handled below.
  common::Result<std::unique_ptr<conn::NetConn>> nc = common::Fail("unknown tunnel");
  if (Conf.Tunnel == TunnelNone) {
    nc = co_await Dial(std::move(address), deadline);
  } else {
    ClientTunnelSetup s;
    s.Addr = address;
    if (u != nullptr) s.URL = *u;
    // Captures address and deadline by value. Each stream the tunnel opens through this is bound
    // by the same deadline, so a second one does not get a full ReadTimeout of its own.
    s.Open = [this, address, deadline]() { return Dial(address, deadline); };
    s.Done = [this, deadline]() { return WaitConnOpenEnd(deadline); };
    if (Conf.Tunnel == TunnelHTTP) {
      nc = co_await NewClientTunnelHTTP(std::move(s));
    } else if (Conf.Tunnel == TunnelWebSocket) {
      nc = co_await NewClientTunnelWebSocket(std::move(s));
    }
  }
  if (!nc) co_return common::Fail(nc.error());
  auto sc = conn::SocketConn::New(std::move(*nc), Runtime().MakeStrand(), Conf.WriteTimeout);
  {
    // Other threads read conn_ through NetConn and Stats, so a change takes the lock. The client's
    // task is the only one that changes it and therefore reads it without locking.
    std::unique_lock lock(props_mutex_);
    conn_ = sc;
  }
  StartReader(std::move(sc));
  co_return common::Ok();
}

// Starts the task that reads the connection. It runs detached on the connection's strand; its Done
// event is what StopReader waits for.
void ClientCore::StartReader(std::shared_ptr<conn::SocketConn> sc) {
  auto r = std::make_shared<Reader>();
  r->Conn = sc;
  // Events carry this number so that leftovers can be told apart: after a reconnection the current
  // value goes from 1 to 2, and a queued response marked 1 is ignored.
  r->Gen = ++reader_gen_;
  reader_ = r;
  asio::co_spawn(sc->GetStrand(), ReaderRun(std::move(r)), asio::detached);
}

// Reads until the connection fails, a frame comes at the wrong time or the socket is closed.
// Responses and requests travel to the client's task as events, while media frames are handed to
// their callbacks right here.
common::Task<void> ClientCore::ReaderRun(std::shared_ptr<Reader> r) {
  // Keeps the core alive for as long as this detached task runs.
  auto self = shared_from_this();
  std::optional<common::Error> err;
  while (!err) {
    auto msg = co_await r->Conn->Read();
    if (!msg) {
      err = msg.error();
      break;
    }
    // Any message counts as a sign of life, responses included, not just media. DoCheckTimeout
    // reads this from another task, hence the atomic.
    tcp_last_inbound_.store(ClientSeconds(clock_->Now()), std::memory_order_relaxed);
    if (auto* res = std::get_if<base::Response>(&*msg)) {
      // The event is built apart: g++ 12 frees a temporary converted into a
      // coroutine's by-value argument too early.
      ClientEvent ev = ClientEvResponse{r->Gen, std::move(*res)};
      (void)co_await inbox_.Send(std::move(ev), &r->Abort);
      continue;
    }
    // As for responses, the reader's Abort flag goes along with the event, so that StopReader can
    // free a reader that is held up in Send.
    if (auto* req = std::get_if<base::Request>(&*msg)) {
      ClientEvent ev = ClientEvRequest{r->Gen, std::move(*req)};
      (void)co_await inbox_.Send(std::move(ev), &r->Abort);
      continue;
    }
    auto* fr = std::get<base::InterleavedFrame*>(*msg);
    // Held while the callback runs, so a callback must not change the callbacks or the frame
    // permission itself. It is released at the end of the round, before the next await.
    std::lock_guard lock(tcp_mutex_);
    // Frames are accepted only between the start and the stop of the media flow; one outside that
    // time ends the reading and with it the client. A frame on a channel without a callback is
    // dropped silently.
    if (!allow_frames_) {
      err = liberrors::ErrClientUnexpectedFrame{};
    } else if (auto it = tcp_callbacks_.find(fr->Channel); it != tcp_callbacks_.end()) {
      const size_t n = fr->Payload.size();
      (void)it->second(fr->Payload, n);
    }
  }
  // When the reader was told to stop, the error is only the effect of the closed connection and is
  // not reported.
  if (!r->Abort) {
    ClientEvent ev = ClientEvReadError{r->Gen, *err};
    (void)co_await inbox_.Send(std::move(ev), &r->Abort);
  }
  r->Done.Set();
}

// Once this returns, the reader runs no more callbacks. A second call finds reader_ empty and does
// nothing.
common::Task<void> ClientCore::StopReader() {
  auto r = std::move(reader_);
  if (!r) co_return;
  // Abort has to be set before the kick, so that a Send woken by it sees the flag. Closing the
  // connection then ends a Read that is under way.
  r->Abort = true;
  inbox_.Kick();
  r->Conn->Close();
  co_await r->Done.Wait();
}

void ClientCore::SetAllowInterleavedFrames(bool v) {
  std::lock_guard lock(tcp_mutex_);
  allow_frames_ = v;
}

// Installing a callback for a channel that has one replaces it. The lock makes the change wait
// until a frame being handled is done.
void ClientCore::SetTCPCallback(int channel, ClientReadFunc f) {
  std::lock_guard lock(tcp_mutex_);
  tcp_callbacks_[channel] = std::move(f);
}

// ---- OPTIONS and DESCRIBE -----------------------------------------------------

common::Task<common::Result<base::Response>> ClientCore::DoOptions(const base::URL& u, bool check_state) {
  // Left out when Do sends OPTIONS ahead of another request, which may be in a state not listed
  // here, such as PAUSE while playing.
  if (check_state) {
    if (auto ok = CheckClientState(State(), {ClientStateInitial, ClientStatePrePlay, ClientStatePreRecord}); !ok) {
      co_return common::Fail(ok.error());
    }
  }
  if (auto ok = co_await ConnOpen(&u); !ok) co_return common::Fail(ok.error());
  base::Request req;
  req.Method = base::Options;
  req.URL = u;
  auto res = co_await Do(std::move(req), false);
  if (!res) co_return common::Fail(res.error());
  if (res->StatusCode == base::StatusOK) {
    // Only a 200 records that OPTIONS is done. The answer also decides whether keep-alives use
    // GET_PARAMETER or OPTIONS.
    exchange_.OptionsSent = true;
    exchange_.UseGetParameter = SupportsGetParameter(*res);
    co_return std::move(*res);
  }
  // Some servers do not know OPTIONS.
  if (res->StatusCode == base::StatusNotFound) co_return std::move(*res);
  co_return common::Fail(liberrors::ErrClientBadStatusCode{res->StatusCode, res->StatusMessage});
}

// Takes the URL by value because each redirect replaces it. A round asks one server; the loop ends
// with a description, an error or too many redirects.
common::Task<common::Result<ClientDescribeAnswer>> ClientCore::DoDescribe(base::URL u) {
  int redirects = 0;
  while (true) {
    if (auto ok = CheckClientState(State(), {ClientStateInitial, ClientStatePrePlay, ClientStatePreRecord}); !ok) {
      co_return common::Fail(ok.error());
    }
    if (auto ok = co_await ConnOpen(&u); !ok) co_return common::Fail(ok.error());

    base::Request req;
    req.Method = base::Describe;
    req.URL = u;
    req.Header["Accept"] = {"application/sdp"};
    if (Conf.RequestBackChannels) req.Header["Require"] = {std::string(ClientBackChannelTag)};
    auto res = co_await Do(std::move(req), false);
    if (!res) co_return common::Fail(res.error());

    if (res->StatusCode == base::StatusOK) {
      auto desc = ReadDescribeAnswer(*res, u);
      if (!desc) co_return common::Fail(desc.error());
      // Both values outlive Reset: the URL, which is the one after redirects, is used to start
      // again over TCP, and the description can supply the session's key to SETUP.
      last_describe_url_ = u;
      last_describe_desc_ = *desc;
      co_return ClientDescribeAnswer{std::move(*desc), std::move(*res)};
    }

    if (IsRedirect(*res)) {
      // The target may be another host, so the connection is closed and the state cleared before
      // the next round connects again.
      co_await Reset();
      // Counted before the comparison: with a limit of 10, the tenth redirect is followed and the
      // eleventh makes the count 11 and fails.
      if (++redirects > ClientMaxRedirects) co_return common::Fail(ErrClientTooManyRedirects);
      auto target = RedirectTarget(Conf.Scheme, u, *res);
      if (!target) co_return common::Fail(target.error());
      // The core's own settings change, so this and each later connection goes to the target. They
      // are copied out before the URL is moved.
      Conf.Scheme = target->Scheme;
      Conf.Host = target->Host;
      u = std::move(*target);
      continue;
    }
    co_return common::Fail(liberrors::ErrClientBadStatusCode{res->StatusCode, res->StatusMessage});
  }
}

// ---- SETUP --------------------------------------------------------------------

namespace {

// One random non-zero SSRC per format, none equal to another or to `used`.
std::map<uint8_t, uint32_t> GenerateLocalSSRCs(std::set<uint32_t> used, const description::Media& m) {
  std::map<uint8_t, uint32_t> out;
  for (const auto& f : m.Formats) {
    if (f == nullptr) continue;
    uint32_t v = 0;
    // Draws again for zero and for a value already taken.
    do {
      v = common::RandomUint32();
    } while (v == 0 || used.count(v) != 0);
    // Goes into the function's own copy of the set, which keeps the formats of one media apart;
    // the caller's set does not grow.
    used.insert(v);
    out[f->PayloadType()] = v;
  }
  return out;
}

// Brings both address families to one form, IPv4 becoming an IPv4-mapped IPv6 address, so that
// ReadIP has a single type.
asio::ip::address_v6 MappedIP(const asio::ip::address& a) {
  if (a.is_v4()) return asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4());
  return a.to_v6();
}

}  // namespace

// There are three outcomes: an error when the name cannot be resolved, an address, or nothing, in
// which case the callers fall back to the address of the RTSP connection.
common::Result<std::optional<asio::ip::address>> ClientCore::SourceIP(const headers::Transport& th) const {
  if (!th.Source2) return std::optional<asio::ip::address>();
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(*th.Source2, ec);
  if (ec) {
    auto resolved = Conf.ResolveIPAddr("ip", *th.Source2);
    if (!resolved) return common::Fail(common::Errorf("unable to solve source host: %w", resolved.error()));
    // Parsed again because the resolver can be the program's own and may return something that is
    // not an address.
    ip = asio::ip::make_address(*resolved, ec);
    if (ec) return common::Fail(common::Sprintf("unable to solve source host: invalid address %s", *resolved));
  }
  // None of these can be the address of one sender, so they count as if no source had been given.
  if (ip.is_unspecified() || ip.is_multicast() || (ip.is_v4() && ip.to_v4() == asio::ip::address_v4::broadcast())) {
    return std::optional<asio::ip::address>();
  }
  return std::optional<asio::ip::address>(ip);
}

common::Result<std::shared_ptr<WrappedSRTPContext>> ClientCore::OutboundSRTP(
    const std::shared_ptr<description::Media>& media, const std::map<uint8_t, uint32_t>& local_ssrcs) {
  auto ctx = std::make_shared<WrappedSRTPContext>();
  // When publishing, the server already knows the key from the announced description, so SETUP has
  // to offer that same key. Otherwise a fresh random one is made.
  if (auto it = announce_keys_.find(media); State() == ClientStatePreRecord && it != announce_keys_.end()) {
    ctx->Key = it->second;
  } else {
    ctx->Key.resize(SRTPKeyLength);
    common::RandomBytes(ctx->Key);
  }
  // An MKI is added only after the server has refused the first key exchange.
  if (client_managed_keys_) {
    ctx->MKI.resize(MKILength);
    common::RandomBytes(ctx->MKI);
  }
  for (const auto& [pt, ssrc] : local_ssrcs) ctx->SSRCs.push_back(ssrc);
  if (auto ok = ctx->Initialize(); !ok) return common::Fail(ok.error());
  return ctx;
}

// Finds the key for packets from the server, the closest source first: our own key if the client
// manages keys, the SETUP answer, the media's description, then the session's description. A
// source that is present but malformed fails the SETUP; the next one is not tried.
common::Result<std::shared_ptr<WrappedSRTPContext>> ClientCore::InboundSRTP(
    const base::Response& res, const description::Media& media, const std::shared_ptr<WrappedSRTPContext>& out,
    headers::TransportProfile profile) {
  // Both directions then share one key and MKI. The SSRCs are not taken over, since those in `out`
  // are the client's own.
  if (client_managed_keys_ && profile == headers::TransportProfileSAVP && out) {
    auto ctx = std::make_shared<WrappedSRTPContext>();
    ctx->Key = out->Key;
    ctx->MKI = out->MKI;
    if (auto ok = ctx->Initialize(); !ok) return common::Fail(ok.error());
    return ctx;
  }
  std::unique_ptr<WrappedSRTPContext> made;
  if (auto it = res.Header.find("KeyMgmt"); it != res.Header.end()) {
    headers::KeyMgmt km;
    if (auto ok = km.Unmarshal(it->second); !ok) return common::Fail(ok.error());
    auto ctx = MikeyToContext(*km.MikeyMessage);
    if (!ctx) return common::Fail(ctx.error());
    made = std::move(*ctx);
  } else if (media.KeyMgmtMikey) {
    auto ctx = MikeyToContext(*media.KeyMgmtMikey);
    if (!ctx) return common::Fail(ctx.error());
    made = std::move(*ctx);
  } else if (media.KeyMgmtSDES) {
    auto ctx = SDESToContext(*media.KeyMgmtSDES);
    if (!ctx) return common::Fail(ctx.error());
    made = std::move(*ctx);
  } else if (last_describe_desc_ && last_describe_desc_->KeyMgmtMikey) {
    auto ctx = MikeyToContext(*last_describe_desc_->KeyMgmtMikey);
    if (!ctx) return common::Fail(ctx.error());
    made = std::move(*ctx);
  } else {
    return common::Fail("server did not provide key-mgmt data in any supported way");
  }
  return std::shared_ptr<WrappedSRTPContext>(std::move(made));
}

// Sets up one media: choose a transport, build the request, send it, check the answer against the
// request, and only then record the media. An early return therefore leaves nothing in medias_.
// Some refusals make it call itself again with other settings, and each such path changes a value
// that keeps it from being taken twice.
common::Task<common::Result<base::Response>> ClientCore::DoSetup(std::optional<base::URL> base_url,
                                                                 std::shared_ptr<description::Media> media,
                                                                 int rtp_port, int rtcp_port) {
  const ClientState state = State();
  if (auto ok = CheckClientState(state, {ClientStateInitial, ClientStatePrePlay, ClientStatePreRecord}); !ok) {
    co_return common::Fail(ok.error());
  }
  if (media == nullptr) co_return common::Fail("media is missing");
  if (auto ok = co_await ConnOpen(base_url ? &*base_url : nullptr); !ok) co_return common::Fail(ok.error());
  // All medias of a session share one base URL, fixed by ANNOUNCE or by the first successful
  // SETUP.
  if (base_url_ && !SameURL(base_url, base_url_)) {
    co_return common::Fail(liberrors::ErrClientCannotSetupMediasDifferentURLs{});
  }

  ClientTransportInput in;
  // Once a media is set up, or a switch to TCP was decided, the later ones must use the same
  // protocol and profile.
  if (setupped_transport_) {
    in.Fixed = setupped_transport_->Protocol;
    in.FixedProfile = setupped_transport_->Profile;
  }
  in.Configured = Conf.Protocol;
  in.Scheme = Conf.Scheme;
  in.Tunnel = Conf.Tunnel != TunnelNone;
  in.State = state;
  const ClientTransportChoice choice = ChooseClientTransport(in, *media);
  if (choice.Switch) Conf.OnTransportSwitch(*choice.Switch);


  // Collects what the other medias occupy, so the new one gets different SSRCs and channels. A
  // media without a UDP listener is an interleaved one.
  std::set<uint32_t> used_ssrcs;
  std::vector<int> used_channels;
  for (const auto& [m, cm] : medias_) {
    for (const auto& [pt, f] : cm->Formats()) used_ssrcs.insert(f->LocalSSRC());
    if (!cm->RTPListener()) used_channels.push_back(cm->TCPChannel());
  }
  std::map<uint8_t, uint32_t> local_ssrcs;
  if (auto it = announce_data_.find(media); state == ClientStatePreRecord && it != announce_data_.end()) {
    local_ssrcs = it->second;  // the SSRCs written in the announced description
  } else {
    local_ssrcs = GenerateLocalSSRCs(std::move(used_ssrcs), *media);
  }

  headers::Transport th;
  th.Profile = choice.Profile;
  th.Delivery = headers::TransportDeliveryUnicast;
  std::unique_ptr<ClientUDPListener> rtp_l;
  std::unique_ptr<ClientUDPListener> rtcp_l;
  int channel = -1;
  if (choice.Protocol == ProtocolUDP) {
    // TLS protects the RTSP connection only; UDP packets run beside it, so with "rtsps" they need
    // the secure profile.
    if (Conf.Scheme == "rtsps" && choice.Profile == headers::TransportProfileAVP) {
      co_return common::Fail("unable to setup secure UDP");
    }
    // Either both ports are given or neither is; given ones must be neighbours, as 5000 and 5001.
    if ((rtp_port == 0) != (rtcp_port == 0)) co_return common::Fail(liberrors::ErrClientUDPPortsZero{});
    if (rtp_port != 0 && rtcp_port != rtp_port + 1) {
      co_return common::Fail(liberrors::ErrClientUDPPortsNotConsecutive{});
    }
    auto pair = CreateClientUDPListenerPair(this, ":" + std::to_string(rtp_port), ":" + std::to_string(rtcp_port));
    if (!pair) co_return common::Fail(pair.error());
    rtp_l = std::move(pair->first);
    rtcp_l = std::move(pair->second);
    th.Protocol = headers::TransportProtocolUDP;
    // Asked from the listeners, because with ports 0 and 0 the real numbers are known only after
    // the sockets are open.
    th.ClientPorts = std::array<int, 2>{rtp_l->Port(), rtcp_l->Port()};
  } else if (choice.Protocol == ProtocolUDPMulticast) {
    if (Conf.Scheme == "rtsps" && choice.Profile == headers::TransportProfileAVP) {
      co_return common::Fail("unable to setup secure UDP");
    }
    // The server chooses group and ports.
    th.Protocol = headers::TransportProtocolUDP;
    th.Delivery = headers::TransportDeliveryMulticast;
  } else {
    // This is only a proposal, for example 2 and 3 when 0 and 1 are taken; the channel in the
    // server's answer replaces it below.
    channel = ClientNextInterleavedChannel(used_channels);
    th.Protocol = headers::TransportProtocolTCP;
    th.InterleavedIDs = std::array<int, 2>{channel, channel + 1};
  }
  if (state == ClientStatePreRecord) th.Mode = headers::TransportModeRecord;

  auto media_url = media->URL(base_url);
  if (!media_url) co_return common::Fail(media_url.error());
  base::Request req;
  req.Method = base::Setup;
  req.URL = *media_url;
  req.Header["Transport"] = th.Marshal();
  if (media->IsBackChannel) {
    if (!Conf.RequestBackChannels) {
      co_return common::Fail("we are setupping a back channel but we did not request back channels");
    }
    req.Header["Require"] = {std::string(ClientBackChannelTag)};
  }
  // Such a media is accepted only for reading over TCP. Leaving here also releases the UDP
  // listeners opened above, which are still owned by local variables.
  if (HasH264PacketizationMode0(*media) &&
      !((state == ClientStateInitial || state == ClientStatePrePlay) && choice.Protocol == ProtocolTCP)) {
    co_return common::Fail(liberrors::ErrClientH264PacketizationMode0{});
  }

  std::shared_ptr<WrappedSRTPContext> srtp_out;
  if (choice.Profile == headers::TransportProfileSAVP) {
    auto out = OutboundSRTP(media, local_ssrcs);
    if (!out) co_return common::Fail(out.error());
    srtp_out = std::move(*out);
    auto mikey = ContextToMikey(*srtp_out);
    if (!mikey) co_return common::Fail(mikey.error());
    headers::KeyMgmt km{media_url->String(), std::move(*mikey)};
    auto value = km.Marshal();
    if (!value) co_return common::Fail(value.error());
    req.Header["KeyMgmt"] = std::move(*value);
  }

  auto res = co_await Do(std::move(req), false);
  if (!res) co_return common::Fail(res.error());

  // The server refuses our key management: once, offer our own key, with an
  // MKI, for both directions.
  if (res->StatusCode == base::StatusKeyManagementFailure && !client_managed_keys_ &&
      boost::algorithm::to_lower_copy(res->StatusMessage) == "key management failure") {
    client_managed_keys_ = true;
    // The nested call opens the same ports again, so the sockets must be gone first. The flag set
    // above rules out a second retry.
    rtp_l.reset();
    rtcp_l.reset();
    co_return co_await DoSetup(std::move(base_url), std::move(media), rtp_port, rtcp_port);
  }

  if (res->StatusCode != base::StatusOK) {
    // The server does not take UDP: once, when the client may choose.
    if (res->StatusCode == base::StatusUnsupportedTransport && !setupped_transport_ && !Conf.Protocol) {
      Conf.OnTransportSwitch(liberrors::ErrClientSwitchToTCPDueToServer{});
      {
        // With the transport fixed to TCP, the nested call asks for TCP and cannot enter this
        // branch again.
        std::unique_lock lock(props_mutex_);
        setupped_transport_ = SessionTransport{ProtocolTCP, choice.Profile};
      }
      rtp_l.reset();
      rtcp_l.reset();
      co_return co_await DoSetup(std::move(base_url), std::move(media), 0, 0);
    }
    co_return common::Fail(liberrors::ErrClientBadStatusCode{res->StatusCode, res->StatusMessage});
  }

  headers::Transport ans;
  {
    // A missing header is parsed as an empty list, so it gives the same kind of error as a
    // malformed one.
    auto it = res->Header.find("Transport");
    auto ok = it == res->Header.end() ? ans.Unmarshal({}) : ans.Unmarshal(it->second);
    if (!ok) co_return common::Fail(liberrors::ErrClientTransportHeaderInvalid{ok.error()});
  }

  if (choice.Protocol != ProtocolTCP && ans.Protocol == headers::TransportProtocolTCP) {
    // The server asks for TCP. Only a reading client that may still choose
    // starts again over TCP, from a new DESCRIBE.
    if (setupped_transport_ || Conf.Protocol || state == ClientStatePreRecord || !last_describe_url_) {
      co_return common::Fail(liberrors::ErrClientServerRequestedTCP{});
    }
    Conf.OnTransportSwitch(liberrors::ErrClientSwitchToTCPDueToServer{});
    rtp_l.reset();
    rtcp_l.reset();
    {
      // The server has just created a session, and the teardown inside Reset sends TEARDOWN only
      // when base_url_ is set, which normally happens at the very end of this function.
      std::unique_lock lock(props_mutex_);
      base_url_ = base_url;
    }
    co_await Reset();
    {
      // Must follow Reset, which clears the transport; without it the new SETUP would be free to
      // choose UDP again.
      std::unique_lock lock(props_mutex_);
      setupped_transport_ = SessionTransport{ProtocolTCP, choice.Profile};
    }
    auto d = co_await DoDescribe(*last_describe_url_);
    if (!d) co_return common::Fail(d.error());
    co_return co_await DoSetup(std::move(base_url), std::move(media), 0, 0);
  }

  if (choice.Protocol == ProtocolUDPMulticast) {
    if (!ans.Delivery || *ans.Delivery != headers::TransportDeliveryMulticast) {
      co_return common::Fail(liberrors::ErrClientTransportHeaderInvalidDelivery{});
    }
    auto source = SourceIP(ans);
    if (!source) co_return common::Fail(source.error());
    const auto peer = conn_->RemoteAddr().address();
    const asio::ip::address ip = source->value_or(peer);
    if (!ans.Destination2) co_return common::Fail(liberrors::ErrClientTransportHeaderNoDestination{});
    boost::system::error_code ec;
    auto group = asio::ip::make_address(*ans.Destination2, ec);
    if (ec) {
      auto resolved = Conf.ResolveIPAddr("ip", *ans.Destination2);
      if (!resolved) co_return common::Fail(common::Errorf("unable to solve destination host: %w", resolved.error()));
      group = asio::ip::make_address(*resolved, ec);
      if (ec) {
        co_return common::Fail(common::Sprintf("unable to solve destination host: invalid address %s", *resolved));
      }
    }
    if (!ans.Ports) co_return common::Fail(liberrors::ErrClientTransportHeaderNoPorts{});
    // The group is joined on the interface that carries the RTSP connection.
    auto intf = InterfaceOfAddress(conn_->LocalAddr().address());
    if (!intf) co_return common::Fail(intf.error());
    auto pair = CreateClientMulticastListenerPair(this, *intf, group, (*ans.Ports)[0], (*ans.Ports)[1]);
    if (!pair) co_return common::Fail(pair.error());
    rtp_l = std::move(pair->first);
    rtcp_l = std::move(pair->second);
    // The expected sender is the given source or else the RTSP peer, and the ports are those of
    // the answer: the first for RTP, the second for RTCP.
    rtp_l->ReadIP = MappedIP(ip);
    rtp_l->ReadPort = (*ans.Ports)[0];
    rtp_l->WriteAddr = multicast::UDPEndpoint(ip, static_cast<uint16_t>((*ans.Ports)[0]));
    rtcp_l->ReadIP = MappedIP(ip);
    rtcp_l->ReadPort = (*ans.Ports)[1];
    rtcp_l->WriteAddr = multicast::UDPEndpoint(ip, static_cast<uint16_t>((*ans.Ports)[1]));
  } else if (choice.Protocol == ProtocolTCP) {
    // The server may pick other channels than those proposed, so the answer is checked against the
    // ones in use.
    auto ch = CheckClientTCPAnswer(ans, used_channels);
    if (!ch) co_return common::Fail(ch.error());
    channel = *ch;
  } else {
    // A missing delivery is accepted and taken as unicast.
    if (ans.Delivery && *ans.Delivery != headers::TransportDeliveryUnicast) {
      co_return common::Fail(liberrors::ErrClientTransportHeaderInvalidDelivery{});
    }
    const bool usable = ClientServerPortsUsable(ans);
    // Without server ports the client has nowhere to send to. A reader that accepts any port can
    // live with that; a publisher cannot.
    if (!usable && !(Conf.AnyPortEnable && state != ClientStatePreRecord)) {
      co_return common::Fail(liberrors::ErrClientServerPortsNotProvided{});
    }
    auto source = SourceIP(ans);
    if (!source) co_return common::Fail(source.error());
    const auto peer = conn_->RemoteAddr().address();
    asio::ip::address ip = source->value_or(peer);
    if (usable) {
      // With AnyPortEnable the read ports stay unset, so only the sender's address is compared.
      if (!Conf.AnyPortEnable) {
        rtp_l->ReadPort = (*ans.ServerPorts)[0];
        rtcp_l->ReadPort = (*ans.ServerPorts)[1];
      }
      asio::ip::address dest = ip;
      // An address taken from the header carries no IPv6 scope, and a link-local one cannot be
      // reached without it; the RTSP connection knows the right scope.
      if (dest.is_v6() && peer.is_v6()) {
        auto v6 = dest.to_v6();
        v6.scope_id(peer.to_v6().scope_id());
        dest = v6;
      }
      rtp_l->WriteAddr = multicast::UDPEndpoint(dest, static_cast<uint16_t>((*ans.ServerPorts)[0]));
      rtcp_l->WriteAddr = multicast::UDPEndpoint(dest, static_cast<uint16_t>((*ans.ServerPorts)[1]));
    }
    // Set even when no ports were given, so that the sender's address is still known.
    rtp_l->ReadIP = MappedIP(ip);
    rtcp_l->ReadIP = MappedIP(ip);
  }

  if (ans.Profile != choice.Profile) co_return common::Fail("returned profile does not match requested profile");
  std::shared_ptr<WrappedSRTPContext> srtp_in;
  // A description that carries keys means protected packets even if the profile is the plain one,
  // but only when reading; a publisher's own keys stand in the same fields.
  if (choice.Profile == headers::TransportProfileSAVP ||
      (state != ClientStatePreRecord && (media->KeyMgmtMikey || media->KeyMgmtSDES))) {
    auto in = InboundSRTP(*res, *media, srtp_out, choice.Profile);
    if (!in) co_return common::Fail(in.error());
    srtp_in = std::move(*in);
  }

  auto cm = std::make_shared<ClientMedia>(this, media, std::move(rtp_l), std::move(rtcp_l), channel,
                                          std::move(local_ssrcs));
  // Both contexts have to be in place before Initialize is called on the media.
  cm->SRTPIn = std::move(srtp_in);
  cm->SRTPOut = std::move(srtp_out);
  cm->Initialize();
  {
    // The three values change under one lock, so Transport and Stats on other threads do not see a
    // half-recorded media.
    std::unique_lock lock(props_mutex_);
    medias_[media] = cm;
    base_url_ = base_url;
    setupped_transport_ = SessionTransport{choice.Protocol, choice.Profile};
  }
  // The first flag adds the Require header to later requests and enlarges the write queue; the
  // second turns on the inactivity check, which makes no sense if nothing is to be received.
  if (media->IsBackChannel) {
    back_channel_setupped_ = true;
  } else {
    std_channel_setupped_ = true;
  }
  // A publisher stays in PreRecord; only the first SETUP of a reader moves the state.
  if (state == ClientStateInitial) state_ = ClientStatePrePlay;
  co_return std::move(*res);
}

// ---- PLAY and PAUSE -----------------------------------------------------------

common::Task<common::Result<base::Response>> ClientCore::DoPlay(std::optional<headers::Range> range) {
  if (auto ok = CheckClientState(State(), {ClientStatePrePlay}); !ok) co_return common::Fail(ok.error());

  // Set before the request goes out, because StartTransportRoutines and CreateWriter read it. The
  // media flow starts early as well: the first packets may overtake the answer to PLAY.
  state_ = ClientStatePlay;
  StartTransportRoutines();
  // Every failure undoes the start; the steps run below, once.
  std::optional<common::Error> failed;
  common::Result<base::Response> res = common::Fail(liberrors::ErrClientTerminated{});
  // The writer exists from here but is started only after a good answer, so packets pushed
  // meanwhile wait in its queue.
  if (auto ok = CreateWriter(); !ok) {
    failed = ok.error();
  } else {
    if (!range) range = headers::Range{headers::RangeNPT{}, std::nullopt};
    base::Request req;
    req.Method = base::Play;
    req.URL = base_url_;
    req.Header["Range"] = range->Marshal();
    if (back_channel_setupped_) req.Header["Require"] = {std::string(ClientBackChannelTag)};

    // Sent before PLAY, so the way back is open when the first packets come. Multicast and TCP
    // need no such step.
    if (setupped_transport_ && setupped_transport_->Protocol == ProtocolUDP) {
      if (auto sent = SendOpeningPackets(); !sent) failed = sent.error();
    }
    if (!failed) {
      res = co_await Do(std::move(req), false);
      if (!res) {
        failed = res.error();
      } else if (res->StatusCode != base::StatusOK) {
        failed = liberrors::ErrClientBadStatusCode{res->StatusCode, res->StatusMessage};
      }
    }
  }
  // Undoes the start in reverse: first the writer, then the media tasks and timers, then the
  // state, so that PLAY can be tried again.
  if (failed) {
    co_await DestroyWriter();
    co_await StopTransportRoutines();
    state_ = ClientStatePrePlay;
    co_return common::Fail(std::move(*failed));
  }
  StartWriter();
  // Kept for TrySwitchingProtocol, which repeats the PLAY over TCP.
  last_range_ = range;
  co_return std::move(*res);
}

common::Task<common::Result<base::Response>> ClientCore::DoPause() {
  const ClientState state = State();
  if (auto ok = CheckClientState(state, {ClientStatePlay, ClientStateRecord}); !ok) co_return common::Fail(ok.error());

  // Sending stops before the request goes out. While no writer exists, pushed packets are dropped
  // without an error.
  co_await DestroyWriter();
  base::Request req;
  req.Method = base::Pause;
  req.URL = base_url_;
  auto res = co_await Do(std::move(req), false);
  common::Status status = common::Ok();
  if (!res) {
    status = common::Fail(res.error());
  } else if (res->StatusCode != base::StatusOK) {
    status = common::Fail(liberrors::ErrClientBadStatusCode{res->StatusCode, res->StatusMessage});
  }
  if (!status) {
    // The session goes on as it was.
    if (CreateWriter()) StartWriter();
    co_return common::Fail(status.error());
  }
  co_await StopTransportRoutines();
  // Returns to the state from which PLAY or RECORD can be sent again.
  state_ = state == ClientStatePlay ? ClientStatePrePlay : ClientStatePreRecord;
  co_return std::move(*res);
}

// ---- ANNOUNCE and RECORD ------------------------------------------------------

common::Task<common::Result<base::Response>> ClientCore::DoAnnounce(base::URL u,
                                                                    std::shared_ptr<description::Session> desc) {
  // Only a client without a session may announce, so no media can have been set up yet.
  if (auto ok = CheckClientState(State(), {ClientStateInitial}); !ok) co_return common::Fail(ok.error());
  if (Conf.Protocol && *Conf.Protocol == ProtocolUDPMulticast) {
    co_return common::Fail("recording with UDP multicast is not supported");
  }
  if (desc == nullptr) co_return common::Fail("description is missing");
  // Whether the stream is encrypted: over "rtsps", unless TCP is configured
  // and no media asks for the secure profile (TLS then protects it).
  bool encrypted = Conf.Scheme == "rtsps";
  if (Conf.Protocol && *Conf.Protocol == ProtocolTCP && Conf.Scheme == "rtsps") {
    // With TCP configured, one media that asks for the secure profile makes the whole stream
    // encrypted; if none does, the medias get the plain profile.
    encrypted = std::any_of(desc->Medias.begin(), desc->Medias.end(),
                            [](const auto& m) { return m->Profile == headers::TransportProfileSAVP; });
  }
  if (auto ok = co_await ConnOpen(&u); !ok) co_return common::Fail(ok.error());

  // One local SSRC per format, distinct within the client.
  std::map<std::shared_ptr<description::Media>, std::map<uint8_t, uint32_t>> data;
  // SSRCs and keys are gathered in local maps and kept only if the server accepts. The description
  // itself is changed at once and stays changed after a refusal.
  std::map<std::shared_ptr<description::Media>, common::Bytes> keys;
  std::set<uint32_t> used;
  for (size_t i = 0; i < desc->Medias.size(); ++i) {
    const auto& m = desc->Medias[i];
    auto ssrcs = GenerateLocalSSRCs(used, *m);
    // GenerateLocalSSRCs works on its own copy of the set, so the new values must be added here to
    // keep the next media apart from this one.
    for (const auto& [pt, v] : ssrcs) used.insert(v);
    m->Control = "trackID=" + std::to_string(i);
    if (encrypted) {
      // The key of the SDP is the one SETUP offers again.
      WrappedSRTPContext ctx;
      ctx.Key.resize(SRTPKeyLength);
      common::RandomBytes(ctx.Key);
      for (const auto& [pt, v] : ssrcs) ctx.SSRCs.push_back(v);
      if (auto ok = ctx.Initialize(); !ok) co_return common::Fail(ok.error());
      auto mikey = ContextToMikey(ctx);
      if (!mikey) co_return common::Fail(mikey.error());
      m->Profile = headers::TransportProfileSAVP;
      m->KeyMgmtMikey = std::move(*mikey);
      keys[m] = ctx.Key;
    } else {
      m->Profile = headers::TransportProfileAVP;
      // Removes a key that the description may carry from elsewhere, which would contradict the
      // plain profile.
      m->KeyMgmtMikey.reset();
    }
    data[m] = std::move(ssrcs);
  }
  // Comes after the loop, since the body contains the controls, profiles and keys set there.
  auto body = desc->Marshal();
  if (!body) co_return common::Fail(body.error());

  base::Request req;
  req.Method = base::Announce;
  req.URL = u;
  req.Header["Content-Type"] = {"application/sdp"};
  req.Body = std::move(*body);
  auto res = co_await Do(std::move(req), false);
  if (!res) co_return common::Fail(res.error());
  if (res->StatusCode != base::StatusOK) {
    co_return common::Fail(liberrors::ErrClientBadStatusCode{res->StatusCode, res->StatusMessage});
  }
  {
    std::unique_lock lock(props_mutex_);
    base_url_ = base::Clone(u);
  }
  // From here SETUP finds the announced SSRCs and keys by media pointer, so it must be given the
  // same media objects.
  state_ = ClientStatePreRecord;
  announce_data_ = std::move(data);
  announce_keys_ = std::move(keys);
  co_return std::move(*res);
}

common::Task<common::Result<base::Response>> ClientCore::DoRecord() {
  if (auto ok = CheckClientState(State(), {ClientStatePreRecord}); !ok) co_return common::Fail(ok.error());
  // The state comes first here too: CreateWriter gives a recording client the full queue by
  // looking at it. The rest follows the pattern of DoPlay, without a range and without opening
  // packets.
  state_ = ClientStateRecord;
  StartTransportRoutines();
  std::optional<common::Error> failed;
  common::Result<base::Response> res = common::Fail(liberrors::ErrClientTerminated{});
  if (auto ok = CreateWriter(); !ok) {
    failed = ok.error();
  } else {
    base::Request req;
    req.Method = base::Record;
    req.URL = base_url_;
    res = co_await Do(std::move(req), false);
    if (!res) {
      failed = res.error();
    } else if (res->StatusCode != base::StatusOK) {
      failed = liberrors::ErrClientBadStatusCode{res->StatusCode, res->StatusMessage};
    }
  }
  // The same undoing as in DoPlay; the session stays announced and set up, so RECORD can be
  // repeated.
  if (failed) {
    co_await DestroyWriter();
    co_await StopTransportRoutines();
    state_ = ClientStatePreRecord;
    co_return common::Fail(std::move(*failed));
  }
  StartWriter();
  co_return std::move(*res);
}

common::Task<common::Status> ClientCore::DoKeepAlive() {
  base::Request req;
  req.Method = exchange_.UseGetParameter ? base::GetParameter : base::Options;
  req.URL = base_url_;
  // Does not wait for the answer, which reaches HandleEvent later. An error returned from here
  // ends the client.
  auto res = co_await Do(std::move(req), true);
  if (!res) co_return common::Fail(res.error());
  co_return common::Ok();
}

common::Task<common::Status> ClientCore::DoCheckTimeout() {
  if (!setupped_transport_) co_return common::Ok();
  ClientCheckInput in;
  in.Transport = setupped_transport_->Protocol;
  // Copied before the flag is cleared below, so this check still counts as the initial one.
  in.Initial = timers_.CheckInitial();
  in.BackChannel = back_channel_setupped_;
  in.ProtocolFixed = Conf.Protocol.has_value();
  // Gathers the time of the last packet for each media on UDP, RTP and RTCP apart; the decision
  // itself is left to DecideClientCheck.
  for (const auto& [m, cm] : medias_) {
    if (cm->RTPListener()) {
      in.UDPLast.push_back({cm->RTPListener()->LastPacketTime.load(std::memory_order_relaxed),
                            cm->RTCPListener()->LastPacketTime.load(std::memory_order_relaxed)});
    }
  }
  in.TCPLast = tcp_last_inbound_.load(std::memory_order_relaxed);
  // The initial check is the one chance to fall back to TCP. With the flag cleared, RunInner arms
  // the next check as an ordinary one.
  if (in.Transport != ProtocolTCP && in.Initial && !in.BackChannel && !in.ProtocolFixed) timers_.ClearCheckInitial();

  switch (DecideClientCheck(in, clock_->Now(), Conf.ReadTimeout)) {
    case ClientCheck::Nothing:
      co_return common::Ok();
    case ClientCheck::SwitchToTCP:
      co_return co_await TrySwitchingProtocol();
    case ClientCheck::UDPTimeout:
      co_return common::Fail(liberrors::ErrClientUDPTimeout{});
    case ClientCheck::TCPTimeout:
      co_return common::Fail(liberrors::ErrClientTCPTimeout{});
  }
  co_return common::Ok();
}

// Starts the whole session again over TCP: disconnect, DESCRIBE, SETUP of each former media, PLAY.
// An error at any step ends the client, since the old session is gone by then.
common::Task<common::Status> ClientCore::TrySwitchingProtocol() {
  Conf.OnTransportSwitch(liberrors::ErrClientSwitchToTCPDueToNoUDP{});
  // These are copies because Reset clears the originals. The copied map also keeps the old medias
  // alive until their receivers have been taken over.
  const auto profile = setupped_transport_->Profile;
  const auto prev_base_url = base_url_;
  const auto prev_medias = medias_;

  co_await Reset();
  {
    // Reset has just cleared the transport, so this has to come after it; the SETUP requests below
    // then have no other choice than TCP.
    std::unique_lock lock(props_mutex_);
    setupped_transport_ = SessionTransport{ProtocolTCP, profile};
  }
  if (!last_describe_url_) co_return common::Fail(liberrors::ErrClientSwitchToTCPDueToNoUDP{});
  auto d = co_await DoDescribe(*last_describe_url_);
  if (!d) co_return common::Fail(d.error());
  for (const auto& [m, old] : prev_medias) {
    // Uses the media objects the program already holds, not those of the new description, so its
    // pointers go on working in calls such as PacketPTS.
    auto r = co_await DoSetup(prev_base_url, m, 0, 0);
    if (!r) co_return common::Fail(r.error());
    // The receivers installed before go on receiving.
    auto cm = FindMedia(m);
    if (!cm) continue;
    cm->OnPacketRTCP = old->OnPacketRTCP;
    // Formats are matched by payload type; one that is no longer there is passed over.
    for (const auto& [pt, f] : old->Formats()) {
      if (ClientFormat* nf = cm->FormatByPayloadType(pt)) nf->OnPacketRTP = f->OnPacketRTP;
    }
  }
  // Repeats the range of the last PLAY as it was given, not the position reached since.
  auto r = co_await DoPlay(last_range_);
  if (!r) co_return common::Fail(r.error());
  co_return common::Ok();
}

// ---- Media flow ---------------------------------------------------------------

void ClientCore::StartTransportRoutines() {
  {
    // Each start of the flow gets a new decoder, so timing from before a pause does not carry
    // over. PacketPTS reads the pointer from other tasks, hence the lock.
    auto dec = std::make_shared<rtptime::GlobalDecoder>();
    dec->Clock = clock_;
    dec->Initialize();
    std::lock_guard lock(decoder_mutex_);
    time_decoder_ = std::move(dec);
  }
  for (const auto& [m, cm] : medias_) cm->Start();

  const auto now = clock_->Now();
  const Protocol protocol = setupped_transport_ ? setupped_transport_->Protocol : ProtocolTCP;
  const bool playing = State() == ClientStatePlay;
  // The one case without keep-alives is recording over TCP.
  if (playing || protocol != ProtocolTCP) timers_.ArmKeepAlive(now, exchange_.KeepAlivePeriod());
  // Arrival of packets is watched only if a normal media is set up; with nothing but back channels
  // none are expected. Over UDP the first check comes early, after InitialUDPReadTimeout, to find
  // out whether packets get through at all.
  if (playing && std_channel_setupped_) {
    if (protocol == ProtocolUDP) {
      timers_.ArmCheck(now, Conf.InitialUDPReadTimeout, true);
    } else {
      timers_.ArmCheck(now, check_timeout_period_, false);
    }
  }
  // Comes after the medias have been started, so that no frame reaches one that is not ready.
  if (protocol == ProtocolTCP) SetAllowInterleavedFrames(true);
}

// Forbids frames and stops the timers before it stops the medias. The decoder goes last, and its
// lock is taken only after the final await, as a mutex must not be held across one.
common::Task<void> ClientCore::StopTransportRoutines() {
  if (reader_) SetAllowInterleavedFrames(false);
  timers_.Stop();
  for (const auto& [m, cm] : medias_) co_await cm->Stop();
  std::lock_guard lock(decoder_mutex_);
  time_decoder_.reset();
}

namespace {

// Writes the frames collected by the queue's jobs in one call, which saves a write per packet.
common::Task<common::Status> FlushFrames(std::vector<std::pair<ClientMedia*, common::Bytes>>* pending,
                                         std::shared_ptr<conn::SocketConn> sc) {
  if (pending->empty()) co_return common::Ok();
  std::vector<common::ByteView> views;
  views.reserve(pending->size());
  // The views point into the pending frames, so the list must stay untouched until the write has
  // completed.
  for (const auto& [cm, b] : *pending) views.emplace_back(b);
  auto ok = co_await sc->Write(views);
  if (ok) {
    for (const auto& [cm, b] : *pending) {
      // The four bytes of the frame header are not part of the packet: a frame of 56 bytes counts
      // as 52. RTP frames carry a null media and are not counted here.
      if (cm != nullptr) cm->CountRTCPSent(b.size() - 4);
    }
  }
  // Cleared after a failure too, so no frame is written twice.
  pending->clear();
  co_return ok;
}

}  // namespace

// Builds the write queue without starting it. Each one has its own generation, by which
// HandleEvent tells whether a reported failure still matters.
common::Status ClientCore::CreateWriter() {
  auto w = std::make_unique<Writer>();
  w->Gen = ++writer_gen_;
  w->Conn = conn_;
  // The configured length is for clients that send media; a plain reader gets a short queue of 8.
  w->Processor.BufferSize =
      (State() == ClientStateRecord || back_channel_setupped_) ? Conf.WriteQueueSize : 8;
  const uint64_t gen = w->Gen;
  w->Processor.OnError = [this, gen](common::Error e) { inbox_.Push(ClientEvWriteError{gen, std::move(e)}); };
  if (setupped_transport_ && setupped_transport_->Protocol == ProtocolTCP) {
    // A plain pointer will do: the Writer lives on the heap, so moving its unique_ptr does not
    // move the list, and DestroyWriter waits for the queue to close before it frees the Writer.
    auto* pending = &w->Pending;
    auto sc = w->Conn;
    // Set for TCP only, where jobs merely collect frames and the flush does the writing.
    w->Processor.OnFlush = [pending, sc] { return FlushFrames(pending, sc); };
  }
  if (auto ok = w->Processor.Initialize(Runtime()); !ok) return ok;
  std::unique_lock lock(writer_mutex_);
  writer_ = std::move(w);
  return common::Ok();
}

void ClientCore::StartWriter() {
  std::shared_lock lock(writer_mutex_);
  if (writer_) writer_->Processor.Start();
}

// Takes the writer out under the lock and closes it after releasing it. Pushers then see no writer
// at once, and no lock is held during the await.
common::Task<void> ClientCore::DestroyWriter() {
  std::unique_ptr<Writer> w;
  {
    std::unique_lock lock(writer_mutex_);
    w = std::move(writer_);
  }
  if (w) co_await w->Processor.AsyncClose();
}

// Without a writer the job is dropped and the call succeeds, which is why writing outside PLAY and
// RECORD is no error. Success means queued only; a failed write is reported later through OnError.
common::Status ClientCore::PushWrite(std::function<common::Status()> job) {
  std::shared_lock lock(writer_mutex_);
  if (!writer_) return common::Ok();
  if (!writer_->Processor.Push(std::move(job))) return common::Fail(liberrors::ErrClientWriteQueueFull{});
  return common::Ok();
}

common::Status ClientCore::PushFrame(ClientMedia* cm, int channel, common::Bytes payload, bool rtcp) {
  std::shared_lock lock(writer_mutex_);
  if (!writer_) return common::Ok();
  common::Bytes frame;
  frame.reserve(payload.size() + 4);
  // The interleaved header: a magic byte, the channel, and the payload length in two bytes, high
  // byte first. A payload of 1472 bytes gives 0x05 and 0xC0. Two bytes can express at most 65535.
  frame.push_back(base::InterleavedFrameMagicByte);
  frame.push_back(static_cast<uint8_t>(channel));
  frame.push_back(static_cast<uint8_t>(payload.size() >> 8));
  frame.push_back(static_cast<uint8_t>(payload.size()));
  frame.insert(frame.end(), payload.begin(), payload.end());
  // The job holds a plain pointer to the writer whose own queue runs it, so the pointer is good
  // whenever the job runs.
  Writer* w = writer_.get();
  auto job = [w, counted = rtcp ? cm : nullptr, f = std::move(frame)]() mutable {
    // Only adds the frame to the list; FlushFrames sends it. The frame is moved out, so a job must
    // run no more than once.
    w->Pending.emplace_back(counted, std::move(f));
    return common::Ok();
  };
  if (!w->Processor.Push(std::move(job))) return common::Fail(liberrors::ErrClientWriteQueueFull{});
  return common::Ok();
}

common::Status ClientCore::SendOpeningPackets() {
  // An empty RTP packet (version 2, every other field zero) and an empty
  // receiver report open NATs and firewalls on the way back from the server.
  common::Bytes rtp_bytes(rtp::HeaderSize, 0);
  // The top two bits hold the version: 0x80 is binary 10000000, version 2 with no padding,
  // extension or sources.
  rtp_bytes[0] = 0x80;
  auto rr = rtcp::Marshal(rtcp::Packet(rtcp::ReceiverReport{}));
  if (!rr) return common::Fail(rr.error());
  for (const auto& [m, cm] : medias_) {
    if (m->IsBackChannel) continue;
    auto* rtp_l = cm->RTPListener();
    // There is no address to send to when the server gave no ports, and then the media is skipped.
    if (rtp_l == nullptr || !rtp_l->WriteAddr) continue;
    // Encryption works in place, so each media gets fresh copies; otherwise the second would
    // encrypt the output of the first.
    common::Bytes rtp_out = rtp_bytes;
    common::Bytes rtcp_out = *rr;
    if (cm->SRTPOut) {
      if (auto ok = cm->SRTPOut->EncryptRTP(rtp_out); !ok) return ok;
      if (auto ok = cm->SRTPOut->EncryptRTCP(rtcp_out); !ok) return ok;
    }
    // Written straight to the socket, because the write queue is not running yet at this point of
    // PLAY.
    if (auto ok = rtp_l->Write(rtp_out); !ok) return ok;
    if (auto ok = cm->RTCPListener()->Write(rtcp_out); !ok) return ok;
  }
  return common::Ok();
}

// ---- Closing ------------------------------------------------------------------

common::Task<void> ClientCore::DoClose() {
  const ClientState state = State();
  // The media flow is stopped first, so that no packets follow the TEARDOWN.
  if (state == ClientStatePlay || state == ClientStateRecord) {
    co_await DestroyWriter();
    co_await StopTransportRoutines();
  }
  // base_url_ is the sign that there may be a session to tear down. This needs the connection, so
  // it comes before the closing.
  if (conn_ && base_url_) {
    base::Request req;
    req.Method = base::Teardown;
    req.URL = base_url_;
    if (back_channel_setupped_) req.Header["Require"] = {std::string(ClientBackChannelTag)};
    (void)co_await Do(std::move(req), true);
  }
  // StopReader closes the connection as part of its work; with no reader left, that has to be done
  // here.
  if (reader_) {
    co_await StopReader();
  } else if (conn_) {
    conn_->Close();
  }
  if (conn_) {
    // The totals are saved before the connection is dropped, so Stats goes on counting over
    // several connections.
    bytes_received_closed_.fetch_add(conn_->BytesReceived(), std::memory_order_relaxed);
    bytes_sent_closed_.fetch_add(conn_->BytesSent(), std::memory_order_relaxed);
    std::unique_lock lock(props_mutex_);
    conn_.reset();
  }
  // The medias are closed after the reader has ended, so no frame callback can reach a media that
  // is closing. They stay in medias_, and Stats can still report them once the client has ended.
  for (const auto& [m, cm] : medias_) co_await cm->Close();
}

// Brings the client back to its state before the first request, for a new connection. The last
// DESCRIBE, the last range, the choice to manage keys and the byte totals are kept on purpose, as
// the restart paths use them.
common::Task<void> ClientCore::Reset() {
  co_await DoClose();
  state_ = ClientStateInitial;
  exchange_.Reset();
  {
    std::unique_lock lock(props_mutex_);
    base_url_.reset();
    setupped_transport_.reset();
    medias_.clear();
  }
  back_channel_setupped_ = false;
  std_channel_setupped_ = false;
  // The next reader must start with no permission for frames and without callbacks into the medias
  // just cleared.
  std::lock_guard lock(tcp_mutex_);
  allow_frames_ = false;
  tcp_callbacks_.clear();
}

// ---- For the public operations -------------------------------------------------

std::shared_ptr<ClientMedia> ClientCore::FindMedia(const std::shared_ptr<description::Media>& m) const {
  // Medias are looked up by the identity of the pointer, so an equal copy of a description is not
  // found. The returned shared pointer stays good after the lock is released.
  std::shared_lock lock(props_mutex_);
  auto it = medias_.find(m);
  return it == medias_.end() ? nullptr : it->second;
}

// Installs the receiver on the medias set up so far; one set up later does not get it. It replaces
// receivers installed before for single formats.
void ClientCore::SetOnPacketRTPAny(const ClientOnPacketRTPAnyFunc& cb) {
  std::shared_lock lock(props_mutex_);
  for (const auto& [m, cm] : medias_) {
    for (const auto& [pt, f] : cm->Formats()) {
      // Each format gets its own copy of the callback together with its media and format, so one
      // receiver can tell the packets apart.
      f->OnPacketRTP = [cb, media = m, forma = f->Format()](const rtp::Packet& pkt) { cb(media, forma, pkt); };
    }
  }
}

void ClientCore::SetOnPacketRTCPAny(const ClientOnPacketRTCPAnyFunc& cb) {
  std::shared_lock lock(props_mutex_);
  for (const auto& [m, cm] : medias_) {
    cm->OnPacketRTCP = [cb, media = m](const rtcp::Packet& pkt) { cb(media, pkt); };
  }
}

void ClientCore::SetOnPacketRTP(const std::shared_ptr<description::Media>& media,
                                const std::shared_ptr<format::Format>& f, ClientOnPacketRTPFunc cb) {
  auto cm = FindMedia(media);
  if (!cm || !f) return;
  // The format is found by its payload type, not by its pointer. Media, format or type not found
  // means the call has no effect.
  if (ClientFormat* cf = cm->FormatByPayloadType(f->PayloadType())) cf->OnPacketRTP = std::move(cb);
}

void ClientCore::SetOnPacketRTCP(const std::shared_ptr<description::Media>& media, ClientOnPacketRTCPFunc cb) {
  if (auto cm = FindMedia(media)) cm->OnPacketRTCP = std::move(cb);
}

common::Status ClientCore::WritePacketRTP(const std::shared_ptr<description::Media>& media, rtp::Packet& pkt,
                                          ntp::Time ntp) {
  // Tested first, so that an ended client reports why it ended; with the writer gone, the packet
  // would otherwise be dropped as if all were well.
  if (Ended()) return common::Fail(CloseError());
  auto cm = FindMedia(media);
  if (!cm) return common::Fail("media has not been set up");
  return cm->WritePacketRTP(pkt, ntp);
}

common::Status ClientCore::WritePacketRTCP(const std::shared_ptr<description::Media>& media, const rtcp::Packet& pkt) {
  if (Ended()) return common::Fail(CloseError());
  auto cm = FindMedia(media);
  if (!cm) return common::Fail("media has not been set up");
  return cm->WritePacketRTCP(pkt);
}

std::optional<int64_t> ClientCore::PacketPTS(const std::shared_ptr<description::Media>& media,
                                             const rtp::Packet& pkt) const {
  auto cm = FindMedia(media);
  if (!cm) return std::nullopt;
  ClientFormat* f = cm->FormatByPayloadType(pkt.PayloadType);
  if (f == nullptr) return std::nullopt;
  std::shared_ptr<rtptime::GlobalDecoder> dec;
  {
    // Only the pointer is copied under the lock. The copy keeps the decoder alive should the flow
    // stop while this packet is being decoded.
    std::lock_guard lock(decoder_mutex_);
    dec = time_decoder_;
  }
  // There is a decoder only between the start and the stop of the media flow.
  if (!dec) return std::nullopt;
  return dec->Decode(*f->Format(), pkt);
}

std::optional<ntp::Time> ClientCore::PacketNTP(const std::shared_ptr<description::Media>& media,
                                               const rtp::Packet& pkt) const {
  auto cm = FindMedia(media);
  if (!cm) return std::nullopt;
  ClientFormat* f = cm->FormatByPayloadType(pkt.PayloadType);
  if (f == nullptr) return std::nullopt;
  // Unlike the presentation time this does not need the shared decoder, since the format itself
  // holds what the sender reports gave.
  return f->PacketNTP(pkt.Timestamp);
}

// The session part is absent until a transport has been fixed, and absent again after a Reset.
ClientTransport ClientCore::Transport() const {
  std::shared_lock lock(props_mutex_);
  return ClientTransport{ConnTransport{Conf.Tunnel}, setupped_transport_};
}

ClientStats ClientCore::Stats() const {
  std::shared_lock lock(props_mutex_);
  SessionStatsMedias medias;
  for (const auto& [m, cm] : medias_) medias[m] = cm->Stats();
  // Totals cover connections already closed plus the present one: 500 bytes before a redirect and
  // 200 since give 700.
  uint64_t in = bytes_received_closed_.load(std::memory_order_relaxed);
  uint64_t out = bytes_sent_closed_.load(std::memory_order_relaxed);
  if (conn_) {
    in += conn_->BytesReceived();
    out += conn_->BytesSent();
  }
  return ClientStats{ConnStatsFrom(in, out), SessionStatsFromMedias(std::move(medias))};
}

std::shared_ptr<conn::SocketConn> ClientCore::NetConn() const {
  std::shared_lock lock(props_mutex_);
  return conn_;
}

}  // namespace rivelka::detail
