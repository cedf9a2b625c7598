/*
 * Checks the HTTP helper at three levels. The readers of origins, credentials, header names and
 * log text are called directly with tables of inputs and wanted results. The server is started on
 * a local port or a Unix socket and spoken to with raw bytes, so that status lines, closes and
 * time-outs are seen as a client sees them. The router is driven through ServeHTTP with small
 * in-memory writers and no network. Handlers run on a runtime's threads while the test thread
 * blocks on a socket or a future, and hand their results back through promises or captured locals.
 */
#include "internal/protocols/httpp/httpp.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <thread>

#include "common/runtime.hpp"
#include "common/test_util.hpp"
#include "internal/protocols/httpp/router.hpp"

namespace velm::protocols::httpp {
namespace {

using namespace std::chrono_literals;
namespace asio = common::asio;

TEST(IsOriginAllowed, Table) {
  struct Case {
    std::string origin;
    std::vector<std::string> allowed;
    bool want;
  };
  const std::vector<Case> cases = {
      {"http://a.com", {}, false},
      {"http://a.com", {"*"}, true},
      {"null", {"*"}, false},
      {"", {"*"}, false},
      {"http://a.com", {"http://a.com:80"}, true},
      {"http://a.com:80", {"http://a.com"}, true},
      {"https://a.com", {"https://a.com:443"}, true},
      {"http://a.com:8080", {"http://a.com"}, false},
      {"https://a.com", {"http://a.com"}, false},
      {"http://[::1]", {"http://[::1]:80"}, true},
      {"http://[::1]:80", {"http://[::1]"}, true},
      {"http://[::1]:81", {"http://[::1]"}, false},
      {"https://example.com", {"https://*.example.com"}, true},
      {"https://a.example.com", {"https://*.example.com"}, true},
      {"https://a.b.example.com", {"https://*.example.com"}, true},
      {"https://evilexample.com", {"https://*.example.com"}, false},
      {"http://a.example.com", {"https://*.example.com"}, false},
      {"https://a.example.com:8443", {"https://*.example.com"}, false},
      {"http://host-1.lan:8080", {"http://host-*.lan:8080"}, true},
      {"http://a.com", {"http://b.com", "http://a.com"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsOriginAllowed(c.origin, c.allowed), c.want) << c.origin << " " << (c.allowed.empty() ? "" : c.allowed[0]);
  }
}

Request WithHeader(std::vector<std::pair<std::string, std::string>> fields) {
  Request r;
  // Add keeps repeated names, which the row with two Authorization values needs; Set would leave
  // only the last.
  for (auto& [k, v] : fields) r.Header.Add(k, v);
  return r;
}

TEST(Credentials, Table) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> header;
    auth::Credentials want;
  };
  // A bearer value splits into user and password only when it holds exactly one colon: "a:b:c"
  // stays a token. "Bearer" is matched by case, "Basic" is not. When both are sent, the bearer
  // token wins even though it comes second.
  const std::vector<Case> cases = {
      {{{"Authorization", "Bearer user:pass"}}, {"user", "pass", ""}},
      {{{"Authorization", "Bearer abc.def.ghi"}}, {"", "", "abc.def.ghi"}},
      {{{"Authorization", "Bearer a:b:c"}}, {"", "", "a:b:c"}},
      {{{"Authorization", "bearer user:pass"}}, {"", "", ""}},
      {{{"Authorization", "Basic dXNlcjpwYXNz"}}, {"user", "pass", ""}},
      {{{"Authorization", "basic dXNlcjpwYXNz"}}, {"user", "pass", ""}},
      {{{"Authorization", "Basic dXNlcjpwYXNz"}, {"Authorization", "Bearer t"}}, {"", "", "t"}},
      {{}, {"", "", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Credentials(WithHeader(c.header)), c.want) << (c.header.empty() ? "" : c.header[0].second);
  }
}

TEST(ParseContentType, Forms) {
  EXPECT_EQ(ParseContentType("application/sdp"), "application/sdp");
  EXPECT_EQ(ParseContentType(" application/json ; charset=utf-8"), "application/json");
  EXPECT_EQ(ParseContentType(""), "");
}

TEST(CanonicalHeaderKey, Forms) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-FORWARDED-FOR"), "X-Forwarded-For");
  EXPECT_EQ(CanonicalHeaderKey("a b"), "a b");
}

class BytesBody final : public Body {
 public:
  explicit BytesBody(std::string data) : data_(std::move(data)) {}
  common::Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override {
    // Once pos_ reaches the size the minimum is 0, which is how a Body says that it has ended. The
    // limit of 1000 means that 10,240 bytes take at least 11 reads, so a reader that stops after
    // one is caught.
    const size_t n = std::min({buf.size(), data_.size() - pos_, size_t(1000)});  // small reads, as a socket gives
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Runs a coroutine on the runtime and blocks the calling thread until it ends. An exception thrown
// inside the task comes out of get() here.
template <typename T>
T RunTask(common::Runtime& rt, common::Task<T> task) {
  return asio::co_spawn(rt.MakeStrand(), std::move(task), asio::use_future).get();
}

TEST(RequestForLog, Forms) {
  common::Runtime rt(1);
  struct Case {
    std::string name;
    std::string uri, content_type, body;
    std::string want_log;  // after the header lines
    std::string want_line;
  };
  // Longer than the 10,240 bytes that the log takes of an SDP body, so the first case must be cut
  // and marked as truncated.
  const std::string sdp(20000, 'v');
  // The JSON body is 24 bytes long, and only that length may show in the log. In the query case
  // "jwt" has no value, so there is nothing to redact and it stays as it is.
  const std::vector<Case> cases = {
      {"SDP body truncated", "/whip", "application/sdp", sdp, sdp.substr(0, 10240) + "\n\n(truncated body)\n",
       "POST /whip HTTP/1.1\r\n"},
      {"SDP body whole", "/whip", "application/sdp; x=1", "v=0\r\n", "v=0\r\n", "POST /whip HTTP/1.1\r\n"},
      {"other bodies are not logged", "/v3/config/global/patch", "application/json", R"({"authInternalUsers":[]})",
       "(body of 24 bytes)", "POST /v3/config/global/patch HTTP/1.1\r\n"},
      {"query secrets", "/p?token=abc&x=1&pass=p%20w&jwt&key=k", "", "",
       "", "POST /p?token=<redacted>&x=1&pass=<redacted>&jwt&key=<redacted> HTTP/1.1\r\n"},
  };
  for (const auto& c : cases) {
    Request r;
    r.Method = "POST";
    r.RequestURI = c.uri;
    r.Host = "h:1";
    if (!c.content_type.empty()) r.Header.Set("Content-Type", c.content_type);
    r.Header.Set("Authorization", "Basic dXNlcjpwYXNz");
    r.Header.Add("Cookie", "a=1");
    r.Header.Add("Cookie", "b=2");
    r.ContentLength = static_cast<int64_t>(c.body.size());
    r.Body = std::make_shared<BytesBody>(c.body);
    const std::string log = RunTask(rt, RequestForLog(r));
    // Header names in byte order, credentials redacted.
    std::string want = c.want_line + "Host: h:1\r\nAuthorization: <redacted>\r\n";
    if (!c.content_type.empty()) want += "Content-Type: " + c.content_type + "\r\n";
    want += "Cookie: <redacted>\r\nCookie: <redacted>\r\n\r\n" + c.want_log;
    // Compared with == so that a failure prints 300 characters and not the whole log of over
    // 10,000.
    EXPECT_TRUE(log == want) << c.name << ":\n" << log.substr(0, 300);
    // The handler still reads the whole body.
    EXPECT_TRUE(RunTask(rt, ReadAll(*r.Body, 1 << 20)).value() == c.body) << c.name;
  }
}

// A server on the helper, with a handler of the test's choice, and a raw
// client.
class ServerTest : public ::testing::Test {
 protected:
  // Declared before the server, so it is destroyed after it: the server needs its runtime until it
  // has closed.
  common::Runtime rt_{2};
  Server s_;

  // Port 0 lets the system pick a free port, which ListenAddress then reports. The return type is
  // void because ASSERT_TRUE needs that.
  void Start(Handler h, std::string address = "127.0.0.1:0") {
    s_.Runtime = &rt_;
    s_.Address = std::move(address);
    s_.ReadTimeout = 10s;
    s_.WriteTimeout = 10s;
    s_.Handler = std::move(h);
    ASSERT_TRUE(s_.Initialize());
  }

  std::string Exchange(const std::string& request) { return RawExchange(s_.ListenAddress(), request); }

  // Sends a raw request to "127.0.0.1:port" and reads until the server closes.
  static std::string RawExchange(const std::string& addr, const std::string& request) {
    asio::io_context ioc;
    asio::ip::tcp::socket sock(ioc);
    sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)))});
    asio::write(sock, asio::buffer(request));
    std::string out;
    boost::system::error_code ec;
    // The server's close arrives as an end-of-file error, and without `ec` the read would throw
    // it. A request should carry "Connection: close" unless something else ends the connection;
    // otherwise this read lasts until the idle time-out.
    asio::read(sock, asio::dynamic_buffer(out), ec);
    return out;
  }
};

