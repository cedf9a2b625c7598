// HTTP/1.x on one connection: requests parsed by Beast, responses written
// by the session itself (identity or chunked).
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <ctime>

#include "common/format.hpp"
#include "internal/protocols/httpp/server_internal.hpp"
#include "internal/protocols/httpp/session_common.hpp"

namespace velm::protocols::httpp::detail {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

// Body bytes held before the header is sent and the rest goes chunked.
constexpr size_t kHoldBytes = 4096;
// What is read of a body that the handler left unread before the next
// request; more closes the connection.
constexpr size_t kMaxDrain = 256 * 1024;

// The time limits of one connection's reads and writes: one timer for the
// connection instead of one raced against every read and write (a race
// costs two coroutines, a cancellation and a timer of its own, three times
// a request). An operation sets the deadline it must meet and the timer,
// once due, closes the connection only if an operation is still waiting
// past its deadline; a deadline that moved on arms it again, so the timer
// is re-armed about once per time-out, not per operation. Shared with the
// timer's pending wait, which may outlive the session; touched on the
// session's strand only.
struct Watchdog {
  explicit Watchdog(netconn::Conn& c, const asio::any_io_executor& ex) : timer(ex), conn(&c) {}
  asio::steady_timer timer;
  netconn::Conn* conn = nullptr;  // null once the session let go of it
  Clock::time_point deadline = Clock::time_point::max();
  uint64_t generation = 0;  // of the pending wait
  bool armed = false;       // a wait of the timer is pending
  bool busy = false;        // an operation under a deadline is pending
  bool expired = false;     // the timer closed the connection

  static void Arm(const std::shared_ptr<Watchdog>& w) {
    const uint64_t generation = ++w->generation;
    w->armed = true;
    w->timer.expires_at(w->deadline);  // a wait pending for an earlier time ends without effect
    w->timer.async_wait([w, generation](error_code) {
      if (generation != w->generation) return;  // armed again meanwhile
      w->armed = false;
      if (w->conn == nullptr || !w->busy || w->deadline == Clock::time_point::max())
        return;  // the next operation arms it
      if (common::SteadyClock().Now() < w->deadline) {
        Arm(w);
        return;
      }
      w->expired = true;
      w->conn->Close();  // the pending operation ends with operation_aborted
    });
  }

  // An operation begins that must end by `d` (max: no limit).
  void Begin(const std::shared_ptr<Watchdog>& self, Clock::time_point d) {
    deadline = d;
    busy = true;
    if (d == Clock::time_point::max()) return;
    // A pending wait due before `d` arms again for it when it wakes.
    if (!armed || timer.expiry() > d) Arm(self);
  }
  void End() { busy = false; }
  // The session is over or gave the connection away: a pending wait ends
  // without effect.
  void Stop() {
    conn = nullptr;
    busy = false;
    if (armed) {
      ++generation;
      armed = false;
      timer.cancel();
    }
  }
};

// Runs one read or write of the connection under the watchdog: a tuple of
// (error_code, ...) whose error is timed_out when the deadline passed.
template <typename Op>
auto Guarded(const std::shared_ptr<Watchdog>& w, Op op, Clock::time_point deadline)
    -> common::Task<typename Op::value_type> {
  w->Begin(w, deadline);
  auto result = co_await std::move(op);
  w->End();
  if (w->expired && std::get<0>(result)) std::get<0>(result) = asio::error::timed_out;
  co_return result;
}

// Writes a whole buffer sequence under the write time-out (none when it is
// zero or less). A write that ran out of time leaves the connection closed.
common::Task<error_code> WriteAll(const std::shared_ptr<Watchdog>& w, std::vector<asio::const_buffer> buffers,
                                  std::chrono::nanoseconds timeout) {
  // An answer the socket takes whole at once (most do) is written without
  // an asynchronous write, whose completion another thread would be woken
  // to run; what it does not take is written so.
  std::vector<common::ByteView> views;
  views.reserve(buffers.size());
  size_t total = 0;
  for (const auto& b : buffers) {
    views.emplace_back(static_cast<const uint8_t*>(b.data()), b.size());
    total += b.size();
  }
  size_t written = w->conn->TryWrite(views);
  if (written == total) co_return error_code{};
  auto rest = buffers.begin();
  while (written >= rest->size()) {
    written -= rest->size();
    ++rest;
  }
  std::vector<asio::const_buffer> left(rest, buffers.end());
  left.front() += written;
  auto [ec, n] = co_await Guarded(w, asio::async_write(*w->conn, left, kTuple), DeadlineAfter(timeout));
  co_return ec;
}

struct Exchange;

// The body of the current request, read through the parser.
class Http1Body final : public Body {
 public:
  explicit Http1Body(Exchange& x) : x_(&x) {}
  common::Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override;
  void SetReadTimeout(std::chrono::nanoseconds timeout) override;
  void Detach() { x_ = nullptr; }

