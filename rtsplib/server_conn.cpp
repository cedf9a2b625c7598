/*
 * Runs one RTSP connection on its strand: set a read deadline, wait for data, then hand
 * interleaved frames to the linked session or parse a request, answer it and write the answer. Run
 * enters through Serve, whose inner loop goes on until there is a reason to end, which leads to
 * Finish, or until an interleaved connection has nothing buffered, which leads to Park. From then
 * on the Parked callback and new Serve tasks take turns, one reader at a time. Close may come from
 * another task, so closing_ is read again after waits; session_ and tunnel_ are shared under
 * props_mutex_.
 */
#include "rtsplib/server_conn.hpp"

#include <mutex>
#include <variant>

#include "rtsplib/auth/verify.hpp"
#include "rtsplib/default_log.hpp"
#include "rtsplib/description/session.hpp"
#include "rtsplib/liberrors/liberrors.hpp"
#include "rtsplib/server.hpp"
#include "rtsplib/server_session.hpp"
#include "rtsplib/server_session_media.hpp"
#include "rtsplib/server_stream.hpp"

namespace rivelka {
namespace {

namespace asio = common::asio;

constexpr std::string_view kRealm = "ipcam";

// The feature tag of ONVIF back channels (ONVIF Streaming Specification,
// "Require: www.onvif.org/ver20/backchannel").
constexpr std::string_view kBackChannelTag = "www.onvif.org/ver20/backchannel";

// The header stays empty here; HandleRequest stamps it afterwards, so an early refusal goes the
// same way as a full answer.
base::Response WithStatus(base::StatusCode code) {
  base::Response r;
  r.StatusCode = code;
  return r;
}

}  // namespace

ServerConn::ServerConn(Server* s, std::shared_ptr<conn::SocketConn> socket, common::Strand strand,
                       conn::TCPEndpoint remote)
    : s_(s), socket_(std::move(socket)), strand_(std::move(strand)), remote_(remote) {}

ServerConn::~ServerConn() = default;

conn::TCPEndpoint ServerConn::LocalAddr() const { return socket_ ? socket_->LocalAddr() : conn::TCPEndpoint(); }

void ServerConn::Close() {
  // The first call wins; a repeated Close, or one after Finish has set the flag, returns without
  // touching anything. The flag is set before the socket is closed, so a wait that the close
  // interrupts reports ErrClientTerminated and not a socket error.
  if (closing_.exchange(true)) return;
  if (socket_) socket_->Close();
  // A connection that only handles the requests handed to it has no task
  // that would tell its end.
  if (!started_) done_.Set();
}

std::shared_ptr<ServerSession> ServerConn::Session() const {
  std::shared_lock lock(props_mutex_);
  // Returns a copy made under the lock, so the caller's session stays alive even if the link is
  // cleared right after.
  return session_;
}

void ServerConn::SetSession(std::shared_ptr<ServerSession> ss) {
  std::unique_lock lock(props_mutex_);
  session_ = std::move(ss);
}

ConnTransport ServerConn::Transport() const {
  std::shared_lock lock(props_mutex_);
  return ConnTransport{tunnel_};
}

ConnStats ServerConn::Stats() const {
  if (!socket_) return ConnStatsFrom(0, 0);
  return ConnStatsFrom(socket_->BytesReceived(), socket_->BytesSent());
}

bool ServerConn::VerifyCredentials(const base::Request& req, std::string_view user, std::string_view pass) {
  if (user.empty()) return false;
  // The nonce drawn here is the one HandleRequest puts into its challenge, which is why a digest
  // computed on that challenge matches later. If none can be drawn, the credentials count as
  // wrong.
  if (auto ok = auth::EnsureNonce(auth_nonce_); !ok) return false;
  return static_cast<bool>(auth::Verify(req, user, pass, s_->AuthMethods, kRealm, auth_nonce_));
}

void ServerConn::RemoveSession(std::shared_ptr<ServerSession> ss) {
  std::unique_lock lock(props_mutex_);
  // Clears the link only if it still points to the session that is ending; a different session
  // linked in the meantime stays.
  if (session_ == ss) session_.reset();
}

std::optional<std::chrono::nanoseconds> ServerConn::ReadTimeout(bool tcp_read_func) const {
  // A peer that connects sends its first request at once; one that stays
  // silent, or sends part of a request, must not hold a connection for the
  // idle time-out, which is there for players that send a request only now
  // and then. The deadline set before the first read covers that request.
  if (socket_ && socket_->BytesReceived() == 0 && Transport().Tunnel == TunnelNone) return s_->ReadTimeout;
  auto ss = Session();
  const bool recording = ss != nullptr && ss->State() == ServerSessionStateRecord;
  if (tcp_read_func) return recording ? s_->ReadTimeout : s_->IdleTimeout;
  // While recording without interleaved frames, the media does not come over this socket, so
  // silence on it is normal.
  if (recording) return std::nullopt;
  return s_->IdleTimeout;
}

// ---- The connection's task --------------------------------------------------

void ServerConn::SetTunnel(rivelka::Tunnel t) {
  std::unique_lock lock(props_mutex_);
  tunnel_ = t;
}

void ServerConn::Start() {
  // Set before the task exists, so that a Close from now on leaves done_ to Finish.
  started_ = true;
  // Counted before the spawn, so a wait on the group cannot miss a task that is about to start.
  // Finish gives the count back.
  s_->Tasks()->Add();
  // The captured self keeps the connection alive while the coroutine runs; Run itself holds only a
  // plain this.
  asio::co_spawn(
      strand_, [self = shared_from_this()]() { return self->Run(); }, asio::detached);
}

common::Task<void> ServerConn::Run() {
  const auto& h = s_->Handler;
  if (h.OnConnOpen) h.OnConnOpen({this});
  co_await Serve(false);
}

common::Task<void> ServerConn::Serve(bool tcp) {
  auto end = co_await RunInner(tcp);
  // No reason means a parked connection: the coroutine ends here, and the callback given to
  // StartFill holds the connection from then on.
  if (!end) {
    Park();
    co_return;
  }
  co_await Finish(std::move(*end));
}

void ServerConn::Park() {
  socket_->StartFill([self = shared_from_this()](common::Status ok) { self->Parked(std::move(ok)); });
}

void ServerConn::Parked(common::Status ok) {
  // What RunInner would do after its wait, for as long as nothing but
  // interleaved frames comes.
  auto finish = [this](common::Error reason) {
    // Finish awaits a handler and this is a plain callback, so it needs a task of its own. The
    // call only starts the ending, hence each use returns at once.
    asio::co_spawn(
        strand_, [self = shared_from_this(), reason = std::move(reason)]() mutable { return self->Finish(reason); },
        asio::detached);
  };
  if (closing_) return finish(liberrors::ErrClientTerminated{});
  if (!ok) return finish(ok.error());
  while (true) {
    if (socket_->Buffered() >= 2) {
      const int n = HandleBufferedFrames();
      if (n < 0) return finish(liberrors::ErrClientTerminated{});
      // Zero frames alone does not mean a request: a frame that has arrived in part gives zero
      // too, and has to wait for its rest.
      if (n == 0 && !socket_->FrameBegun()) {
        // Another message: the task takes it from here.
        asio::co_spawn(
            strand_, [self = shared_from_this()]() { return self->Serve(true); }, asio::detached);
        // Returns without parking, because the new task now does the reading and there must be
        // only one reader.
        return;
      }
    }
    if (closing_) return finish(liberrors::ErrClientTerminated{});
    const auto timeout = ReadTimeout(true);
    socket_->SetReadDeadline(timeout ? std::optional(conn::SocketConn::Clock::now() + *timeout) : std::nullopt);
    // Goes round again while more is buffered. With 100 whole frames waiting, the first round
    // handles 64 (kBufferedFrames), the second the other 36, and then the connection parks.
    if (socket_->Buffered() < 2 || socket_->FrameBegun()) return Park();
  }
}

common::Task<void> ServerConn::Finish(common::Error reason) {
  const auto& h = s_->Handler;
  // Also set when the peer or a time-out ended the connection, so that a later Close does nothing.
  closing_ = true;
  socket_->Close();

  if (auto ss = Session()) {
    ss->RemoveConn(shared_from_this());
    SetSession(nullptr);
  }
  s_->ConnClosed(shared_from_this());
  if (h.OnConnClose) {
    ServerHandlerOnConnCloseCtx ctx{this, reason};
    co_await h.OnConnClose(std::move(ctx));
  }
  // Set after the close handler has been awaited, so whoever waits on Done knows that the handler
  // has returned.
  done_.Set();
  // The group is fetched first and Done comes last: once the count drops, a waiter may go on, and
  // nothing here uses the server after that.
  auto wg = s_->Tasks();
  wg->Done();
}

common::Task<std::optional<common::Error>> ServerConn::RunInner(bool tcp) {
  while (true) {
    if (closing_) co_return liberrors::ErrClientTerminated{};
    const auto timeout = ReadTimeout(tcp);
    // Set before the parking check, so the deadline also covers the wait that Park begins.
    socket_->SetReadDeadline(timeout ? std::optional(conn::SocketConn::Clock::now() + *timeout) : std::nullopt);
    // A connection that carries interleaved frames spends its life waiting
    // for them; it parks (Park) rather than hold the frames of a task.
    if (tcp && socket_->Buffered() < 2) co_return std::nullopt;
    auto ready = co_await socket_->WaitMessage();
    if (closing_) co_return liberrors::ErrClientTerminated{};
    if (!ready) co_return ready.error();
    if (tcp) {
      const int n = HandleBufferedFrames();
      if (n < 0) co_return liberrors::ErrClientTerminated{};
      if (n > 0) continue;
    }
    // `tcp` goes by reference: an answer that switches the read mode takes effect in the next
    // round, including its deadline.
    if (auto end = co_await HandleMessage(tcp)) co_return std::move(*end);
  }
}

int ServerConn::HandleBufferedFrames() {
  // The readers' sends run here once the frames are handled, without a
  // hand-over to another thread: a post wakes a sleeping pool thread, which
  // on a loaded or virtual machine may take milliseconds to run, and this
  // thread would go back to waiting for the socket meanwhile. A stream with
  // more readers than a group fans out by groups on their own strands, so
  // what is sent here is at most a group's worth per stream.
  detail::WakeBatch batch(detail::WakeBatch::SendHere);
  int n = 0;
  while (n < kBufferedFrames) {
    // Checked before each frame, since the connection may be closed from elsewhere in the middle
    // of a batch.
    if (closing_) return -1;
    auto* fr = socket_->ReadBufferedFrame();
    if (fr == nullptr) break;
    HandleFrame(*fr);
    ++n;
  }
  return closing_ ? -1 : n;
}

void ServerConn::HandleFrame(base::InterleavedFrame& fr) {
  if (auto ss = Session()) {
    // A frame without a linked session, or on a channel without a callback, is dropped and the
    // connection goes on.
    if (const auto* cb = ss->TCPCallback(fr.Channel)) {
      const size_t n = fr.Payload.size();
      (*cb)(fr.Payload, n);
    }
  }
}

common::Task<std::optional<common::Error>> ServerConn::HandleMessage(bool& tcp) {
  auto msg = co_await socket_->Read();
  if (closing_) co_return liberrors::ErrClientTerminated{};
  if (!msg) co_return msg.error();

  if (auto* req = std::get_if<base::Request>(&*msg)) {
    auto out = co_await HandleRequest(*req);
    if (closing_) co_return liberrors::ErrClientTerminated{};
    auto ok = co_await socket_->WriteResponse(out.Response);
    // The response is written before the error ends the connection, so the peer still learns the
    // status. The handling's error takes precedence over a failed write.
    if (out.Error) co_return *out.Error;
    if (!ok) co_return ok.error();
    if (out.SwitchReadTCP) {
      tcp = *out.SwitchReadTCP;
      if (tcp) {
        // The writer starts only after the response has been written; started earlier, it could
        // put media ahead of the answer.
        if (auto ss = Session()) ss->StartWriter();
      }
    }
    co_return std::nullopt;
  }
  if (std::holds_alternative<base::Response>(*msg)) co_return liberrors::ErrServerUnexpectedResponse{};

  auto* fr = std::get<base::InterleavedFrame*>(*msg);
  if (!tcp) co_return liberrors::ErrClientUnexpectedFrame{};
  HandleFrame(*fr);
  co_return std::nullopt;
}

// ---- Request handling -------------------------------------------------------

common::Task<ServerConn::Outcome> ServerConn::HandleRequest(base::Request& req) {
  const auto& h = s_->Handler;
  if (h.OnRequest) h.OnRequest(this, req);

  Inner in = co_await HandleRequestInner(req);
  Outcome out{std::move(in.Response), std::move(in.Error), in.SwitchReadTCP};

  // Only a request without credentials is challenged. Clearing the error keeps the connection open
  // for the retry; wrong credentials, or a failure to draw the nonce, leave the error in place and
  // end it.
  if (out.Error && liberrors::Is<liberrors::ErrServerAuth>(*out.Error) && !CredentialsProvided(req)) {
    if (auto ok = auth::EnsureNonce(auth_nonce_); ok) {
      out.Response.Header["WWW-Authenticate"] = auth::GenerateWWWAuthenticate(s_->AuthMethods, kRealm, auth_nonce_);
      out.Error.reset();
    }
  }
  if (!(out.Error && liberrors::Is<liberrors::ErrServerCSeqMissing>(*out.Error))) {
    out.Response.Header["CSeq"] = req.Header["CSeq"];
  }
  // Stamped after the handler has answered, so a "Server" value of its own is replaced.
  out.Response.Header["Server"] = base::HeaderValue{"rivelka"};
  if (h.OnResponse) h.OnResponse(this, out.Response);
  co_return out;
}

common::Task<ServerConn::Inner> ServerConn::HandleRequestInner(base::Request& req) {
  const auto& h = s_->Handler;
  auto cseq = req.Header.find("CSeq");
  if (cseq == req.Header.end() || cseq->second.size() != 1) {
    co_return Inner{WithStatus(base::StatusBadRequest), liberrors::ErrServerCSeqMissing{}, std::nullopt};
  }
  // OPTIONS may come as "OPTIONS *", without a URL. The code below that dereferences req.URL
  // relies on this check for the other methods.
  if (req.Method != base::Options && !req.URL) {
    co_return Inner{WithStatus(base::StatusBadRequest), liberrors::ErrServerInvalidPath{}, std::nullopt};
  }

  std::string session_id;
  if (auto it = req.Header.find("Session"); it != req.Header.end() && it->second.size() == 1) {
    session_id = it->second[0];
  }
  std::string path;
  std::string query;
  if (req.Method == base::Describe || req.Method == base::GetParameter || req.Method == base::SetParameter) {
    detail::PathAndQuery(*req.URL, false, path, query);
  }

  const bool has_session = !session_id.empty();
  if (req.Method == base::Options) {
    if (has_session) co_return co_await HandleInSession(req, session_id, false);
    Inner in{WithStatus(base::StatusOK), std::nullopt, std::nullopt};
    in.Response.Header["Public"] = base::HeaderValue{PublicMethods(h)};
    co_return in;
  }
  if (req.Method == base::Describe && h.OnDescribe) co_return co_await HandleDescribe(req, path, query);
  if ((req.Method == base::Announce && h.OnAnnounce) || (req.Method == base::Setup && h.OnSetup)) {
    co_return co_await HandleInSession(req, session_id, true);
  }
  // TEARDOWN and the two parameter methods need no callback inside a session. GET_PARAMETER
  // without OnGetParameter thus reaches the session if one is named, and gets 501 if not.
  if (has_session && ((req.Method == base::Play && h.OnPlay) || (req.Method == base::Record && h.OnRecord) ||
                      (req.Method == base::Pause && h.OnPause) || req.Method == base::Teardown ||
                      req.Method == base::GetParameter || req.Method == base::SetParameter)) {
    co_return co_await HandleInSession(req, session_id, false);
  }
  if (!has_session && ((req.Method == base::GetParameter && h.OnGetParameter) ||
                       (req.Method == base::SetParameter && h.OnSetParameter))) {
    ServerHandlerOnRequestCtx ctx{nullptr, this, &req, path, query};
    const auto& cb = req.Method == base::GetParameter ? h.OnGetParameter : h.OnSetParameter;
    auto ans = co_await cb(std::move(ctx));
    co_return Inner{std::move(ans.Response), std::move(ans.Error), std::nullopt};
  }
  co_return Inner{WithStatus(base::StatusNotImplemented), std::nullopt, std::nullopt};
}

common::Task<ServerConn::Inner> ServerConn::HandleDescribe(base::Request& req, std::string path, std::string query) {
  ServerHandlerOnDescribeCtx ctx{this, &req, std::move(path), std::move(query)};
  // Copied before the context is moved into the handler; the multicast check below still needs it.
  const std::string describe_query = ctx.Query;
  auto ans = co_await s_->Handler.OnDescribe(std::move(ctx));
  if (ans.Response.StatusCode != base::StatusOK) {
    co_return Inner{std::move(ans.Response), std::move(ans.Error), std::nullopt};
  }
  if (ans.Stream == nullptr && ans.Response.Body.empty()) {
    detail::Abort("stream should be not nil or response body should be nonempty when StatusCode is StatusOK");
  }
  ans.Response.Header["Content-Base"] = base::HeaderValue{req.URL->String() + "/"};
  ans.Response.Header["Content-Type"] = base::HeaderValue{"application/sdp"};
  if (ans.Stream == nullptr) co_return Inner{std::move(ans.Response), std::move(ans.Error), std::nullopt};

  const bool multicast = CheckMulticastEnabled(s_->MulticastIPRange, describe_query);
  bool back_channels = false;
  if (auto it = req.Header.find("Require"); it != req.Header.end()) {
    for (const auto& v : it->second) back_channels = back_channels || v == kBackChannelTag;
  }
  auto desc = ans.Stream->DescForDescribe(multicast, back_channels);
  if (!desc) co_return Inner{WithStatus(base::StatusInternalServerError), desc.error(), std::nullopt};
  auto sdp = desc->Marshal();
  if (!sdp) co_return Inner{WithStatus(base::StatusInternalServerError), sdp.error(), std::nullopt};
  ans.Response.Body = std::move(*sdp);
  co_return Inner{std::move(ans.Response), std::nullopt, std::nullopt};
}

common::Task<ServerConn::Inner> ServerConn::HandleInSession(base::Request& req, std::string id, bool create) {
  std::shared_ptr<ServerSession> ss = Session();
  if (ss != nullptr) {
    // A linked connection may leave the session ID out; only a different one is refused.
    if (!id.empty() && id != ss->SecretID()) {
      co_return Inner{WithStatus(base::StatusBadRequest), liberrors::ErrServerLinkedToOtherSession{}, std::nullopt};
    }
  } else {
    auto found = co_await s_->FindOrCreateSession(shared_from_this(), std::move(id), create);
    if (!found) {
      const bool not_found = liberrors::Is<liberrors::ErrServerSessionNotFound>(found.error());
      co_return Inner{WithStatus(not_found ? base::StatusSessionNotFound : base::StatusBadRequest), found.error(), std::nullopt};
    }
    ss = std::move(*found);
  }
  auto ans = co_await ss->HandleRequest(shared_from_this(), req);
  // Unless the session asks to keep the link, its answer replaces it, and a null Link unlinks the
  // connection.
  if (!ans.KeepLink) SetSession(std::move(ans.Link));
  co_return Inner{std::move(ans.Response), std::move(ans.Error), ans.SwitchReadTCP};
}

}  // namespace rivelka
