#include "rtsplib/client_tunnel_driver.hpp"

#include <array>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/encoding.hpp"
#include "common/format.hpp"
#include "common/random.hpp"
#include "common/sync.hpp"
#include "rtsplib/tunnel_conn.hpp"
#include "rtsplib/tunnel_http.hpp"
#include "rtsplib/tunnel_ws.hpp"

namespace rivelka {

namespace {

namespace asio = common::asio;
using namespace boost::asio::experimental::awaitable_operators;
using NetConnPtr = std::unique_ptr<conn::NetConn>;

// Ends the pending I/O of a setup when the setup must give up: the streams
// it watches are closed (on the setup's strand) once `Done` completes.
struct Watch {
  std::vector<conn::NetConn*> Conns;
  common::Signal Stop;
  common::Signal Ended;
};

common::Task<void> RunWatch(std::shared_ptr<Watch> w, ClientTunnelDoneFunc done) {
  auto gone = done();
  auto r = co_await (std::move(gone) || w->Stop.Wait());
  if (r.index() == 0) {
    for (auto* nc : w->Conns) nc->Close();
  }
  w->Ended.Set();
}

// Runs `setup` under a watch of `s.Done`; the watch has stopped when this
// returns.
template <typename Setup>
common::Task<common::Result<NetConnPtr>> Watched(const ClientTunnelSetup& s, Setup setup) {
  auto w = std::make_shared<Watch>();
  if (s.Done) {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, RunWatch(w, s.Done), asio::detached);
  } else {
    w->Ended.Set();
  }
  auto r = co_await setup(*w);
  w->Conns.clear();
  w->Stop.Set();
  co_await w->Ended.Wait();
  co_return r;
}

common::Task<common::Status> WriteText(conn::NetConn& nc, const std::string& text) {
  const common::ByteView v(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  const std::span<const common::ByteView> bufs(&v, 1);
  co_return co_await nc.Write(bufs);
}

// Reads the status line and header block of an answer; the bytes behind
// the block stay in the answer's Rest.
common::Task<common::Result<HTTPResponse>> ReadAnswer(conn::NetConn& nc) {
  HTTPResponseReader r;
  std::array<uint8_t, 4096> buf{};
  while (true) {
    auto n = co_await nc.ReadSome(buf);
    if (!n) co_return common::Fail(std::move(n.error()));
    auto done = r.Push(common::ByteView(buf.data(), *n));
    if (!done) co_return common::Fail(std::move(done.error()));
    if (*done) co_return std::move(r.Response());
  }
}

// The HTTP tunnel's steps; whatever it opened is closed when it fails.
common::Task<common::Result<NetConnPtr>> SetupHTTP(const ClientTunnelSetup& s, Watch& w) {
  auto get = co_await s.Open();
  if (!get) co_return common::Fail(std::move(get.error()));
  NetConnPtr get_conn = std::move(*get);
  w.Conns.push_back(get_conn.get());
  const auto fail = [&](common::Error e) -> common::Result<NetConnPtr> {
    w.Conns.clear();
    get_conn->Close();
    return common::Fail(std::move(e));
  };

  const std::string target = ClientTunnelRequestTarget(s.URL);
  const std::string cookie = NewClientTunnelID();
  const std::string get_request = HTTPTunnelGETRequest(target, s.Addr, cookie);
  if (auto ok = co_await WriteText(*get_conn, get_request); !ok) {
    co_return fail(std::move(ok.error()));
  }
  auto res = co_await ReadAnswer(*get_conn);
  if (!res) co_return fail(std::move(res.error()));
  if (res->StatusCode != 200) co_return fail(common::Errorf("bad status code: %v", res->StatusCode));

  auto post = co_await s.Open();
  if (!post) co_return fail(std::move(post.error()));
  NetConnPtr post_conn = std::move(*post);
  w.Conns.push_back(post_conn.get());
  const std::string post_request = HTTPTunnelPOSTRequest(target, s.Addr, cookie);
  if (auto ok = co_await WriteText(*post_conn, post_request); !ok) {
    post_conn->Close();
    co_return fail(std::move(ok.error()));
  }
  w.Conns.clear();
  co_return NewClientHTTPTunnelConn(std::move(get_conn), std::move(res->Rest), std::move(post_conn));
}

common::Task<common::Result<NetConnPtr>> SetupWebSocket(const ClientTunnelSetup& s, Watch& w) {
  auto nc = co_await s.Open();
  if (!nc) co_return common::Fail(std::move(nc.error()));
  NetConnPtr c = std::move(*nc);
  w.Conns.push_back(c.get());
  const auto fail = [&](common::Error e) -> common::Result<NetConnPtr> {
    w.Conns.clear();
    c->Close();
    return common::Fail(std::move(e));
  };

  std::array<uint8_t, 16> raw{};
  common::RandomBytes(raw);
  const std::string key = common::Base64Encode(common::ByteView(raw.data(), raw.size()));
  const std::string request = WebSocketClientRequest(s.Addr, key);
  if (auto ok = co_await WriteText(*c, request); !ok) co_return fail(std::move(ok.error()));
  auto res = co_await ReadAnswer(*c);
  if (!res) co_return fail(std::move(res.error()));
  if (auto ok = WebSocketCheckResponse(*res, key); !ok) co_return fail(std::move(ok.error()));
  w.Conns.clear();
  co_return NewWebSocketConn(std::move(c), /*server=*/false, std::move(res->Rest));
}

}  // namespace

std::string ClientTunnelRequestTarget(const std::optional<base::URL>& u) {
  if (!u) return "/";
  // The escaped path: a decoded one could hold spaces or line breaks.
  std::string target = u->EscapedPath();
  if (target.empty()) target = "/";
  if (!u->RawQuery.empty()) target += "?" + u->RawQuery;
  return target;
}

std::string NewClientTunnelID() {
  std::string id;
  for (char c : common::UUID::New().String()) {
    if (c != '-') id.push_back(c);
  }
  return id;
}

common::Task<common::Result<NetConnPtr>> NewClientTunnelHTTP(ClientTunnelSetup s) {
  const auto setup = [&s](Watch& w) { return SetupHTTP(s, w); };
  co_return co_await Watched(s, setup);
}

common::Task<common::Result<NetConnPtr>> NewClientTunnelWebSocket(ClientTunnelSetup s) {
  const auto setup = [&s](Watch& w) { return SetupWebSocket(s, w); };
  co_return co_await Watched(s, setup);
}

}  // namespace rivelka