 private:
  Exchange* x_;  // null once the request is over
};

// One request and its response.
struct Exchange {
  std::unique_ptr<netconn::Conn>* owner = nullptr;  // the session's: emptied by a hijack
  ConnEntry* entry = nullptr;
  netconn::Conn* conn = nullptr;
  beast::flat_buffer* buffer = nullptr;
  http::request_parser<http::buffer_body>* parser = nullptr;
  Clock::time_point read_deadline;
  // Set by SetReadTimeout: each read's own limit replaces read_deadline.
  std::optional<std::chrono::nanoseconds> read_step;
  std::shared_ptr<Watchdog> watch;  // the connection's
  bool expect_continue = false;
  bool head = false;
  int proto_minor = 1;

  // Response state.
  httpp::Header header;
  int status = 0;
  bool header_sent = false;
  bool chunked = false;
  bool failed = false;
  bool hijacked = false;
  bool close_after = false;
  std::string held;
  size_t head_bytes = 0;
  std::chrono::nanoseconds write_timeout{0};
  std::shared_ptr<Http1Body> body;
};

// Waits until the client of the request is gone. Once the request's body
// has been read whole, the connection carries nothing until the response
// (browsers do not pipeline), so a read tells when the client closes it;
// a request whose body is still unread, or bytes of a next request, leave
// only the server's own close to wait for.
common::Task<void> WaitGone(Exchange& x) {
  if (x.parser->is_done() && x.buffer->size() == 0 && !x.failed && !x.hijacked) {
    auto [ec, n] = co_await x.conn->async_read_some(x.buffer->prepare(4096), kTuple);
    if (ec || n == 0) co_return;  // closed, failed, or this wait was cancelled
    x.buffer->commit(n);
  }
  co_await x.entry->closed->Wait();
}

common::Task<common::Result<size_t>> Http1Body::Read(std::span<uint8_t> buf) {
  if (x_ == nullptr) co_return common::Fail("http: invalid Read on closed Body");
  Exchange& x = *x_;
  if (x.parser->is_done() || buf.empty()) co_return size_t(0);
  if (x.expect_continue && !x.header_sent) {
    // The client waits for this before it sends the body (RFC 9110 section 10.1.1).
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    x.expect_continue = false;
    std::vector<asio::const_buffer> out(1, asio::buffer(kContinue));
    if (auto ec = co_await WriteAll(x.watch, std::move(out), x.write_timeout); ec) {
      x.failed = true;
      co_return common::Fail(common::Sprintf("write: %s", ec.message()));
    }
  }
  // Beast reads the socket only into the room the buffer has, which the
  // connection gives 16 KiB: a caller that takes big pieces (an
  // upload) gets room for what it asks, up to Beast's largest read, so that
  // a long body costs a read and a wake-up per 64 KiB instead of per few.
  constexpr size_t kBodyRead = 64 * 1024;
  if (const size_t want = std::min(buf.size(), kBodyRead); x.buffer->capacity() - x.buffer->size() < want) {
    x.buffer->reserve(x.buffer->size() + want);
  }
  Watchdog& watch = *x.watch;
  watch.Begin(x.watch, x.read_step ? DeadlineAfter(*x.read_step) : x.read_deadline);
  // A read may consume framing alone (a chunk's size line): 0 means the
  // end of the body only once the parser is done.
  while (true) {
    auto& b = x.parser->get().body();
    b.data = buf.data();
    b.size = buf.size();
    auto [ec, n] = co_await http::async_read_some(*x.conn, *x.buffer, *x.parser, kTuple);
    const size_t got = buf.size() - b.size;
    b.data = nullptr;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      watch.End();
      x.failed = true;
      if (watch.expired) co_return common::Fail("i/o timeout");
      co_return common::Fail(common::Sprintf("read: %s", ec.message()));
    }
    if (got != 0 || x.parser->is_done()) {
      watch.End();
      co_return got;
    }
  }
}

void Http1Body::SetReadTimeout(std::chrono::nanoseconds timeout) {
  if (x_ != nullptr) x_->read_step = timeout;
}

class Http1Writer final : public ResponseWriter {
 public:
  explicit Http1Writer(Exchange& x) : x_(x) {}

