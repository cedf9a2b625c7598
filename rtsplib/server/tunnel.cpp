// The server's look at a new connection: plain RTSP, one half of an
// RTSP-over-HTTP tunnel, or an RTSP-over-WebSocket tunnel (tunnel_http.hpp,
// tunnel_ws.hpp).
//
// Every accepted connection is wrapped in an `ExaminingConn` before the
// RTSP connection is built over it. Its first read does the examination,
// so that the connection's own read deadline (the idle deadline) covers the
// first bytes and the HTTP header block, and every ending reaches the
// handler's connection callbacks like any other:
// - plain RTSP: the bytes looked at are delivered again, then the socket's;
//   once they are, the examiner hands the socket back (`Unwrap`), so that
//   the connection reads and writes it directly;
// - WebSocket: the handshake is answered, then the stream is the payloads
//   of binary messages (the WebSocket layer is handed back the same way);
// - HTTP: both halves are answered with 200. A GET half waits at most 5 s
//   for the POST half with the same cookie from the same IP address; the
//   POST half then starts a new connection over both sockets, and both
//   halves end with "upgraded to HTTP conn".
// The table of waiting GET halves lives on the server's strand; a GET
// half's socket, once in it, is touched only there.
#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/actor.hpp"
#include "common/runtime.hpp"
#include "rtsplib/server/conn.hpp"
#include "rtsplib/server/server.hpp"
#include "rtsplib/tunnel_conn.hpp"
#include "rtsplib/tunnel_http.hpp"
#include "rtsplib/tunnel_ws.hpp"

namespace rivelka {

namespace asio = common::asio;

namespace {
constexpr std::chrono::seconds kHTTPGetWait{5};
// Both halves of an HTTP tunnel end with it once paired.
inline constexpr common::ErrorKind errHTTPUpgraded{"upgraded to HTTP conn"};
}  // namespace

// A GET half waiting for its POST half.
struct Server::HTTPGetHalf {
  std::unique_ptr<conn::NetConn> nc;  // on the server's strand; taken by the POST half
  conn::TCPEndpoint remote;
  std::shared_ptr<asio::steady_timer> timer;  // on the GET's strand
  asio::any_io_executor executor;             // the GET's strand
};

class Server::ExaminingConn final : public conn::NetConn {
 public:
  ExaminingConn(Server* s, std::unique_ptr<conn::NetConn> inner) : s_(s), inner_(std::move(inner)) {
    remote_ = inner_->RemoteAddr();
    local_ = inner_->LocalAddr();
  }

  std::function<void(Tunnel)> OnTunnel;

  common::Task<common::Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    if (!examined_) {
      examined_ = true;
      if (auto err = co_await Examine(); err) {
        failed_ = *err;
        if (inner_) inner_->Close();
      }
    }
    if (failed_) co_return common::Fail(*failed_);
    if (pos_ < prefix_.size()) {
      const size_t n = std::min(buf.size(), prefix_.size() - pos_);
      std::memcpy(buf.data(), prefix_.data() + pos_, n);
      pos_ += n;
      if (pos_ == prefix_.size()) {
        common::Bytes().swap(prefix_);
        pos_ = 0;
      }
      co_return n;
    }
    auto n = co_await inner_->ReadSome(buf);
    co_return n;
  }
  // Once the stream is known to be RTSP (plain or inside a WebSocket) and
  // the bytes looked at are delivered, the examiner steps aside.
  std::unique_ptr<conn::NetConn> Unwrap() override {
    if (!examined_ || failed_ || closed_ || !inner_ || pos_ < prefix_.size()) return nullptr;
    return std::move(inner_);
  }
  common::Task<common::Status> Write(std::span<const common::ByteView> bufs) override {
    if (!inner_) co_return common::Fail(conn::ErrClosed);
    auto ok = co_await inner_->Write(bufs);
    co_return ok;
  }
  void Close() override {
    closed_ = true;
    if (get_timer_) get_timer_->cancel();
    if (inner_) inner_->Close();
  }
  conn::TCPEndpoint RemoteAddr() const override { return remote_; }
  conn::TCPEndpoint LocalAddr() const override { return local_; }

