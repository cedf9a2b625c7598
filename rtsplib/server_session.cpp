#include "rtsplib/server_session.hpp"

#include <limits>
#include <mutex>

#include "common/random.hpp"
#include "common/runtime.hpp"
#include "rtsplib/headers/session.hpp"
#include "rtsplib/liberrors/liberrors.hpp"
#include "rtsplib/server.hpp"
#include "rtsplib/server_conn.hpp"

namespace rivelka {
namespace {

namespace asio = common::asio;

std::string NewSecretID() {
  // A random version-4 UUID without its dashes.
  std::string text = common::UUID::New().String();
  std::erase(text, '-');
  return text;
}

liberrors::NetAddr NetAddrOf(const conn::TCPEndpoint& ep) {
  return liberrors::NetAddr{ep.address().to_string(), ep.port()};
}

}  // namespace

std::string_view String(ServerSessionState s) {
  switch (s) {
    case ServerSessionStateInitial:
      return "initial";
    case ServerSessionStatePrePlay:
      return "prePlay";
    case ServerSessionStatePlay:
      return "play";
    case ServerSessionStatePreRecord:
      return "preRecord";
    case ServerSessionStateRecord:
      return "record";
  }
  return "unknown";
}

namespace detail {

void PathAndQuery(const base::URL& u, bool announce, std::string& path, std::string& query) {
  path = u.Path;
  query = u.RawQuery;
  if (announce) return;
  if (!query.empty() && query.back() == '/') {
    query.pop_back();
  } else if (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
}

std::optional<common::Error> SessionTimedOut(ServerSessionState state, std::chrono::system_clock::time_point now,
                                             std::chrono::system_clock::time_point last_request,
                                             int64_t udp_last_packet_unix, std::chrono::nanoseconds read_timeout,
                                             std::chrono::nanoseconds idle_timeout) {
  const auto last_packet = std::chrono::system_clock::time_point(std::chrono::seconds(udp_last_packet_unix));
  if (state == ServerSessionStateRecord) {
    if (now - last_packet >= read_timeout) return liberrors::ErrServerSessionTimedOut{};
    return std::nullopt;
  }
  if (now - last_request >= idle_timeout && now - last_packet >= idle_timeout) {
    return liberrors::ErrServerSessionTimedOut{};
  }
  return std::nullopt;
}

uint32_t SessionHeaderTimeout(std::chrono::nanoseconds idle_timeout) {
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(idle_timeout).count() - 5;
  return secs <= 0 ? 1 : static_cast<uint32_t>(secs);
}

}  // namespace detail

ServerSession::ServerSession(Server* s, std::shared_ptr<ServerConn> author)
    : s_(s),
      author_(std::move(author)),
      strand_(s->Runtime->MakeStrand()),
      events_(std::numeric_limits<size_t>::max()) {}

ServerSession::~ServerSession() = default;

common::Status ServerSession::Initialize() {
  secret_id_ = NewSecretID();
  conns_.insert(author_);
  last_request_time_ = s_->TimeNow();
  check_timer_.emplace(strand_);
  s_->Tasks().Add();
  asio::co_spawn(
      strand_, [self = shared_from_this()]() { return self->Run(); }, asio::detached);
  return common::Ok();
}

void ServerSession::Close() { events_.TrySend(CloseEvent{}); }

ServerSessionState ServerSession::State() const {
  std::shared_lock lock(props_mutex_);
  return state_;
}

std::string ServerSession::Path() const {
  std::shared_lock lock(props_mutex_);
  return setupped_path_;
}

std::string ServerSession::Query() const {
  std::shared_lock lock(props_mutex_);
  return setupped_query_;
}

std::vector<std::shared_ptr<ServerConn>> ServerSession::Conns() const {
  std::shared_lock lock(props_mutex_);
  return {conns_.begin(), conns_.end()};
}

std::optional<SessionTransport> ServerSession::Transport() const {
  std::shared_lock lock(props_mutex_);
  return setupped_transport_;
}

common::Task<ServerSession::Answer> ServerSession::HandleRequest(std::shared_ptr<ServerConn> sc, base::Request& req) {
  auto reply = std::make_shared<Reply>();
  if (!events_.TrySend(RequestEvent{std::move(sc), &req, reply})) {
    Answer a;
    a.Response.StatusCode = base::StatusBadRequest;
    a.Error = liberrors::ErrClientTerminated{};
    a.KeepLink = true;
    co_return a;
  }
  co_await reply->Done.Wait();
  co_return std::move(reply->Value);
}

void ServerSession::RemoveConn(std::shared_ptr<ServerConn> sc) { events_.TrySend(RemoveConnEvent{std::move(sc)}); }

void ServerSession::StartWriter() { events_.TrySend(StartWriterEvent{}); }

const detail::ReadFunc* ServerSession::TCPCallback(int /*channel*/) const { return nullptr; }

bool ServerSession::StreamingOverUDP() const {
  if (state_ != ServerSessionStatePlay && state_ != ServerSessionStateRecord) return false;
  return setupped_transport_ && setupped_transport_->Protocol != ProtocolTCP;
}

// ---- The session's task -----------------------------------------------------

common::Task<void> ServerSession::Run() {
  if (s_->Handler.OnSessionOpen) s_->Handler.OnSessionOpen({this, author_.get()});
  asio::co_spawn(
      strand_, [self = shared_from_this()]() { return self->RunChecks(); }, asio::detached);
  common::Error reason = co_await RunInner();
  co_await End(std::move(reason));
}

common::Task<void> ServerSession::RunChecks() {
  while (!ended_) {
    co_await check_timer_->Wait();
    if (ended_) break;
    events_.TrySend(CheckEvent{});
  }
}

common::Task<common::Error> ServerSession::RunInner() {
  while (true) {
    auto ev = co_await events_.Receive();
    if (!ev) co_return liberrors::ErrClientTerminated{};

    if (std::holds_alternative<CloseEvent>(*ev)) co_return liberrors::ErrClientTerminated{};

    if (std::holds_alternative<CheckEvent>(*ev)) {
      auto timed_out =
          detail::SessionTimedOut(state_, s_->TimeNow(), last_request_time_, udp_last_packet_time_.load(),
                                  s_->ReadTimeout, s_->IdleTimeout);
      if (timed_out) co_return *timed_out;
      check_timer_->Reset(s_->CheckStreamPeriod());
      continue;
    }

    if (std::holds_alternative<StartWriterEvent>(*ev)) continue;

    if (auto* rc = std::get_if<RemoveConnEvent>(&*ev)) {
      {
        std::unique_lock lock(props_mutex_);
        conns_.erase(rc->Conn);
      }
      if (!StreamingOverUDP() && conns_.empty()) co_return liberrors::ErrServerSessionNotInUse{};
      continue;
    }

    auto& r = std::get<RequestEvent>(*ev);
    last_request_time_ = s_->TimeNow();
    {
      std::unique_lock lock(props_mutex_);
      conns_.insert(r.Conn);
    }
    Answer a = co_await HandleRequestInner(r.Conn, *r.Request);
    const bool ok = !a.Error;
    if (ok) {
      if (r.Request->Method != base::Announce && r.Request->Method != base::Teardown) {
        headers::Session h{secret_id_, detail::SessionHeaderTimeout(s_->IdleTimeout)};
        a.Response.Header["Session"] = h.Marshal();
      }
      if (r.Request->Method == base::Teardown) {
        std::unique_lock lock(props_mutex_);
        conns_.erase(r.Conn);
      }
    }
    a.Link = r.Request->Method == base::Teardown && ok ? nullptr : shared_from_this();
    const bool torn_down = r.Request->Method == base::Teardown && ok;
    auto author = r.Conn->RemoteAddr();
    r.Answer->Value = std::move(a);
    r.Answer->Done.Set();
    if (torn_down) co_return liberrors::ErrServerSessionTornDown{NetAddrOf(author)};
  }
}

common::Task<ServerSession::Answer> ServerSession::HandleRequestInner(const std::shared_ptr<ServerConn>& sc,
                                                                      base::Request& req) {
  const auto& h = s_->Handler;
  Answer a;
  if (req.Method == base::Options) {
    a.Response.StatusCode = base::StatusOK;
    a.Response.Header["Public"] = base::HeaderValue{PublicMethods(h)};
    co_return a;
  }
  if (req.Method == base::Teardown) {
    a.Response.StatusCode = base::StatusOK;
    co_return a;
  }
  if (req.Method == base::GetParameter || req.Method == base::SetParameter) {
    const auto& cb = req.Method == base::GetParameter ? h.OnGetParameter : h.OnSetParameter;
    if (cb) {
      ServerHandlerOnRequestCtx ctx{this, sc.get(), &req, {}, {}};
      detail::PathAndQuery(*req.URL, false, ctx.Path, ctx.Query);
      auto ans = co_await cb(std::move(ctx));
      a.Response = std::move(ans.Response);
      a.Error = std::move(ans.Error);
      co_return a;
    }
    if (req.Method == base::GetParameter) {
      a.Response.StatusCode = base::StatusOK;
      a.Response.Header["Content-Type"] = base::HeaderValue{"text/parameters"};
      co_return a;
    }
  }
  a.Response.StatusCode = base::StatusNotImplemented;
  co_return a;
}

common::Task<void> ServerSession::End(common::Error reason) {
  ended_ = true;
  events_.Close();
  // Requests that were waiting are answered as the session has ended.
  while (auto ev = co_await events_.Receive()) {
    if (auto* r = std::get_if<RequestEvent>(&*ev)) {
      r->Answer->Value.Response.StatusCode = base::StatusBadRequest;
      r->Answer->Value.Error = liberrors::ErrClientTerminated{};
      r->Answer->Value.KeepLink = true;
      r->Answer->Done.Set();
    }
  }
  check_timer_->Reset(std::chrono::nanoseconds(0));  // lets the check task end

  std::vector<std::shared_ptr<ServerConn>> conns;
  {
    std::shared_lock lock(props_mutex_);
    conns.assign(conns_.begin(), conns_.end());
  }
  for (const auto& sc : conns) {
    sc->Close();
    co_await sc->Done().Wait();
    sc->RemoveSession(shared_from_this());
  }

  s_->SessionClosed(shared_from_this());
  if (s_->Handler.OnSessionClose) {
    ServerHandlerOnSessionCloseCtx ctx{this, reason};
    co_await s_->Handler.OnSessionClose(std::move(ctx));
  }
  s_->Tasks().Done();
}

}  // namespace rivelka
