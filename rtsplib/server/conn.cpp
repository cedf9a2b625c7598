#include "rtsplib/server/conn.hpp"

#include <mutex>
#include <variant>

#include "common/wake_batch.hpp"
#include "rtsplib/liberrors/liberrors.hpp"
#include "rtsplib/server/server.hpp"
#include "rtsplib/server/session.hpp"
#include "rtsplib/server/session_media.hpp"
#include "rtsplib/server/stream.hpp"

namespace rivelka {
namespace {

namespace asio = common::asio;

// Identities of connections, by creation.
std::atomic<uint64_t> g_next_conn_id{1};

}  // namespace

ServerConn::ServerConn(Server* s, std::shared_ptr<conn::SocketConn> socket, common::Strand strand,
                       conn::TCPEndpoint remote)
    : s_(s),
      socket_(std::move(socket)),
      strand_(std::move(strand)),
      remote_(remote),
      id_(g_next_conn_id.fetch_add(1, std::memory_order_relaxed)),
      engine_(s->EngineSettings()) {}

ServerConn::~ServerConn() = default;

conn::TCPEndpoint ServerConn::LocalAddr() const { return socket_ ? socket_->LocalAddr() : conn::TCPEndpoint(); }

void ServerConn::Close() {
  if (closing_.exchange(true)) return;
  if (socket_) socket_->Close();
  // A connection that only handles the requests handed to it has no task
  // that would tell its end.
  if (!started_) done_.Set();
}

std::shared_ptr<ServerSession> ServerConn::Session() const {
  std::shared_lock lock(props_mutex_);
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
  return engine_.VerifyCredentials(req, user, pass);
}

void ServerConn::RemoveSession(std::shared_ptr<ServerSession> ss) {
  std::unique_lock lock(props_mutex_);
  if (session_ == ss) session_.reset();
}

std::optional<std::chrono::nanoseconds> ServerConn::ReadTimeout() const {
  // A peer that connects sends its first request at once; one that stays
  // silent, or sends part of a request, must not hold a connection for the
  // idle time-out, which is there for players that send a request only now
  // and then. The deadline set before the first read covers that request.
  if (socket_ && socket_->BytesReceived() == 0 && Transport().Tunnel == TunnelNone) return s_->ReadTimeout;
  auto ss = Session();
  return engine_.ReadTimeout(ss != nullptr && ss->State() == ServerSessionStateRecord);
}

// ---- The connection's task --------------------------------------------------

void ServerConn::SetTunnel(rivelka::Tunnel t) {
  std::unique_lock lock(props_mutex_);
  tunnel_ = t;
}

void ServerConn::Start() {
  started_ = true;
  s_->Tasks()->Add();
  asio::co_spawn(
      strand_, [self = shared_from_this()]() { return self->Run(); }, asio::detached);
}

common::Task<void> ServerConn::Run() {
  const auto& h = s_->Handler;
  if (h.OnConnOpen) h.OnConnOpen({this});
  co_await Serve();
}

common::Task<void> ServerConn::Serve() {
  auto end = co_await RunInner();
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
      if (n == 0 && !socket_->FrameBegun()) {
        // Another message: the task takes it from here.
        asio::co_spawn(
            strand_, [self = shared_from_this()]() { return self->Serve(); }, asio::detached);
        return;
      }
    }
    if (closing_) return finish(liberrors::ErrClientTerminated{});
    const auto timeout = ReadTimeout();
    socket_->SetReadDeadline(timeout ? std::optional(conn::SocketConn::Clock::now() + *timeout) : std::nullopt);
    if (socket_->Buffered() < 2 || socket_->FrameBegun()) return Park();
  }
}

common::Task<void> ServerConn::Finish(common::Error reason) {
  const auto& h = s_->Handler;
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
  done_.Set();
  auto wg = s_->Tasks();
  wg->Done();
}

common::Task<std::optional<common::Error>> ServerConn::RunInner() {
  while (true) {
    if (closing_) co_return liberrors::ErrClientTerminated{};
    const bool tcp = engine_.ReadsFrames();
    const auto timeout = ReadTimeout();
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
    if (auto end = co_await HandleMessage()) co_return std::move(*end);
  }
}

