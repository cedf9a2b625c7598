// HTTP/2 (RFC 9113) on one TLS connection, framed by libnghttp2 in memory:
// the session feeds it what it reads and writes what it hands back. Every
// stream runs the same handler chain as HTTP/1, in a task of its own on the
// connection's strand, so nghttp2 is only ever touched from that strand.
//
// Memory is bounded: request bodies are acknowledged (window updates) only
// as handlers read them, header blocks are capped, and a handler's writes
// wait while its stream holds more than 64 KiB unsent.
#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <set>

#include "common/format.hpp"
#include "internal/protocols/httpp/server_internal.hpp"
#include "internal/protocols/httpp/session_common.hpp"

namespace velm::protocols::httpp::detail {

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMaxUnsent = 64 * 1024;
constexpr int32_t kStreamWindow = 256 * 1024;
constexpr int32_t kConnectionWindow = 1 << 20;
constexpr uint32_t kMaxStreams = 250;

// Tasks of one strand waiting for a change: Notify wakes every waiter.
class Event {
 public:
  explicit Event(const asio::any_io_executor& ex) : timer_(ex, Clock::time_point::max()) {}
  common::Task<void> Wait() {
    ++waiters_;
    co_await timer_.async_wait(kTuple);
    --waiters_;
  }
  void Notify() {
    if (waiters_ > 0) timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  int waiters_ = 0;
};

bool IsConnectionSpecific(const std::string& name) {
  return name == "Connection" || name == "Keep-Alive" || name == "Proxy-Connection" ||
         name == "Transfer-Encoding" || name == "Upgrade";
}

class Connection;

struct Stream {
  int32_t id = 0;
  Request req;
  size_t header_bytes = 0;
  bool dispatched = false;
  // Request body.
  std::string in;
  bool in_eof = false;
  // Response.
  httpp::Header header;
  int status = 0;
  bool submitted = false;
  bool handler_done = false;
  std::deque<std::string> out;
  size_t out_size = 0;
  size_t out_offset = 0;  // into out.front()
  bool closed = false;    // by either side
  bool failed = false;
  std::chrono::nanoseconds write_timeout{0};
  std::unique_ptr<Event> changed;
};

// The stream holds its request and so this body: the body holds the stream
// weakly, or neither would ever be freed.
class H2Body final : public Body {
 public:
  H2Body(Connection* c, std::weak_ptr<Stream> s) : c_(c), s_(std::move(s)) {}
  common::Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override;

 private:
  Connection* c_;
  std::weak_ptr<Stream> s_;
};

class H2Writer final : public ResponseWriter {
 public:
  H2Writer(Connection* c, std::shared_ptr<Stream> s) : c_(c), s_(std::move(s)) {}
  httpp::Header& Header() override { return s_->header; }
  void WriteHeader(int status) override {
    if (s_->status == 0) s_->status = status;
  }
  common::Task<common::Status> Write(std::string_view data) override;
  common::Task<common::Status> Flush() override;
  common::Result<Hijacked> Hijack() override { return common::Fail("hijack not supported"); }
  void SetWriteTimeout(std::chrono::nanoseconds timeout) override { s_->write_timeout = timeout; }
  void Abort() override;

 private:
  Connection* c_;
  std::shared_ptr<Stream> s_;
};

class Connection {
 public:
  Connection(std::shared_ptr<Shared> shared, std::shared_ptr<ConnEntry> entry, std::unique_ptr<netconn::Conn> conn,
             asio::any_io_executor ex)
      : shared_(std::move(shared)), entry_(std::move(entry)), conn_(std::move(conn)), ex_(ex), wrote_(ex),
        handlers_done_(ex) {}