// The same server is tried again after each failure, with one setting put right each time, so the
// order of the checks is tested too: read time-out, write time-out, then certificate.
TEST_F(ServerTest, SettingsChecked) {
  Server s;
  s.Runtime = &rt_;
  s.Address = "127.0.0.1:0";
  EXPECT_EQ(s.Initialize().error().Message(), "invalid ReadTimeout");
  s.ReadTimeout = 1s;
  EXPECT_EQ(s.Initialize().error().Message(), "invalid WriteTimeout");
  s.WriteTimeout = 1s;
  s.Encryption = true;
  EXPECT_EQ(s.Initialize().error().Message(), "server cert is missing");
  s.Encryption = false;
  // Above 65535, the highest port, so listening cannot succeed. Encryption is off again by now, or
  // the missing certificate would be reported first.
  s.Address = "127.0.0.1:99999";
  EXPECT_FALSE(s.Initialize());
}

TEST_F(ServerTest, RequestsOfTheWholeServerAreRefused) {
  bool reached = false;
  Start([&](ResponseWriter& w, Request&) -> common::Task<void> {
    reached = true;
    co_await w.Respond(200, "text/plain", "ok");
  });
  // The target "*" is valid HTTP, but its path does not begin with "/", so the chain answers 400
  // itself.
  const std::string out = Exchange("OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 400 Bad Request\r\n")) << out;
  // Checked before the next request, which does reach the handler and sets the flag.
  EXPECT_FALSE(reached);
  const std::string ok = Exchange("GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200 OK\r\n")) << ok;
  EXPECT_TRUE(ok.ends_with("\r\n\r\nok")) << ok;
  EXPECT_NE(ok.find("\r\nServer: velmlive\r\n"), std::string::npos) << ok;
  const std::string bad = Exchange("GARBAGE\r\n\r\n");
  EXPECT_TRUE(bad.starts_with("HTTP/1.1 400 Bad Request\r\n")) << bad;
}

