/*
 * Serves HTTP/3 over a QUIC endpoint. An accept loop wraps each connection in a Conn, whose
 * requests come back through OnRequest to Serve, which builds an httpp::Request, runs the handler
 * chain and finishes the response. Request bodies are pulled from the stream's frames as the
 * handler reads, while response bytes are buffered until there are enough, a flush or the end.
 * Upgrade, called from inside a handler, turns the stream into a WebTransport session, and the
 * writer then leaves it open. A second task swaps the certificate on a timer, and Close winds
 * everything down in a fixed order.
 */
#include "internal/protocols/httpp3/server.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <shared_mutex>
#include <unordered_set>

#include "common/blocking.hpp"
#include "common/random.hpp"
#include "internal/protocols/httpp/chain.hpp"
#include "internal/protocols/httpp3/frame_reader.hpp"
#include "internal/protocols/quic/endpoint.hpp"
#include "internal/tls/tls.hpp"

namespace velm::protocols::httpp3 {

namespace {

using namespace std::chrono_literals;

// Two weeks is the longest validity with which browsers take a certificate by its hash. Rotating
// at day 13 leaves the outgoing certificate one more day before it expires.
constexpr std::chrono::seconds kValidity = std::chrono::hours(24 * 14);
constexpr std::chrono::seconds kRotation = std::chrono::hours(24 * 13);
// Request bodies (DATA frames) are read in pieces of at most this size, and
// response bodies held up to four of them.
constexpr size_t kBodyPiece = 16 * 1024;

common::Result<std::shared_ptr<const tls::Certificate>> MakeCertificate() {
  std::array<uint8_t, 16> serial{};
  common::RandomBytes(serial);  // uniform in 0 to 2^128 - 1
  auto pem = tls::MakeSelfSigned(kValidity, serial);
  if (!pem) return common::Fail(pem.error());
  auto cert = tls::Certificate::FromPEM(pem->Cert, pem->Key);
  if (!cert) return common::Fail(common::Errorf("parse certificate: %w", cert.error()));
  return cert;
}

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char can hold.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The DATA frames of a request stream, as its body.
class H3Body final : public httpp::Body {
 public:
  explicit H3Body(std::shared_ptr<FrameReader> reader) : reader_(std::move(reader)) {}
  // Returns 0 only at the end of the body when `buf` has room. A DATA frame of 40000 bytes read
  // with a 64 KiB buffer comes as 16384, 16384 and then 7232 bytes when the reader fills each
  // piece. The loop passes over empty DATA frames, so a zero length is not taken for the end.
  common::Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override {
    while (left_ == 0) {
      if (done_) co_return 0;
      auto h = co_await reader_->NextHeader();
      if (!h) co_return common::Fail(h.error().Message);
      if (!*h || (*h)->Type == frame::kHeaders) {  // the end, or trailers
        // Remembered so that later reads return 0 at once and do not go on to parse what follows
        // the trailers.
        done_ = true;
        co_return 0;
      }
      if ((*h)->Type == frame::kData) {
        left_ = (*h)->Length;
      } else if (!co_await reader_->Skip((*h)->Length)) {
        co_return common::Fail("request body incomplete");
      }
    }
    const auto want = static_cast<size_t>(std::min(std::min<uint64_t>(left_, buf.size()), kBodyPiece));
    auto piece = co_await reader_->ReadPayload(want);
    if (!piece) co_return common::Fail(piece.error().Message);
    std::copy(piece->begin(), piece->end(), buf.begin());
    // Counts what really came, not what was wanted, so that the next frame header is read exactly
    // where this payload ends.
    left_ -= piece->size();
    co_return piece->size();
  }

 private:
  std::shared_ptr<FrameReader> reader_;
  uint64_t left_ = 0;
  bool done_ = false;
};

}  // namespace

// The response of one request stream.
class H3Writer final : public httpp::ResponseWriter {
 public:
  H3Writer(std::shared_ptr<Conn> conn, IncomingRequest req) : conn_(std::move(conn)), req_(std::move(req)) {}

  httpp::Header& Header() override { return header_; }
  void WriteHeader(int status) override {
    // The first status wins: after WriteHeader(404), a later WriteHeader(500) changes nothing.
    if (status_ == 0) status_ = status;
  }
  common::Task<common::Status> Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    // Small writes gather here. Of three writes of 30000 bytes the third brings the buffer to
    // 90000, past the 65536 mark, and sends it whole; the first two return without touching the
    // stream.
    body_.append(data);
    // A long body leaves as it is written, in DATA frames of this size.
    if (body_.size() >= kBodyPiece * 4) co_return co_await Send(false);
    co_return common::Status();
  }
  common::Task<common::Status> Flush() override { co_return co_await Send(false); }
  common::Result<httpp::Hijacked> Hijack() override { return common::Fail("hijack not supported"); }
  void SetWriteTimeout(std::chrono::nanoseconds) override {}
  void Abort() override {
    // Makes later Send calls fail and Finish do nothing, so nothing more is written to a stream
    // that was reset.
    failed_ = true;
    req_.Stream->Reset(h3error::kInternal);
  }