  ~Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  common::Task<void> Run() {
    entry_->conn = conn_.get();
    if (!Setup()) {
      conn_->Close();
      co_return;
    }
    KickWriter();
    std::array<uint8_t, 16384> buf;
    while (!dead_) {
      const bool idle = streams_.empty();
      entry_->idle = idle;
      if (idle && (entry_->closing || shared_->shutting_down)) break;
      auto [ec, n] = co_await WithDeadline(conn_->async_read_some(asio::buffer(buf), kTuple),
                                           idle ? DeadlineAfter(shared_->idle_timeout) : Clock::time_point::max());
      entry_->idle = false;
      if (ec) break;
      const auto consumed = nghttp2_session_mem_recv(session_, buf.data(), n);
      if (consumed < 0) break;
      DispatchReady();
      KickWriter();
    }
    // The connection is over: the handlers still running see their writes
    // fail; the session ends once they have all returned.
    dead_ = true;
    for (auto& [id, s] : streams_) {
      s->closed = true;
      s->changed->Notify();
    }
    conn_->Close();
    while (running_handlers_ > 0) co_await handlers_done_.Wait();
    while (writing_) co_await wrote_.Wait();
    entry_->conn = nullptr;
  }

  // The handler side.
  common::Task<common::Result<size_t>> ReadBody(Stream& s, std::span<uint8_t> buf) {
    while (s.in.empty() && !s.in_eof && !s.closed) co_await s.changed->Wait();
    if (!s.in.empty()) {
      const size_t n = std::min(buf.size(), s.in.size());
      std::memcpy(buf.data(), s.in.data(), n);
      s.in.erase(0, n);
      if (!dead_) {
        // The peer may send as much again (flow control, RFC 9113 section 5.2).
        nghttp2_session_consume(session_, s.id, n);
        KickWriter();
      }
      co_return n;
    }
    if (s.in_eof) co_return size_t(0);
    co_return common::Fail("http2: stream closed");
  }

  common::Task<common::Status> WriteBody(Stream& s, std::string_view data) {
    if (s.status == 0) s.status = 200;
    if (s.closed || s.failed) co_return common::Fail("http2: stream closed");
    if (s.req.Method == "HEAD" || !BodyAllowed(s.status) || data.empty()) co_return common::Ok();
    s.out.emplace_back(data);
    s.out_size += data.size();
    if (s.submitted) {
      nghttp2_session_resume_data(session_, s.id);
      KickWriter();
    }
    if (s.out_size > kMaxUnsent) co_return co_await FlushStream(s);
    co_return common::Ok();
  }

  // Completes once the stream is closed (reset by the client, or the
  // connection ended) or the calling wait is cancelled.
  static common::Task<void> WaitClosed(std::weak_ptr<Stream> weak) {
    auto s = weak.lock();
    if (!s) co_return;
    while (!s->closed) {
      co_await s->changed->Wait();
      const auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return;
    }
  }

  // Resets the stream (the handler gave up on its response).
  void CancelStream(Stream& s) {
    if (s.closed || s.failed) return;
    s.failed = true;
    if (dead_) return;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_CANCEL);
    KickWriter();
  }

  common::Task<common::Status> FlushStream(Stream& s) {
    if (s.status == 0) s.status = 200;
    if (s.closed || s.failed) co_return common::Fail("http2: stream closed");
    Submit(s);
    KickWriter();
    const auto deadline = DeadlineAfter(s.write_timeout);
    while (s.out_size > 0 && !s.closed && !s.failed) {
      if (Clock::now() >= deadline) {
        s.failed = true;
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_CANCEL);
        KickWriter();
        co_return common::Fail("write: i/o timeout");
      }
      auto [ec] = co_await WithDeadline(WaitChange(s), deadline);
      (void)ec;
    }
    if (s.closed || s.failed) co_return common::Fail("http2: stream closed");
    co_return common::Ok();
  }

 private:
  common::Task<std::tuple<error_code>> WaitChange(Stream& s) {
    co_await s.changed->Wait();
    co_return std::tuple<error_code>{};
  }