// A chunked body is read whole: a read that meets only a chunk's size line
// is not its end.
TEST_F(ServerTest, ChunkedBodyReadWhole) {
  Start([&](ResponseWriter& w, Request& r) -> common::Task<void> {
    auto body = co_await ReadAll(*r.Body, 1 << 20);
    // A failed read puts its error text in the answer, so that the check below shows the reason.
    const std::string text = body ? *body : std::string(body.error().Message());
    (void)co_await w.Respond(200, "text/plain", text);
  });
  // Chunks of 3, 4 and 2 bytes make the 9 bytes "abcdefghi"; the chunk of size 0 ends the body.
  const std::string out = Exchange(
      "POST /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n4\r\ndefg\r\n2\r\nhi\r\n0\r\n\r\n");
  EXPECT_TRUE(out.ends_with("\r\n\r\nabcdefghi")) << out;
}

// A body read waits for its client until the request's read deadline or,
// once the handler lifted it, for the time-out of each read; a handler that
// pauses between reads for longer than that time-out is not cut.
TEST_F(ServerTest, BodyReadTimeOuts) {
  struct Case {
    std::string name;
    std::chrono::nanoseconds server_read, per_read, pause;
    std::string sent;
    std::string want;
  };
  // Reads take up to 3 bytes, and the request declares 10. With "abcd" sent they give "abc" and
  // "d", then wait for 6 bytes that do not come, until the limit under test ends the wait. In the
  // last row all 10 bytes arrive and the handler pauses 200 ms between reads, four times the limit
  // of each read, yet it reaches the end.
  const std::vector<Case> cases = {
      {"request deadline", 100ms, 0ns, 0ns, "abcd", "abc|d|i/o timeout"},
      {"each read", 10s, 100ms, 0ns, "abcd", "abc|d|i/o timeout"},
      {"pause between reads", 10s, 50ms, 200ms, "abcdefghij", "abc|def|ghi|j|end"},
  };
  for (const auto& c : cases) {
    std::promise<std::string> result;
    Server s;
    s.Runtime = &rt_;
    s.Address = "127.0.0.1:0";
    s.ReadTimeout = c.server_read;
    s.WriteTimeout = 10s;
    s.Handler = [&](ResponseWriter& w, Request& r) -> common::Task<void> {
      // Skipped for 0, which would not mean "leave as it is": it would lift the request's deadline
      // and set no limit at all.
      if (c.per_read > 0ns) r.Body->SetReadTimeout(c.per_read);
      std::string got;
      std::array<uint8_t, 3> buf{};
      while (true) {
        auto n = co_await r.Body->Read(buf);
        if (!n) {
          got += std::string(n.error().Message());
          break;
        }
        if (*n == 0) {
          got += "end";
          break;
        }
        got += std::string(reinterpret_cast<const char*>(buf.data()), *n) + "|";
        if (c.pause > 0ns) {
          asio::steady_timer t(co_await asio::this_coro::executor, c.pause);
          co_await t.async_wait(asio::use_awaitable);
        }
      }
      // Reported through the promise before answering, because in the time-out rows the client
      // gets no answer to read it from.
      result.set_value(got);
      co_await w.Respond(200, "text/plain", got);
    };
    ASSERT_TRUE(s.Initialize());
    const std::string out = RawExchange(
        s.ListenAddress(), "POST /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 10\r\n\r\n" + c.sent);
    EXPECT_EQ(result.get_future().get(), c.want) << c.name;
    if (c.want.ends_with("end")) {
      EXPECT_TRUE(out.ends_with("\r\n\r\n" + c.want)) << c.name << ": " << out;
    } else {
      EXPECT_EQ(out, "") << c.name;  // the connection closes without an answer
    }
    s.Close();
  }
}