  // After the handler: what is left, then FIN (unless the stream became a
  // session).
  common::Task<void> Finish() {
    if (session_ || failed_) co_return;
    (void)co_await Send(true);
  }

  // The fields of the response header: names in lower case (RFC 9114
  // 4.2), without those of HTTP/1's connections.
  std::vector<Field> Fields() const {
    std::vector<Field> out;
    for (const auto& [name, values] : header_.All()) {
      const std::string lower = Lower(name);
      if (lower == "connection" || lower == "keep-alive" || lower == "transfer-encoding" || lower == "upgrade")
        continue;
      for (const auto& v : values) out.push_back(Field{lower, v});
    }
    return out;
  }

  // Sends the header once, then whatever is buffered; `end` adds the FIN. The FIN goes with the
  // last thing sent: the header when there is no body, the last DATA when some is left, or a bare
  // close when an earlier flush already emptied the buffer.
  common::Task<common::Status> Send(bool end) {
    if (failed_) co_return common::Fail("response aborted");
    if (!headers_sent_) {
      // Set before the await, so the header cannot go out twice. Fields changed in header_ after
      // this call has built its list are not sent.
      headers_sent_ = true;
      if (status_ == 0) status_ = 200;
      auto st = co_await conn_->WriteHeaders(*req_.Stream, status_, Fields(), end && body_.empty());
      if (!st || (end && body_.empty())) co_return st;
    }
    if (body_.empty()) {
      if (end) co_return req_.Stream->Close();
      co_return common::Status();
    }
    // The bytes move into a buffer of their own because the stream may hold them after body_ is
    // cleared and filled again.
    common::Bytes data(body_.begin(), body_.end());
    body_.clear();
    co_return co_await conn_->WriteData(*req_.Stream, common::SharedBytes(std::move(data)), end);
  }

  std::shared_ptr<Conn> conn_;
  IncomingRequest req_;
  httpp::Header header_;
  int status_ = 0;
  std::string body_;
  bool headers_sent_ = false;
  bool failed_ = false;
  // Set by Upgrade. Once it is there the stream belongs to the session, and Finish must not end
  // it.
  std::shared_ptr<Session> session_;
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  common::Runtime* runtime = nullptr;
  common::Clock* clock = nullptr;
  bool web_transport = false;
  logger::Writer* log = nullptr;
  httpp::Handler chain;
  // Shared with the handler chain, which counts running handlers in it; Close waits on that count.
  std::shared_ptr<httpp::detail::Tracker> tracker = std::make_shared<httpp::detail::Tracker>();
  std::unique_ptr<quic::Endpoint> endpoint;
  common::WaitGroup tasks;  // the accept loop and the rotation task

  mutable std::shared_mutex cert_mu;
  std::shared_ptr<const tls::Certificate> cert;  // guarded by cert_mu

  common::Strand strand;  // of the rotation task
  common::Signal stop;    // ends the rotation task

  std::mutex conns_mu;
  std::unordered_set<std::shared_ptr<Conn>> conns;  // guarded by conns_mu

  explicit Impl(common::Strand s) : strand(std::move(s)) {}

  void Log(logger::Level level, std::string_view text) {
    if (log != nullptr) log->LogText(level, text);
  }

  // Hands out a reference of its own, so a handshake that took the old certificate keeps it alive
  // through a rotation.
  std::shared_ptr<const tls::Certificate> Current() const {
    std::shared_lock lock(cert_mu);
    return cert;
  }

  // Replaces the certificate every 13 days until the stop signal.
  common::Task<void> RotationLoop() {
    using namespace common::asio::experimental::awaitable_operators;
    // The destructor runs on every way out of the coroutine, so Close is not left waiting for a
    // task that has ended.
    struct Done {
      common::WaitGroup* wg;
      ~Done() { wg->Done(); }
    } done{&tasks};
    common::Timer timer(co_await common::asio::this_coro::executor, *clock);
    while (true) {
      timer.Reset(kRotation);
      auto which = co_await (timer.Wait() || stop.Wait());
      // Index 0 is the timer and index 1 the stop signal, in the order of the operands above.
      if (which.index() == 1) co_return;
      // The key is generated before the lock is taken, so handshakes wait only for the pointer
      // swap. On failure the current certificate stays in use.
      if (auto next = MakeCertificate()) {
        {
          std::unique_lock lock(cert_mu);
          cert = *next;
        }
        Log(logger::Level::Info, "WebTransport certificate rotated");
      } else {
        Log(logger::Level::Error,
            common::Sprintf("failed to rotate WebTransport certificate: %v", next.error().Message()));
      }
    }
  }

