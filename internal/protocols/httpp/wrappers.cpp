// The wrappers that every request passes before the component's handler.
#include <execinfo.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "common/format.hpp"
#include "internal/protocols/httpp/server_internal.hpp"

namespace velm::protocols::httpp::detail {

namespace {

// Response bodies that the log shows whole (session descriptions).
constexpr std::array<std::string_view, 2> kResponseBodyContentToLog{"application/sdp",
                                                                   "application/trickle-ice-sdpfrag"};

// Passes every call to the inner writer.
class ForwardingWriter : public ResponseWriter {
 public:
  // Keeps a reference only, so the wrapped writer must outlive this object.
  explicit ForwardingWriter(ResponseWriter& w) : w_(w) {}
  httpp::Header& Header() override { return w_.Header(); }
  void WriteHeader(int status) override { w_.WriteHeader(status); }
  common::Task<common::Status> Write(std::string_view data) override { co_return co_await w_.Write(data); }
  common::Task<common::Status> Flush() override { co_return co_await w_.Flush(); }
  common::Result<Hijacked> Hijack() override { return w_.Hijack(); }
  void SetWriteTimeout(std::chrono::nanoseconds timeout) override { w_.SetWriteTimeout(timeout); }
  ResponseWriter* Unwrap() override { return &w_; }

 protected:
  ResponseWriter& w_;
};

// Notes what the response was, for the log.
class ResponseRecorder final : public ForwardingWriter {
 public:
  using ForwardingWriter::ForwardingWriter;

  void WriteHeader(int status) override {
    // The first status wins in the log, though every call is forwarded: 404 followed by 500 is
    // recorded as 404.
    if (status_ == 0) status_ = status;
    w_.WriteHeader(status);
  }
  common::Task<common::Status> Write(std::string_view data) override {
    // A body written before any WriteHeader implies status 200, and a later WriteHeader no longer
    // changes the record.
    if (status_ == 0) status_ = 200;
    const std::string type = w_.Header().Get("Content-Type");
    // The whole Content-Type value must match: "application/sdp" is kept as text, while
    // "application/sdp; charset=utf-8" only adds to the byte count.
    if (std::find(kResponseBodyContentToLog.begin(), kResponseBodyContentToLog.end(), type) !=
        kResponseBodyContentToLog.end()) {
      body_.append(data);
    } else {
      size_ += data.size();
    }
    co_return co_await w_.Write(data);
  }
  common::Result<Hijacked> Hijack() override {
    auto h = w_.Hijack();
    // A successful hijack takes the connection away from this writer, so 101 is noted here unless
    // a status was already set. A failed one leaves the record untouched.
    if (h && status_ == 0) status_ = 101;
    return h;
  }

  // The response as the log shows it.
  std::string Dump() {
    // A handler that neither wrote nor set a status is shown as 200.
    const int status = status_ == 0 ? 200 : status_;
    std::string out = common::Sprintf("HTTP/1.1 %d %s\n", status, StatusText(status));
    for (const auto& [name, values] : w_.Header().All()) {
      for (const auto& v : values) out += name + ": " + v + "\r\n";
    }
    out += "\n";
    if (!body_.empty()) {
      out += body_;
    } else if (size_ > 0) {
      out += common::Sprintf("(body of %d bytes)", size_);
    }
    return out;
  }