// The time limits of one connection: a header that does not come whole in
// the read time-out, an idle keep-alive connection past the idle time-out
// and a write the client does not take in the write time-out end the
// connection; a connection idle for longer than the read time-out, but not
// the idle one, still serves its next request.
TEST_F(ServerTest, ConnectionTimeOuts) {
  const auto connect = [](Server& s, asio::io_context& ioc) {
    const std::string addr = s.ListenAddress();
    asio::ip::tcp::socket sock(ioc);
    sock.connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)))});
    return sock;
  };
  const auto rest = [](asio::ip::tcp::socket& sock) {
    std::string out;
    boost::system::error_code ec;
    asio::read(sock, asio::dynamic_buffer(out), ec);  // until the server closes
    return out;
  };
  const auto make = [&](std::chrono::nanoseconds read, std::chrono::nanoseconds idle, std::chrono::nanoseconds write,
                        Handler h) {
    // A Server can be neither copied nor moved, so it is handed out by pointer.
    auto s = std::make_unique<Server>();
    s->Runtime = &rt_;
    s->Address = "127.0.0.1:0";
    s->ReadTimeout = read;
    s->IdleTimeout = idle;
    s->WriteTimeout = write;
    s->Handler = std::move(h);
    // EXPECT and not ASSERT, since ASSERT returns without a value and this lambda returns the
    // server.
    EXPECT_TRUE(s->Initialize());
    return s;
  };
  const Handler ok = [](ResponseWriter& w, Request&) -> common::Task<void> {
    (void)co_await w.Respond(200, "text/plain", "ok");
  };
  const std::string request = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::io_context ioc;

  {  // a header cut short
    auto s = make(100ms, 10s, 10s, ok);
    auto sock = connect(*s, ioc);
    // The blank line that ends a header is never sent. The idle and write limits are 10 s, so the
    // read time-out of 100 ms is the one that closes.
    asio::write(sock, asio::buffer(std::string_view("GET /a HTTP/1.1\r\nHost:")));
    EXPECT_EQ(rest(sock), "");
    s->Close();
  }
  {  // idle past the read time-out, then past the idle time-out
    auto s = make(100ms, 500ms, 10s, ok);
    auto sock = connect(*s, ioc);
    asio::write(sock, asio::buffer(request));
    std::string first;
    // The search is by case, so the "OK" of the status line does not end it; the body does. The
    // connection stays open, which rules out reading to the end.
    asio::read_until(sock, asio::dynamic_buffer(first), "ok");
    asio::steady_timer pause(ioc, 300ms);  // three read time-outs, within the idle one
    pause.wait();
    asio::write(sock, asio::buffer(request));
    const std::string second = rest(sock);  // then the idle time-out closes it
    EXPECT_TRUE(second.starts_with("HTTP/1.1 200 OK\r\n")) << second;
    EXPECT_TRUE(second.ends_with("\r\n\r\nok")) << second;
    s->Close();
  }
  {  // a client that takes nothing of a long answer
    std::promise<std::string> result;
    auto s = make(10s, 10s, 100ms, [&](ResponseWriter& w, Request&) -> common::Task<void> {
      // Up to 256 writes of 1 MiB are tried, far more than the socket buffers are expected to
      // hold. The client reads nothing, so a write stalls and meets its 100 ms limit.
      const std::string chunk(1 << 20, 'x');
      std::string got = "all written";
      for (int i = 0; i < 256; ++i) {
        if (auto st = co_await w.Write(chunk); !st) {
          got = st.error().Message();
          break;
        }
      }
      result.set_value(got);
    });
    auto sock = connect(*s, ioc);
    asio::write(sock, asio::buffer(request));
    EXPECT_EQ(result.get_future().get(), "write: i/o timeout");
    s->Close();
  }
}