  common::Task<void> AcceptLoop() {
    struct Done {
      common::WaitGroup* wg;
      ~Done() { wg->Done(); }
    } done{&tasks};
    while (true) {
      auto c = co_await endpoint->Accept();
      if (!c) co_return;  // the endpoint closed
      ConnOptions o;
      o.WebTransport = web_transport;
      // Holds the Impl weakly, since the Impl owns the connections and a strong pointer would
      // close a cycle. The locked pointer then keeps the Impl alive until the request is served.
      o.OnRequest = [weak = weak_from_this()](std::shared_ptr<Conn> conn, IncomingRequest req) -> common::Task<void> {
        if (auto self = weak.lock()) co_await self->Serve(std::move(conn), std::move(req));
      };
      auto h3 = Conn::Start(*c, true, std::move(o), runtime->MakeStrand());
      {
        std::lock_guard lock(conns_mu);
        // Must come before the watcher below is spawned: if the connection ended first, the erase
        // would find nothing and the entry would stay.
        conns.insert(h3);
      }
      common::asio::co_spawn(
          strand,
          [weak = weak_from_this(), h3, q = *c]() -> common::Task<void> {
            // Waits for the QUIC connection to end, then drops it from the set. Until then the
            // captured `h3` keeps the connection alive too.
            co_await q->Wait();
            if (auto self = weak.lock()) {
              std::lock_guard lock(self->conns_mu);
              self->conns.erase(h3);
            }
          },
          common::asio::detached);
    }
  }

  // Runs one request from its fields to the FIN. Pseudo-headers fill the request line, the others
  // become headers; a request without a method or path, or with a path that does not parse, is
  // refused before the handler sees it.
  common::Task<void> Serve(std::shared_ptr<Conn> conn, IncomingRequest in) {
    httpp::Request r;
    std::string path;
    std::string scheme;
    for (auto& f : in.Fields) {
      if (f.Name == ":method") {
        r.Method = f.Value;
      } else if (f.Name == ":path") {
        path = f.Value;
      } else if (f.Name == ":authority") {
        r.Host = f.Value;
      } else if (f.Name == ":scheme") {
        scheme = f.Value;
      } else if (f.Name == ":protocol") {
        // Upgrade compares this with "webtransport" to recognise an extended CONNECT.
        r.Protocol = f.Value;
      } else if (!f.Name.empty() && f.Name.front() == ':') {
        // An unknown pseudo-header makes the request malformed (RFC 9114 4.3).
        in.Stream->StopSending(h3error::kMessage);
        in.Stream->Reset(h3error::kMessage);
        co_return;
      } else {
        r.Header.Add(f.Name, f.Value);
        if (f.Name == "content-length") r.ContentLength = std::atoll(f.Value.c_str());
      }
    }
    if (r.Method.empty() || path.empty()) {
      in.Stream->StopSending(h3error::kMessage);
      in.Stream->Reset(h3error::kMessage);
      co_return;
    }
    // Lets handlers that look for the HTTP/1.1 header find the authority. A Host field sent by the
    // client is kept.
    if (!r.Host.empty() && !r.Header.Has("Host")) r.Header.Set("Host", r.Host);
    r.RequestURI = path;
    auto u = common::ParseRequestURI(path);
    if (!u) {
      in.Stream->StopSending(h3error::kMessage);
      in.Stream->Reset(h3error::kMessage);
      co_return;
    }
    r.URL = std::move(*u);
    r.ProtoMajor = 3;
    r.ProtoMinor = 0;
    r.RemoteAddr = conn->QUIC()->RemoteAddr().String();
    r.TLS = true;
    r.Body = std::make_shared<H3Body>(in.Reader);
    // Lives in this coroutine's frame, so the reference Upgrade gets through the chain is good
    // until Finish returns.
    H3Writer w(conn, in);
    co_await chain(w, r);
    co_await w.Finish();
  }
};

Server::Server() = default;

Server::~Server() { Close(); }