 private:
  int status_ = 0;
  std::string body_;
  size_t size_ = 0;
};

// Prints the failure and the stack, and ends the program: a handler that
// throws has broken an invariant, and the process must not go on serving
// from that state.
[[noreturn]] void ExitOnPanic(std::string_view what) {
  std::array<void*, 128> frames;
  const int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  const std::string head = common::Sprintf("panic: %s\n\n", what);
  std::fwrite(head.data(), 1, head.size(), stderr);
  // The text is flushed first because backtrace_symbols_fd writes straight to the descriptor, past
  // stdio's buffer.
  std::fflush(stderr);
  ::backtrace_symbols_fd(frames.data(), n, fileno(stderr));
  // Ends the process without running destructors or atexit handlers, which could otherwise touch
  // the broken state.
  std::_Exit(1);
}

}  // namespace

// Each block wraps the previous h, so the last one added runs first: tracker, write timeout, panic
// guard, logger, path filter, Server header, origin check, then the given handler. Moving a block
// changes what it covers. The lambdas are coroutines that read their captures from the closure, so
// the returned Handler must outlive every request running through it.
Handler Chain(Handler h, std::vector<std::string> allow_origins, logger::Writer* log,
              std::chrono::nanoseconds write_timeout, std::shared_ptr<Tracker> tracker) {
  // handlerOrigin
  h = [h = std::move(h), allow = std::move(allow_origins)](ResponseWriter& w, Request& r) -> common::Task<void> {
    const std::string origin = r.Header.Get("Origin");
    const bool allowed = IsOriginAllowed(origin, allow);
    if (!origin.empty() && allowed) {
      w.Header().Set("Access-Control-Allow-Origin", origin);
      w.Header().Set("Vary", "Origin");
    }
    const std::string site = r.Header.Get("Sec-Fetch-Site");
    // Sec-Fetch-Site is sent by browsers. A "cross-site" POST from an origin outside the list gets
    // 403 before the handler runs, whereas a POST without the header passes.
    if (r.Method == "POST" && (site == "same-site" || site == "cross-site") && !allowed) {
      w.WriteHeader(403);
      co_return;
    }
    co_await h(w, r);
  };
  // handlerServerHeader
  h = [h = std::move(h)](ResponseWriter& w, Request& r) -> common::Task<void> {
    // Set before the inner call, so the origin check's 403 carries it too.
    w.Header().Set("Server", "velmlive");
    co_await h(w, r);
  };
  // handlerFilterRequests
  h = [h = std::move(h)](ResponseWriter& w, Request& r) -> common::Task<void> {
    if (r.URL.Path.empty() || r.URL.Path.front() != '/') {
      w.WriteHeader(400);
      co_return;
    }
    co_await h(w, r);
  };
  // handlerLogger
  h = [h = std::move(h), log](ResponseWriter& w, Request& r) -> common::Task<void> {
    // Checked first so that neither dump is built when debug logging is off or there is no log.
    if (log == nullptr || !log->Enabled(logger::Level::Debug)) {
      co_await h(w, r);
      co_return;
    }
    const std::string remote = r.RemoteAddr;
    log->Log(logger::Level::Debug, "[conn %v] [c->s] %s", remote, co_await RequestForLog(r));
    // Lives in this coroutine's frame, so the inner handler must not use the writer after its task
    // has finished.
    ResponseRecorder rec(w);
    co_await h(rec, r);
    log->Log(logger::Level::Debug, "[conn %v] [s->c] %s", remote, rec.Dump());
  };
  // handlerExitOnPanic
  h = [h = std::move(h)](ResponseWriter& w, Request& r) -> common::Task<void> {
    try {
      co_await h(w, r);
    } catch (const std::exception& e) {
      ExitOnPanic(e.what());
    } catch (...) {
      ExitOnPanic("unknown exception");
    }
  };
  // handlerWriteTimeout: every write of the response must end in time
  h = [h = std::move(h), write_timeout](ResponseWriter& w, Request& r) -> common::Task<void> {
    // Applied outside the filter and origin check, so their 400 and 403 responses are covered as
    // well.
    w.SetWriteTimeout(write_timeout);
    co_await h(w, r);
  };
  // handlerTracker
  h = [h = std::move(h), tracker](ResponseWriter& w, Request& r) -> common::Task<void> {
    {
      // The closed check and the count share one lock, so no request can slip in between them once
      // closed is set under the same mutex. The scope ends before the co_await, so the lock is not
      // held while the handler is suspended.
      std::lock_guard lock(tracker->mu);
      if (tracker->closed) co_return;
      tracker->running.Add();
    }
    // The destructor lowers the count on a normal return and on an exception alike, keeping Add
    // and Done paired. It is declared after the early return, so a request turned away is never
    // counted down.
    struct Done {
      Tracker* t;
      ~Done() { t->running.Done(); }
    } done{tracker.get()};
    co_await h(w, r);
  };
  return h;
}

}  // namespace velm::protocols::httpp::detail