  httpp::Header& Header() override { return x_.header; }
  void WriteHeader(int status) override {
    if (x_.status == 0) x_.status = status;
  }
  common::Task<common::Status> Write(std::string_view data) override {
    if (x_.status == 0) x_.status = 200;
    if (x_.failed || x_.hijacked) co_return common::Fail("http: connection has been closed");
    if (!BodyAllowed(x_.status)) co_return common::Ok();
    if (x_.head) {
      x_.head_bytes += data.size();  // counted for "Content-Length", never sent
      co_return common::Ok();
    }
    x_.held.append(data);
    if (x_.held.size() > kHoldBytes) co_return co_await Flush();
    co_return common::Ok();
  }
  common::Task<common::Status> Flush() override {
    if (x_.failed || x_.hijacked) co_return common::Fail("http: connection has been closed");
    if (x_.status == 0) x_.status = 200;
    co_return co_await Send(false);
  }
  common::Result<Hijacked> Hijack() override {
    if (x_.header_sent || x_.failed || x_.hijacked) return common::Fail("hijack not supported");
    x_.hijacked = true;
    x_.entry->conn = nullptr;  // the server's shutdown leaves it alone now
    Hijacked h{std::move(*x_.owner), beast::buffers_to_string(x_.buffer->data())};
    x_.buffer->consume(x_.buffer->size());
    return h;
  }
  void SetWriteTimeout(std::chrono::nanoseconds timeout) override { x_.write_timeout = timeout; }
  // The session then closes the connection without sending the rest.
  void Abort() override { x_.failed = true; }

  // Sends what is held; `last`: the handler has returned.
  common::Task<common::Status> Send(bool last) {
    std::vector<asio::const_buffer> out;
    std::string head;
    if (!x_.header_sent) {
      if (last && !x_.header.Has("Content-Length") && BodyAllowed(x_.status) && !x_.header.Has("Transfer-Encoding")) {
        x_.header.Set("Content-Length", std::to_string(x_.held.size() + x_.head_bytes));
      }
      if (BodyAllowed(x_.status) && !x_.header.Has("Content-Length") && !x_.head) {
        if (x_.proto_minor >= 1) {
          x_.chunked = true;
          x_.header.Set("Transfer-Encoding", "chunked");
        } else {
          x_.close_after = true;  // HTTP/1.0: the end of the body is the end of the connection
        }
      }
      if (!x_.header.Has("Date")) x_.header.Set("Date", HTTPDate());
      if (x_.close_after) x_.header.Set("Connection", "close");
      const std::string text = std::string(StatusText(x_.status));
      head = common::Sprintf("HTTP/1.1 %03d %s\r\n", x_.status,
                             text.empty() ? common::Sprintf("status code %d", x_.status) : text);
      for (const auto& [name, values] : x_.header.All()) {
        for (const auto& v : values) head += name + ": " + v + "\r\n";
      }
      head += "\r\n";
      out.push_back(asio::buffer(head));
      x_.header_sent = true;
    }
    std::string chunk_head;
    if (!x_.held.empty()) {
      if (x_.chunked) {
        chunk_head = common::Sprintf("%x\r\n", x_.held.size());
        out.push_back(asio::buffer(chunk_head));
        out.push_back(asio::buffer(x_.held));
        out.push_back(asio::buffer(std::string_view("\r\n")));
      } else {
        out.push_back(asio::buffer(x_.held));
      }
    }
    if (last && x_.chunked) out.push_back(asio::buffer(std::string_view("0\r\n\r\n")));
    if (out.empty()) co_return common::Ok();
    const auto ec = co_await WriteAll(x_.watch, std::move(out), x_.write_timeout);
    x_.held.clear();
    if (ec) {
      x_.failed = true;
      co_return common::Fail(common::Sprintf("write: %s", ec == asio::error::timed_out ? "i/o timeout" : ec.message()));
    }
    co_return common::Ok();
  }

 private:
  Exchange& x_;
};

// Answers a request that could not be read, as the client expects before
// the connection closes.
common::Task<void> RefuseMalformed(const std::shared_ptr<Watchdog>& w, int status, std::chrono::nanoseconds timeout) {
  const std::string text = common::Sprintf("%d %s", status, StatusText(status));
  const std::string out =
      common::Sprintf("HTTP/1.1 %s\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n%s", text,
                      text);
  std::vector<asio::const_buffer> buffers(1, asio::buffer(out));
  co_await WriteAll(w, std::move(buffers), timeout);
}

// Parses a header the buffer holds whole, as a header read would, without
// going through one: a read that needs no I/O completes by a post to the
// session's strand, and that post hands the request over to another pool
// thread (woken for it) half-way. need_more when the buffer holds less.
error_code ParseBufferedHeader(beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& parser) {
  if (buffer.size() == 0) return http::error::need_more;
  parser.eager(false);
  error_code ec;
  const size_t used = parser.put(buffer.data(), ec);
  buffer.consume(used);
  if (!ec && !parser.is_header_done()) ec = http::error::need_more;
  return ec;
}