common::Status Server::Initialize() {
  if (Runtime == nullptr) return common::Fail("no runtime");
  auto impl = std::make_shared<Impl>(Runtime->MakeStrand());
  impl->runtime = Runtime;
  impl->clock = Clock != nullptr ? Clock : &common::SteadyClock();
  impl->web_transport = EnableWebTransport;
  impl->log = Parent;
  auto cert = MakeCertificate();
  if (!cert) return common::Fail(cert.error());
  // Must be set before the endpoint listens, as a handshake may ask for it at once.
  impl->cert = *cert;

  quic::EndpointConfig c;
  c.Runtime = Runtime;
  c.Address = Address;
  c.UDPReadBufferSize = UDPReadBufferSize;
  // Asked through Current instead of fixed here, which is how new handshakes see a rotated
  // certificate without a new listen.
  c.GetCertificate = [weak = std::weak_ptr<Impl>(impl)]() -> std::shared_ptr<const tls::Certificate> {
    auto self = weak.lock();
    return self ? self->Current() : nullptr;
  };
  c.ALPN = {"h3"};
  if (EnableWebTransport) c.Transport.MaxStreamsUni = kWebTransportUniStreams;
  auto ep = quic::Endpoint::Listen(c);
  if (!ep) return common::Fail(ep.error());
  impl->endpoint = std::move(*ep);
  // The wrapper chain of the HTTP helper: the same tracker, log, filter,
  // "Server" header and origin check. WebTransport takes any origin; its
  // CONNECT is not a POST, which is all the origin check refuses.
  impl->chain = httpp::detail::Chain(Handler, {}, Parent, std::chrono::nanoseconds(0), impl->tracker);
  // Counted before the spawn, so a Close soon after cannot see zero and go on while the task still
  // uses the Impl.
  impl->tasks.Add();
  common::asio::co_spawn(impl->runtime->MakeStrand(), impl->AcceptLoop(), common::asio::detached);
  impl->tasks.Add();
  common::asio::co_spawn(impl->strand, impl->RotationLoop(), common::asio::detached);
  // Stored last: after any failure above impl_ stays null, and Close, Certificate and LocalAddr
  // treat the server as not running.
  impl_ = std::move(impl);
  return common::Status();
}

void Server::Close() {
  // Taking the pointer out makes a second Close, such as the destructor's after an explicit one,
  // return at once. The local copy keeps the Impl alive while its tasks end.
  auto impl = std::move(impl_);
  if (!impl) return;
  impl->stop.Set();
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(impl->conns_mu);
    // Copied so that the lock is not held during the waits below; the watchers need it to erase
    // their connections.
    conns.assign(impl->conns.begin(), impl->conns.end());
  }
  // GOAWAY and H3_NO_ERROR on each connection, before the endpoint closes
  // what is left.
  for (auto& c : conns) c->Close(h3error::kNoError, "");
  // Every connection was told to close before the first wait, so they wind down side by side.
  for (auto& c : conns) common::RunBlocking(*impl->runtime, c->QUIC()->Wait());
  // Makes the pending Accept fail, which ends the accept loop. The wait on the next line would not
  // return without it.
  impl->endpoint->Close();
  impl->tasks.WaitBlocking();
  {
    std::lock_guard lock(impl->tracker->mu);
    impl->tracker->closed = true;
  }
  impl->tracker->running.WaitBlocking();
}

std::shared_ptr<const tls::Certificate> Server::Certificate() const { return impl_ ? impl_->Current() : nullptr; }

std::string Server::LocalAddr() const { return impl_ ? impl_->endpoint->LocalAddr().String() : ""; }

common::Result<std::shared_ptr<Session>> Server::Upgrade(httpp::ResponseWriter& w, httpp::Request& r) {
  if (!impl_ || !impl_->web_transport) return common::Fail("WebTransport is not enabled");
  if (r.Method != "CONNECT" || r.Protocol != "webtransport") return common::Fail("not a WebTransport request");
  H3Writer* h3 = nullptr;
  // Middleware may have wrapped the writer, so this goes inwards through Unwrap until the HTTP/3
  // writer turns up or the chain ends.
  for (httpp::ResponseWriter* p = &w; p != nullptr && h3 == nullptr; p = p->Unwrap()) {
    h3 = dynamic_cast<H3Writer*>(p);
  }
  if (h3 == nullptr) return common::Fail("not an HTTP/3 response");
  if (h3->headers_sent_ || h3->session_) return common::Fail("response already sent");
  if (r.Header.Get("Sec-Webtransport-Http3-Draft02") == "1") {
    h3->Header().Set("Sec-Webtransport-Http3-Draft", "draft02");
  }
  // The 200 leaves before any stream of the session: the stream's queue
  // takes it at once, ahead of whatever the session writes.
  h3->status_ = 200;
  // Claims the header for the task spawned below, so Send will not write a second one and another
  // Upgrade on this writer fails.
  h3->headers_sent_ = true;
  auto session = h3->conn_->AcceptSession(h3->req_);
  h3->session_ = session;
  // The lambda captures nothing and takes its values as parameters, which are kept in the
  // coroutine's frame after the lambda itself is gone. Fields() is evaluated here, so headers must
  // be set before Upgrade.
  h3->conn_->Spawn([](std::shared_ptr<Conn> conn, std::shared_ptr<quic::Stream> stream,
                      std::vector<Field> fields) -> common::Task<void> {
    (void)co_await conn->WriteHeaders(*stream, 200, std::move(fields), false);
  }(h3->conn_, h3->req_.Stream, h3->Fields()));
  return session;
}

}  // namespace velm::protocols::httpp3