  bool Setup() {
    nghttp2_session_callbacks* cb = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &Connection::OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, &Connection::OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Connection::OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Connection::OnDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Connection::OnStreamClose);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, 1);
    const int rv = nghttp2_session_server_new2(&session_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return false;
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderBytes},
    };
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    return true;
  }

  // Starts the writer task when nghttp2 has something to send.
  void KickWriter() {
    if (writing_ || dead_ || !nghttp2_session_want_write(session_)) return;
    writing_ = true;
    asio::co_spawn(ex_, WriteLoop(), asio::detached);
  }

  common::Task<void> WriteLoop() {
    std::string out;
    while (!dead_) {
      out.clear();
      while (out.size() < 64 * 1024) {
        const uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          dead_ = true;
          break;
        }
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      }
      if (out.empty()) break;
      // Streams whose bytes went into this write may take more.
      for (auto& [id, s] : streams_) s->changed->Notify();
      auto [ec, n] = co_await WithDeadline(asio::async_write(*conn_, asio::buffer(out), kTuple),
                                           DeadlineAfter(shared_->write_timeout));
      if (ec) {
        dead_ = true;
        conn_->Close();
        break;
      }
    }
    writing_ = false;
    wrote_.Notify();
    if (!dead_ && entry_->closing && streams_.empty()) conn_->Close();
  }

  // Starts the handler of every stream whose request header is complete.
  // The streams are picked first: a handler may run at once and, done at
  // once, close its stream, which leaves the map.
  void DispatchReady() {
    std::vector<std::shared_ptr<Stream>> ready;
    for (auto& [id, s] : streams_) {
      if (s->dispatched || s->req.Method.empty() || !headers_done_.contains(id)) continue;
      s->dispatched = true;
      ready.push_back(s);
    }
    headers_done_.clear();
    for (auto& s : ready) {
      ++running_handlers_;
      asio::co_spawn(ex_, RunHandler(std::move(s)), asio::detached);
    }
  }

  common::Task<void> RunHandler(std::shared_ptr<Stream> s) {
    H2Writer w(this, s);
    s->req.Body = std::make_shared<H2Body>(this, std::weak_ptr<Stream>(s));
    s->req.Gone = [weak = std::weak_ptr<Stream>(s)]() { return WaitClosed(weak); };
    co_await shared_->handler(w, s->req);
    s->handler_done = true;
    if (!s->in.empty() && !dead_) {
      nghttp2_session_consume(session_, s->id, s->in.size());
      s->in.clear();
    }
    if (!dead_ && !s->closed && !s->failed) {
      if (s->status == 0) s->status = 200;
      Submit(*s);
      nghttp2_session_resume_data(session_, s->id);
      KickWriter();
    }
    --running_handlers_;
    handlers_done_.Notify();
  }

  // Sends the response header, with the body to follow from the stream's
  // queue.
  void Submit(Stream& s) {
    if (s.submitted || dead_) return;
    s.submitted = true;
    if (s.handler_done && !s.header.Has("Content-Length") && BodyAllowed(s.status)) {
      s.header.Set("Content-Length", std::to_string(s.out_size));
    }
    if (!s.header.Has("Date")) s.header.Set("Date", HTTPDate());
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(s.status));
    for (const auto& [name, values] : s.header.All()) {
      if (IsConnectionSpecific(name)) continue;
      std::string lower = name;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      for (const auto& v : values) fields.emplace_back(lower, v);
    }
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields) {
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    const bool has_body = BodyAllowed(s.status) && s.req.Method != "HEAD" && !(s.handler_done && s.out_size == 0);
    nghttp2_data_provider provider{};
    provider.source.ptr = &s;
    provider.read_callback = &Connection::ReadOut;
    nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), has_body ? &provider : nullptr);
  }

  static ssize_t ReadOut(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                         nghttp2_data_source* source, void*) {
    auto* s = static_cast<Stream*>(source->ptr);
    size_t n = 0;
    while (n < length && !s->out.empty()) {
      const std::string& front = s->out.front();
      const size_t take = std::min(length - n, front.size() - s->out_offset);
      std::memcpy(buf + n, front.data() + s->out_offset, take);
      n += take;
      s->out_offset += take;
      s->out_size -= take;
      if (s->out_offset == front.size()) {
        s->out.pop_front();
        s->out_offset = 0;
      }
    }
    if (s->out.empty() && s->handler_done) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    if (n == 0) return NGHTTP2_ERR_DEFERRED;
    return static_cast<ssize_t>(n);
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = std::make_shared<Stream>();
    s->id = frame->hd.stream_id;
    s->changed = std::make_unique<Event>(c->ex_);
    s->req.ProtoMajor = 2;
    s->req.ProtoMinor = 0;
    s->req.TLS = true;
    s->req.RemoteAddr = PeerAddress(*c->conn_);
    c->streams_[s->id] = std::move(s);
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* c = static_cast<Connection*>(user);
    const auto it = c->streams_.find(frame->hd.stream_id);
    if (it == c->streams_.end() || it->second->dispatched) return 0;  // trailers are ignored
    Stream& s = *it->second;
    s.header_bytes += namelen + valuelen + 32;
    if (s.header_bytes > kMaxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      s.req.Method = std::move(v);
    } else if (n == ":path") {
      s.req.RequestURI = std::move(v);
    } else if (n == ":authority") {
      s.req.Host = std::move(v);
    } else if (!n.empty() && n.front() != ':') {
      if (n == "host") {
        if (s.req.Host.empty()) s.req.Host = std::move(v);
      } else {
        s.req.Header.Add(n, std::move(v));
      }
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<Connection*>(user);
    const auto it = c->streams_.find(frame->hd.stream_id);
    if (it == c->streams_.end()) return 0;
    Stream& s = *it->second;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      if (s.req.RequestURI == "*") {
        s.req.URL.Path = "*";
      } else if (auto u = common::ParseRequestURI(s.req.RequestURI)) {
        s.req.URL = std::move(*u);
      } else {
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_PROTOCOL_ERROR);
        return 0;
      }
      const std::string length = s.req.Header.Get("Content-Length");
      if (!length.empty()) {
        s.req.ContentLength = std::strtoll(length.c_str(), nullptr, 10);
      } else if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        s.req.ContentLength = 0;
      }
      c->headers_done_.insert(s.id);
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      s.in_eof = true;
      s.changed->Notify();
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len, void* user) {
    auto* c = static_cast<Connection*>(user);
    const auto it = c->streams_.find(stream_id);
    if (it == c->streams_.end()) return 0;
    if (it->second->handler_done) {
      // Nobody reads it: acknowledged at once so that other streams go on.
      nghttp2_session_consume(c->session_, stream_id, len);
      return 0;
    }
    it->second->in.append(reinterpret_cast<const char*>(data), len);
    it->second->changed->Notify();
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
    auto* c = static_cast<Connection*>(user);
    const auto it = c->streams_.find(stream_id);
    if (it == c->streams_.end()) return 0;
    it->second->closed = true;
    it->second->changed->Notify();
    c->streams_.erase(it);  // the handler keeps its own reference
    return 0;
  }

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<ConnEntry> entry_;
  std::unique_ptr<netconn::Conn> conn_;
  asio::any_io_executor ex_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;
  std::set<int32_t> headers_done_;
  bool dead_ = false;
  bool writing_ = false;
  int running_handlers_ = 0;
  Event wrote_;
  Event handlers_done_;
};

common::Task<common::Result<size_t>> H2Body::Read(std::span<uint8_t> buf) {
  auto s = s_.lock();
  if (!s) co_return common::Fail("stream closed");
  co_return co_await c_->ReadBody(*s, buf);
}

common::Task<common::Status> H2Writer::Write(std::string_view data) { co_return co_await c_->WriteBody(*s_, data); }

common::Task<common::Status> H2Writer::Flush() { co_return co_await c_->FlushStream(*s_); }

void H2Writer::Abort() { c_->CancelStream(*s_); }

}  // namespace

common::Task<void> ServeHTTP2(std::shared_ptr<Shared> shared, std::shared_ptr<ConnEntry> entry,
                              std::unique_ptr<netconn::Conn> conn) {
  Connection c(std::move(shared), std::move(entry), std::move(conn), co_await asio::this_coro::executor);
  co_await c.Run();
}

}  // namespace velm::protocols::httpp::detail