int ServerConn::HandleBufferedFrames() {
  // The readers' sends run here once the frames are handled, without a
  // hand-over to another thread: a post wakes a sleeping pool thread, which
  // on a loaded or virtual machine may take milliseconds to run, and this
  // thread would go back to waiting for the socket meanwhile. A stream with
  // more readers than a group fans out by groups on their own strands, so
  // what is sent here is at most a group's worth per stream.
  common::WakeBatch batch(common::WakeBatch::Mode::Here);
  int n = 0;
  while (n < kBufferedFrames) {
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
    if (const auto* cb = ss->TCPCallback(fr.Channel)) {
      const size_t n = fr.Payload.size();
      (*cb)(fr.Payload, n);
    }
  }
}

common::Task<std::optional<common::Error>> ServerConn::HandleMessage() {
  auto msg = co_await socket_->Read();
  if (closing_) co_return liberrors::ErrClientTerminated{};
  if (!msg) co_return msg.error();

  if (auto* req = std::get_if<base::Request>(&*msg)) {
    auto out = co_await HandleRequest(*req);
    if (closing_) co_return liberrors::ErrClientTerminated{};
    auto ok = co_await socket_->WriteResponse(out.Response);
    if (out.Error) co_return *out.Error;
    if (!ok) co_return ok.error();
    if (out.SwitchReadTCP) {
      engine_.SwitchRead(*out.SwitchReadTCP);
      if (*out.SwitchReadTCP) {
        if (auto ss = Session()) ss->StartWriter();
      }
    }
    co_return std::nullopt;
  }
  if (std::holds_alternative<base::Response>(*msg)) co_return detail::ServerConnEngine::UnexpectedResponse();

  if (auto end = engine_.CheckFrame()) co_return std::move(*end);
  HandleFrame(*std::get<base::InterleavedFrame*>(*msg));
  co_return std::nullopt;
}

// ---- Request handling -------------------------------------------------------

common::Task<ServerConn::Outcome> ServerConn::HandleRequest(base::Request& req) {
  const auto& h = s_->Handler;
  if (h.OnRequest) h.OnRequest(this, req);
  auto out = engine_.Finish(req, co_await Route(req));
  if (h.OnResponse) h.OnResponse(this, out.Response);
  co_return out;
}

common::Task<detail::ServerReply> ServerConn::Route(base::Request& req) {
  using To = detail::ServerConnEngine::To;
  const auto& h = s_->Handler;
  auto route = engine_.Request(req, detail::OffersOf(h));
  switch (route.Kind) {
    case To::Answer: co_return std::move(route.Reply);
    case To::Describe: {
      ServerHandlerOnDescribeCtx ctx{this, &req, route.Path, route.Query};
      auto ans = co_await h.OnDescribe(std::move(ctx));
      const auto stream = ans.Stream;
      auto d = engine_.Describe(req, route.Query, std::move(ans));
      if (!d.NeedsDescription) co_return std::move(d.Reply);
      co_return detail::ServerConnEngine::WithDescription(std::move(d.Reply),
                                                          stream->DescForDescribe(d.Multicast, d.BackChannels));
    }
    case To::Parameter: {
      ServerHandlerOnRequestCtx ctx{nullptr, this, &req, route.Path, route.Query};
      const auto& cb = req.Method == base::GetParameter ? h.OnGetParameter : h.OnSetParameter;
      auto ans = co_await cb(std::move(ctx));
      co_return detail::ServerReply{std::move(ans.Response), std::move(ans.Error), std::nullopt};
    }
    case To::Session: break;
  }
  co_return co_await HandleInSession(req, std::move(route.SessionID), route.Create);
}

common::Task<detail::ServerReply> ServerConn::HandleInSession(base::Request& req, std::string id, bool create) {
  std::shared_ptr<ServerSession> ss = Session();
  if (ss != nullptr) {
    if (auto refused = detail::ServerConnEngine::CheckLink(id, ss->SecretID())) co_return std::move(*refused);
  } else {
    auto found = co_await s_->FindOrCreateSession(shared_from_this(), std::move(id), create);
    if (!found) co_return detail::ServerConnEngine::SessionRefused(found.error());
    ss = std::move(*found);
  }
  auto ans = co_await ss->HandleRequest(shared_from_this(), req);
  if (!ans.KeepLink) SetSession(std::move(ans.Link));
  co_return detail::ServerReply{std::move(ans.Response), std::move(ans.Error), ans.SwitchReadTCP};
}

}  // namespace rivelka