 private:
  common::Task<common::Status> WriteText(const std::string& text) {
    const common::ByteView v(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    const std::span<const common::ByteView> bufs(&v, 1);
    auto ok = co_await inner_->Write(bufs);
    co_return ok;
  }

  // Empty when the connection goes on as RTSP over inner_.
  common::Task<std::optional<common::Error>> Examine() {
    common::Bytes first;
    std::array<uint8_t, 4096> chunk{};
    while (first.size() < 4) {
      auto n = co_await inner_->ReadSome(chunk);
      if (!n) co_return n.error();
      first.insert(first.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(*n));
    }
    if (!IsHTTPStart(common::ByteView(first.data(), 4))) {
      prefix_ = std::move(first);
      co_return std::nullopt;
    }

    HTTPRequestReader reader;
    auto done = reader.Push(first);
    while (done && !*done) {
      auto n = co_await inner_->ReadSome(chunk);
      if (!n) co_return n.error();
      done = reader.Push(common::ByteView(chunk.data(), *n));
    }
    if (!done) co_return done.error();
    HTTPRequest& req = reader.Request();

    if (IsHTTPTunnel(req)) {
      const std::string answer = HTTPTunnelResponse(req.VersionMinor);
      cookie_ = std::string(req.First("X-Sessioncookie"));
      if (req.Method == "GET") {
        // The GET half is in the table before its answer leaves: a client
        // sends its POST as soon as it has read that answer.
        auto res = co_await WaitForPost(answer);
        co_return res;
      }
      if (auto ok = co_await WriteText(answer); !ok) co_return ok.error();
      auto res = co_await PairWithGet(std::move(req.Rest));
      co_return res;
    }
    if (!IsWebSocketTunnel(req)) {
      const std::string answer = HTTPBadRequestResponse(req.VersionMinor);
      if (auto ok = co_await WriteText(answer); !ok) co_return ok.error();
      co_return common::Error("invalid HTTP request");
    }
    auto hs = WebSocketAccept(req);
    if (auto ok = co_await WriteText(hs.Response); !ok) co_return ok.error();
    if (hs.Error) co_return *hs.Error;
    inner_ = NewWebSocketConn(std::move(inner_), true);
    if (OnTunnel) OnTunnel(TunnelWebSocket);
    co_return std::nullopt;
  }

  common::Task<std::optional<common::Error>> WaitForPost(const std::string& answer) {
    auto half = std::make_shared<HTTPGetHalf>();
    half->executor = co_await asio::this_coro::executor;
    half->timer = std::make_shared<asio::steady_timer>(half->executor);
    half->remote = remote_;
    get_timer_ = half->timer;
    // Entered without its socket (not ready): a POST half that finds it so
    // waits for it.
    auto add = [s = s_, half, cookie = cookie_] {
      if (s->ended_ || s->http_gets_.count(cookie) != 0) return false;
      s->http_gets_[cookie] = half;
      return true;
    };
    auto added = co_await s_->actor_->Call(std::move(add));
    if (!added || !*added) {
      if (auto ok = co_await WriteText(answer); !ok) co_return ok.error();
      co_return common::Error(added ? "HTTP tunnel cookie already in use" : "terminated");
    }
    auto written = co_await WriteText(answer);
    auto ready = [s = s_, half, cookie = cookie_,
                  nc = std::make_shared<std::unique_ptr<conn::NetConn>>(written ? std::move(inner_) : nullptr)] {
      auto it = s->http_gets_.find(cookie);
      if (it == s->http_gets_.end() || it->second != half) return false;
      if (!*nc) {
        s->http_gets_.erase(it);
        return false;
      }
      half->nc = std::move(*nc);
      return true;
    };
    auto made_ready = co_await s_->actor_->Call(std::move(ready));
    if (!written) co_return written.error();
    if (!made_ready || !*made_ready) {
      get_timer_.reset();
      co_return common::Error("terminated");
    }
    if (!closed_) {
      half->timer->expires_after(kHTTPGetWait);
      co_await half->timer->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Paired: the POST half took the socket. Otherwise it leaves the table.
    auto remove = [s = s_, half, cookie = cookie_] {
      auto it = s->http_gets_.find(cookie);
      if (it != s->http_gets_.end() && it->second == half) s->http_gets_.erase(it);
      return half->nc == nullptr;
    };
    auto paired = co_await s_->actor_->Call(std::move(remove));
    get_timer_.reset();
    inner_ = std::move(half->nc);
    if (paired && *paired) co_return common::Error(errHTTPUpgraded);
    if (closed_ || !paired) co_return common::Error("terminated");
    co_return common::Error("did not found a corresponding HTTP POST request");
  }

  common::Task<std::optional<common::Error>> PairWithGet(common::Bytes rest) {
    auto holder = std::make_shared<std::unique_ptr<conn::NetConn>>(std::move(inner_));
    auto rest_holder = std::make_shared<common::Bytes>(std::move(rest));
    enum class Paired { Yes, No, NotReady };
    auto pair = [s = s_, holder, rest_holder, cookie = cookie_, remote = remote_] {
      auto it = s->http_gets_.find(cookie);
      if (s->ended_ || it == s->http_gets_.end() || !detail::SameIPAndZone(it->second->remote, remote)) {
        return Paired::No;
      }
      // Its answer is still on its way.
      if (!it->second->nc) return Paired::NotReady;
      auto get = it->second;
      s->http_gets_.erase(it);
      auto get_nc = std::move(get->nc);
      asio::post(get->executor, [get] { get->timer->cancel(); });
      s->StartConn(NewHTTPTunnelConn(std::move(*holder), std::move(*rest_holder), std::move(get_nc)), TunnelHTTP);
      return Paired::Yes;
    };
    const auto give_up = std::chrono::steady_clock::now() + kHTTPGetWait;
    auto paired = co_await s_->actor_->Call(pair);
    while (paired && *paired == Paired::NotReady && !closed_ && std::chrono::steady_clock::now() < give_up) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      paired = co_await s_->actor_->Call(pair);
    }
    if (paired && *paired == Paired::Yes) co_return common::Error(errHTTPUpgraded);
    inner_ = std::move(*holder);
    if (!paired) co_return paired.error();
    co_return common::Error("did not found a corresponding HTTP GET request");
  }

  Server* s_;
  std::unique_ptr<conn::NetConn> inner_;
  conn::TCPEndpoint remote_;
  conn::TCPEndpoint local_;
  bool examined_ = false;
  bool closed_ = false;
  std::optional<common::Error> failed_;
  common::Bytes prefix_;  // plain RTSP: the bytes looked at, delivered first
  size_t pos_ = 0;
  std::string cookie_;
  std::shared_ptr<asio::steady_timer> get_timer_;
};

void Server::NewConn(std::unique_ptr<conn::NetConn> nc) {
  if (ended_) {
    nc->Close();
    return;
  }
  auto ec = std::make_unique<ExaminingConn>(this, std::move(nc));
  ExaminingConn* examining = ec.get();
  auto sc = StartConn(std::move(ec), TunnelNone, false);
  examining->OnTunnel = [w = std::weak_ptr<ServerConn>(sc)](Tunnel t) {
    if (auto c = w.lock()) c->SetTunnel(t);
  };
  sc->Start();
}

std::shared_ptr<ServerConn> Server::StartConn(std::unique_ptr<conn::NetConn> nc, Tunnel tunnel, bool start) {
  auto strand = Runtime->MakeStrand();
  const auto remote = nc->RemoteAddr();
  auto socket = conn::SocketConn::New(std::move(nc), strand, WriteTimeout);
  auto sc = std::make_shared<ServerConn>(this, std::move(socket), std::move(strand), remote);
  sc->SetTunnel(tunnel);
  conns_.insert(sc);
  if (start) sc->Start();
  return sc;
}

void Server::EndHTTPGetHalves() {
  for (const auto& entry : http_gets_) {
    auto half = entry.second;
    asio::post(half->executor, [half] { half->timer->cancel(); });
  }
}

}  // namespace rivelka