// Builds the request of a parsed header; false when its target is not a URL.
bool BuildRequest(const http::request_parser<http::buffer_body>& parser, Request& r) {
  const auto& msg = parser.get();
  r.Method = std::string(msg.method_string());
  r.RequestURI = std::string(msg.target());
  r.ProtoMajor = static_cast<int>(msg.version() / 10);
  r.ProtoMinor = static_cast<int>(msg.version() % 10);
  for (const auto& f : msg) {
    if (beast::iequals(f.name_string(), "Host")) {
      if (r.Host.empty()) r.Host = std::string(f.value());
      continue;
    }
    r.Header.Add(f.name_string(), std::string(f.value()));
  }
  if (auto len = parser.content_length()) r.ContentLength = static_cast<int64_t>(*len);
  else if (!parser.chunked()) r.ContentLength = 0;
  if (r.RequestURI == "*") {
    r.URL.Path = "*";
    return true;
  }
  auto u = common::ParseRequestURI(r.RequestURI);
  if (!u) return false;
  r.URL = std::move(*u);
  return true;
}

}  // namespace

std::string PeerAddress(const netconn::Conn& conn) {
  const auto remote = conn.RemoteAddr();
  return remote ? netconn::EndpointString(*remote) : std::string();
}

common::Task<void> ServeHTTP1(std::shared_ptr<Shared> shared, std::shared_ptr<ConnEntry> entry,
                              std::unique_ptr<netconn::Conn> conn, bool tls, Clock::time_point deadline) {
  entry->conn = conn.get();
  const auto watch = std::make_shared<Watchdog>(*conn, entry->strand);
  beast::flat_buffer buffer;
  // Beast reads as much as the buffer has room for (at least 512 bytes).
  buffer.reserve(16 * 1024);
  // The peer stays the same for every request of the connection.
  const std::string peer = PeerAddress(*conn);
  bool first = true;
  while (!entry->closing && !shared->shutting_down) {
    // Between requests the connection may stay idle for a while; the read
    // time-out starts with the first byte of the next request.
    if (!first && buffer.size() == 0) {
      entry->idle = true;
      auto [ec, n] = co_await Guarded(watch, conn->async_read_some(buffer.prepare(4096), kTuple),
                                      DeadlineAfter(shared->idle_timeout));
      entry->idle = false;
      if (ec) break;
      buffer.commit(n);
      deadline = DeadlineAfter(shared->read_timeout);
    }
    first = false;

    http::request_parser<http::buffer_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(boost::none);
    error_code ec = ParseBufferedHeader(buffer, parser);
    if (ec == http::error::need_more) {
      auto [rec, n] = co_await Guarded(watch, http::async_read_header(*conn, buffer, parser, kTuple), deadline);
      ec = rec;
    }
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await RefuseMalformed(watch, 431, shared->read_timeout);
      } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        co_await RefuseMalformed(watch, 400, shared->read_timeout);
      }
      break;
    }

    Request req;
    if (!BuildRequest(parser, req)) {
      co_await RefuseMalformed(watch, 400, shared->read_timeout);
      break;
    }
    req.RemoteAddr = peer;
    req.TLS = tls;

    Exchange x;
    x.owner = &conn;
    x.entry = entry.get();
    x.conn = conn.get();
    x.watch = watch;
    x.buffer = &buffer;
    x.parser = &parser;
    x.read_deadline = deadline;
    x.expect_continue = beast::iequals(parser.get()[http::field::expect], "100-continue");
    x.head = req.Method == "HEAD";
    x.proto_minor = req.ProtoMajor == 1 ? req.ProtoMinor : 1;
    x.close_after = !parser.get().keep_alive() || shared->shutting_down;
    x.body = std::make_shared<Http1Body>(x);
    req.Body = x.body;
    req.Gone = [&x]() { return WaitGone(x); };
    Http1Writer w(x);
    co_await shared->handler(w, req);
    x.body->Detach();

    if (x.hijacked) {
      // The handler owns the connection now. It may have read ahead.
      watch->Stop();
      entry->conn = nullptr;
      co_return;
    }
    if (!x.failed) {
      if (x.status == 0) x.status = 200;
      if (entry->closing || shared->shutting_down) x.close_after = true;
      (void)co_await w.Send(true);
    }
    if (x.failed || x.close_after) break;

    // What the handler left of the body is read and dropped, within reason.
    size_t drained = 0;
    std::array<uint8_t, 8192> sink;
    while (!parser.is_done() && drained <= kMaxDrain) {
      auto& b = parser.get().body();
      b.data = sink.data();
      b.size = sink.size();
      auto [dec, dn] = co_await Guarded(watch, http::async_read_some(*conn, buffer, parser, kTuple), deadline);
      drained += sink.size() - b.size;
      if (dec && dec != http::error::need_buffer) break;
    }
    if (!parser.is_done()) break;
  }
  watch->Stop();
  entry->conn = nullptr;
  conn->Close();
}

}  // namespace velm::protocols::httpp::detail