// Close has two stages: after the grace of 10 ms it closes connections, but it still returns only
// when the handler has ended, here after about 300 ms. A handler may therefore use what its owner
// holds until Close returns.
TEST_F(ServerTest, CloseWaitsForRunningHandlers) {
  std::promise<void> entered;
  std::atomic<bool> finished{false};
  s_.ShutdownTimeout = 10ms;
  Start([&](ResponseWriter& w, Request&) -> common::Task<void> {
    entered.set_value();
    // Longer than the grace period: Close must still wait for it.
    asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
    co_await t.async_wait(asio::use_awaitable);
    finished = true;
    co_await w.Respond(200, "text/plain", "late");
  });
  // Exchange blocks until the server closes the connection, so it needs a thread of its own while
  // this one calls Close.
  auto client = std::async(std::launch::async, [&] { return Exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n"); });
  // Without this wait Close could run before the request is handled, and `finished` would stay
  // false.
  entered.get_future().wait();
  s_.Close();
  EXPECT_TRUE(finished);
  // The answer is not checked: the connection may be closed before the handler writes it.
  client.get();
}

TEST_F(ServerTest, UnixSocketReplacesStaleFile) {
  // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
  // characters.
  char dir[] = "/tmp/httpp_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/api.sock";
  {
    asio::io_context ioc;
    // Binding creates the socket file, and closing the acceptor does not remove it. A second bind
    // to the same path fails while the file exists, so the server has to remove it first.
    asio::local::stream_protocol::acceptor stale(ioc, asio::local::stream_protocol::endpoint(path));
  }  // leaves the socket file behind, as a crashed run would
  Start(
      [](ResponseWriter& w, Request& r) -> common::Task<void> {
        co_await w.Respond(200, "text/plain", "remote=[" + r.RemoteAddr + "]");
      },
      "unix://" + path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  asio::io_context ioc;
  asio::local::stream_protocol::socket sock(ioc);
  sock.connect(asio::local::stream_protocol::endpoint(path));
  asio::write(sock, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  std::string out;
  boost::system::error_code ec;
  asio::read(sock, asio::dynamic_buffer(out), ec);
  // A Unix socket peer has no address; the brackets make the empty value visible.
  EXPECT_TRUE(out.ends_with("remote=[]")) << out;
  s_.Close();
  ::unlink(path.c_str());
  ::rmdir(dir);
}

// The trace records who ran and in what order. The router's own middleware wraps everything,
// unmatched requests included, while the group's runs only when one of its routes matches.
TEST(Router, Routes) {
  common::Runtime rt(1);
  Router r;
  std::vector<std::string> trace;
  r.Use([&](Context& c) -> common::Task<void> {
    trace.push_back("mw1");
    // Runs the rest of the chain, so "mw1 end" comes after the handler, and also after an abort
    // further in.
    co_await c.Next();
    trace.push_back("mw1 end");
  });
  auto v3 = r.Group("/v3");
  // Returns without calling Next, and the handler still runs after it; only Abort stops the chain.
  // Abort does not leave this function, so the refused request still records "group" but not
  // "list".
  v3.Use([&](Context& c) -> common::Task<void> {
    if (c.Req.Header.Get("X-Stop") == "1") {
      co_await c.Writer.Respond(401, "", "");
      c.Abort();
    }
    trace.push_back("group");
    co_return;
  });
  auto answer = [&](std::string name) {
    // `name` is copied because it is a parameter that is gone when the returned handler runs;
    // `trace` outlives the router's calls and is taken by reference.
    return [&trace, name](Context& c) -> common::Task<void> {
      trace.push_back(name + " " + c.Param("name"));
      co_return;
    };
  };
  // "*name" takes the rest of the path, slashes included: "/v3/paths/get/cam/1" gives "cam/1".
  // ":name" takes one segment, and the literal "/paths/list" wins over it.
  v3.GET("/paths/get/*name", answer("get"));
  v3.GET("/paths/list", answer("list"));
  v3.GET("/paths/:name", answer("param"));
  v3.POST("/config/paths/add/:name", answer("add"));

  class NullWriter final : public ResponseWriter {
   public:
    httpp::Header& Header() override { return h; }
    void WriteHeader(int s) override {
      // Zero means that no status was written, and only the first one counts, as ResponseWriter
      // requires.
      if (status == 0) status = s;
    }
    common::Task<common::Status> Write(std::string_view d) override {
      if (status == 0) status = 200;
      body += d;
      co_return common::Ok();
    }
    common::Task<common::Status> Flush() override { co_return common::Ok(); }
    common::Result<Hijacked> Hijack() override { return common::Fail("no"); }
    void SetWriteTimeout(std::chrono::nanoseconds) override {}
    httpp::Header h;
    int status = 0;
    std::string body;
  };
  struct Case {
    std::string method, path, header;
    std::vector<std::string> want_trace;
    int want_status;
  };
  // A wanted status of 0 means that the handler ran and wrote nothing. "list " ends in a space
  // because that route has no "name" and Param gives "". A known path with the wrong method gets
  // 404, as an unknown path does.
  const std::vector<Case> cases = {
      {"GET", "/v3/paths/get/cam/1", "", {"mw1", "group", "get cam/1", "mw1 end"}, 0},
      {"GET", "/v3/paths/list", "", {"mw1", "group", "list ", "mw1 end"}, 0},
      {"GET", "/v3/paths/cam1", "", {"mw1", "group", "param cam1", "mw1 end"}, 0},
      {"POST", "/v3/config/paths/add/x", "", {"mw1", "group", "add x", "mw1 end"}, 0},
      {"POST", "/v3/paths/list", "", {"mw1", "mw1 end"}, 404},
      {"GET", "/nothing", "", {"mw1", "mw1 end"}, 404},
      {"GET", "/v3/paths/list", "1", {"mw1", "group", "mw1 end"}, 401},
  };
  for (const auto& c : cases) {
    trace.clear();
    Request req;
    req.Method = c.method;
    req.URL = *common::ParseURL(c.path);
    if (!c.header.empty()) req.Header.Set("X-Stop", c.header);
    NullWriter w;
    RunTask(rt, r.ServeHTTP(w, req));
    EXPECT_EQ(trace, c.want_trace) << c.method << " " << c.path;
    EXPECT_EQ(w.status, c.want_status) << c.method << " " << c.path;
  }
}

TEST(Router, RemoteAddr) {
  struct Case {
    std::string peer, forwarded, real_ip, trusted, want;
  };
  const std::vector<Case> cases = {
      {"10.0.0.1:5000", "", "", "", "10.0.0.1:5000"},
      {"10.0.0.1:5000", "1.2.3.4", "", "", "10.0.0.1:5000"},
      {"10.0.0.1:5000", "1.2.3.4", "", "10.0.0.0/8", "1.2.3.4:5000"},
      {"10.0.0.1:5000", "1.2.3.4, 10.0.0.9", "", "10.0.0.0/8", "1.2.3.4:5000"},
      {"10.0.0.1:5000", "9.9.9.9, 1.2.3.4, 10.0.0.9", "", "10.0.0.0/8", "1.2.3.4:5000"},
      {"10.0.0.1:5000", "2001:db8::5", "", "10.0.0.0/8", "[2001:db8::5]:5000"},
      {"10.0.0.1:5000", "junk", "5.6.7.8", "10.0.0.0/8", "5.6.7.8:5000"},
      {"10.0.0.1:5000", "", "junk", "10.0.0.0/8", "10.0.0.1:5000"},
      {"[::1]:80", "1.2.3.4", "", "::1", "1.2.3.4:80"},
      {"[::1]:80", "", "", "", "[::1]:80"},
  };
  for (const auto& c : cases) {
    Request req;
    req.RemoteAddr = c.peer;
    if (!c.forwarded.empty()) req.Header.Set("X-Forwarded-For", c.forwarded);
    if (!c.real_ip.empty()) req.Header.Set("X-Real-IP", c.real_ip);
    Router r;
    conf::IPNetworks trusted;
    if (!c.trusted.empty()) trusted.push_back(*conf::IPNetwork::Parse(c.trusted));
    r.SetTrustedProxies(trusted);
    std::string got;
    // RemoteAddr needs a Context, which the router makes, so the address is read inside a route.
    // If the route were not reached, `got` would stay empty and the check would fail.
    r.GET("/", [&](Context& ctx) -> common::Task<void> {
      got = RemoteAddr(ctx);
      co_return;
    });
    req.Method = "GET";
    req.URL.Path = "/";
    class Null final : public ResponseWriter {
     public:
      httpp::Header& Header() override { return h; }
      void WriteHeader(int) override {}
      common::Task<common::Status> Write(std::string_view) override { co_return common::Ok(); }
      common::Task<common::Status> Flush() override { co_return common::Ok(); }
      common::Result<Hijacked> Hijack() override { return common::Fail("no"); }
      void SetWriteTimeout(std::chrono::nanoseconds) override {}
      httpp::Header h;
    } w;
    common::Runtime rt(1);
    RunTask(rt, r.ServeHTTP(w, req));
    EXPECT_EQ(got, c.want) << c.peer << " " << c.forwarded;
  }
}

}  // namespace
}  // namespace velm::protocols::httpp
