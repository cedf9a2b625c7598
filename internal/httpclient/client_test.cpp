#include "internal/httpclient/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/runtime.hpp"
#include "common/test_util.hpp"
#include "tests/support/http_stand_in.hpp"

// The answers below name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velm::httpclient {
namespace {

using namespace std::chrono_literals;
using common::testing::ErrorOf;
namespace asio = common::asio;

// The shared stand-in server, seen through the fields these tests use: each
// request is answered with what the test's handler returns, connections are
// kept alive as HTTP/1.1 does, and the handler may ask to close the
// connection without answering.
class Server {
 public:
  // A header that the request did not carry is compared as an empty string in the tests, so "no
  // cookie" is written as "".
  struct Seen {
    std::string target;
    std::string cookie;
    std::string authorization;
    int conn = 0;  // which connection carried it, from 1
  };
  // The tests fill this with designated initializers, which C++ accepts only in declaration order:
  // moving a field here can break answers that set several.
  struct Answer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> header;
    std::string body;
    bool chunked = false;
    bool drop = false;         // close the connection without answering
    bool close_after = false;  // answer, then close
    bool hang = false;         // never answer
  };
  using Handler = std::function<Answer(const std::string& target)>;

  explicit Server(Handler handler)
      : server_([handler = std::move(handler)](const testsupport::HTTPRequest& req) {
          const Answer a = handler(req.Target);
          return testsupport::HTTPAnswer{.Status = a.status,
                                         .Body = a.body,
                                         .Chunked = a.chunked,
                                         .Hang = a.hang,
                                         .Header = a.header,
                                         .Drop = a.drop,
                                         .Close = a.close_after};
        }) {}

  std::string URL(std::string_view path) const { return server_.URL() + std::string(path); }
  // Returns a snapshot in the order of arrival. Requests made later do not appear in it, so a test
  // that goes on must call this again.
  std::vector<Seen> Requests() const {
    std::vector<Seen> out;
    for (const auto& r : server_.Requests()) {
      out.push_back({r.Target, r.Get("Cookie"), r.Get("Authorization"), r.Connection});
    }
    return out;
  }

 private:
  testsupport::HTTPStandIn server_;
};

// Runs one request on the runtime while the test thread waits. A URL refused by NewRequest comes
// back through the same Result as a failure of Do, so callers check both in one way.
common::Result<ClientResponse> Get(common::Runtime& rt, Client& c, const std::string& url, size_t max_body = 1 << 20) {
  // Capturing by reference is sound only because get() below blocks until the coroutine has
  // finished; without that wait, url and c could be gone while it still runs.
  auto task = [&]() -> common::Task<common::Result<ClientResponse>> {
    auto req = NewRequest("GET", url, "");
    if (!req) co_return common::Fail(req.error());
    co_return co_await c.Do(std::move(*req), max_body);
  };
  return asio::co_spawn(rt.MakeStrand(), task, asio::use_future).get();
}

// Folds a failure into the returned text, so that a failed comparison prints the reason instead of
// an empty body.
std::string BodyOf(const common::Result<ClientResponse>& r) {
  return r ? std::string(r->Body.begin(), r->Body.end()) : "error: " + r.error().String();
}

TEST(Client, KeepsConnectionsAlive) {
  common::Runtime rt(2);
  Server server([](const std::string& target) { return Server::Answer{.body = "at " + target}; });
  Client c;
  EXPECT_EQ(BodyOf(Get(rt, c, server.URL("/a"))), "at /a");
  EXPECT_EQ(BodyOf(Get(rt, c, server.URL("/b"))), "at /b");
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  // Both requests on connection 1: the second went out on the connection kept from the first.
  EXPECT_EQ(seen[0].conn, 1);
  EXPECT_EQ(seen[1].conn, 1);

  // Without keep-alive every request has its own connection.
  Client once;
  once.DisableKeepAlives = true;
  EXPECT_EQ(BodyOf(Get(rt, once, server.URL("/c"))), "at /c");
  EXPECT_EQ(BodyOf(Get(rt, once, server.URL("/d"))), "at /d");
  seen = server.Requests();
  // The numbers go on from 2 because this client does not share the connection that the first
  // client keeps.
  EXPECT_EQ(seen[2].conn, 2);
  EXPECT_EQ(seen[3].conn, 3);
}

TEST(Client, RetriesAConnectionTheServerClosed) {
  common::Runtime rt(2);
  // Declared before the server, whose handler holds a reference to it.
  int n = 0;
  Server server([&n](const std::string&) {
    // The first answer announces keep-alive, then the connection dies
    // with the next request unanswered.
    ++n;
    if (n == 2) return Server::Answer{.drop = true};
    return Server::Answer{.body = "ok"};
  });
  Client c;
  EXPECT_EQ(BodyOf(Get(rt, c, server.URL("/1"))), "ok");
  EXPECT_EQ(BodyOf(Get(rt, c, server.URL("/2"))), "ok");
  auto seen = server.Requests();
  // Two calls give three requests: "/1" answered on connection 1, "/2" dropped there, and "/2"
  // sent again on connection 2. The caller sees only the final "ok".
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].conn, 2);
}

TEST(Client, FollowsRedirects) {
  common::Runtime rt(2);
  Server server([](const std::string& target) {
    if (target == "/live/index.m3u8") {
      // A relative reference with dot segments: resolved against /live/index.m3u8, ".." leaves
      // /live, "." vanishes and the query stays, which gives /other/index.m3u8?x=1.
      return Server::Answer{.status = 302, .header = {{"Location", "../other/./index.m3u8?x=1"}}};
    }
    if (target == "/loop") return Server::Answer{.status = 301, .header = {{"Location", "/loop"}}};
    if (target == "/no-location") return Server::Answer{.status = 302, .body = "here"};
    return Server::Answer{.body = "final " + target};
  });
  Client c;
  auto r = Get(rt, c, server.URL("/live/index.m3u8"));
  EXPECT_EQ(BodyOf(r), "final /other/index.m3u8?x=1");
  ASSERT_TRUE(r);
  // The response reports the URL reached in the end, not the one asked for.
  EXPECT_EQ(r->URL.String(), server.URL("/other/index.m3u8?x=1"));

  EXPECT_EQ(ErrorOf(Get(rt, c, server.URL("/loop"))), "stopped after 10 redirects");
  // Two requests come from the redirect above. The loop adds 11: the original and the 10 redirects
  // followed; the answer to the eleventh is the redirect that fails.
  EXPECT_EQ(server.Requests().size(), 2u + 11u);

  // A redirect status without "Location" has nowhere to lead, so it is handed back as an ordinary
  // response.
  auto plain = Get(rt, c, server.URL("/no-location"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->StatusCode, 302);

  Client none;
  // With a negative limit the same loop is no error: the first 301 is returned as it is.
  none.MaxRedirects = -1;
  auto first = Get(rt, none, server.URL("/loop"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->StatusCode, 301);
}

TEST(Client, KeepsCookiesAndSendsCredentials) {
  common::Runtime rt(2);
  Server server([](const std::string& target) {
    if (target == "/login") {
      // Three cases in one response: a cookie for the whole host, one for /private alone, and one
      // that Max-Age=0 deletes at once and that must never be sent.
      return Server::Answer{.header = {{"Set-Cookie", "session=abc; Path=/; HttpOnly"},
                                       {"Set-Cookie", "other=1; Path=/private"},
                                       {"Set-Cookie", "gone=1; Max-Age=0"}}};
    }
    return Server::Answer{};
  });
  Client c;
  c.Jar = std::make_shared<CookieJar>();
  ASSERT_TRUE(Get(rt, c, server.URL("/login")));
  ASSERT_TRUE(Get(rt, c, server.URL("/seg.ts")));
  ASSERT_TRUE(Get(rt, c, server.URL("/private/x")));
  const std::string with_user = "http://user:pa%20ss@" + server.URL("/auth").substr(7);
  ASSERT_TRUE(Get(rt, c, with_user));
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].cookie, "");
  EXPECT_EQ(seen[1].cookie, "session=abc");
  // The longer path goes first, so "other" (/private) precedes "session" (/) although it was set
  // later.
  EXPECT_EQ(seen[2].cookie, "other=1; session=abc");
  EXPECT_EQ(seen[1].authorization, "");
  EXPECT_EQ(seen[3].authorization, "Basic dXNlcjpwYSBzcw==");  // user:pa ss
}

TEST(Client, CapsTheBody) {
  common::Runtime rt(2);
  Server server([](const std::string& target) {
    return Server::Answer{.body = std::string(10, 'x'), .chunked = target == "/chunked"};
  });
  Client c;
  // Both framings are tried because a chunked body does not announce its total length, so the
  // client cannot learn beforehand whether the limit will be passed.
  for (const std::string path : {"/plain", "/chunked"}) {
    // A body of exactly the limit is complete; truncation begins with the first byte beyond it, as
    // the limit of 9 shows.
    auto exact = Get(rt, c, server.URL(path), 10);
    ASSERT_TRUE(exact) << path;
    EXPECT_FALSE(exact->BodyTruncated) << path;
    EXPECT_EQ(exact->Body.size(), 10u) << path;
    auto over = Get(rt, c, server.URL(path), 9);
    ASSERT_TRUE(over) << path;
    EXPECT_TRUE(over->BodyTruncated) << path;
    EXPECT_EQ(over->Body.size(), 9u) << path;
  }
}

TEST(Client, Failures) {
  common::Runtime rt(2);
  Server server([](const std::string& target) {
    if (target == "/hang") return Server::Answer{.hang = true};
    return Server::Answer{};
  });
  Client c;
  // Needed for "/hang": the default of zero sets no limit, and the test would wait forever.
  c.Timeout = 100ms;
  EXPECT_EQ(ErrorOf(Get(rt, c, server.URL("/hang"))), "request timed out");
  EXPECT_EQ(ErrorOf(Get(rt, c, "ftp://127.0.0.1/x")), "unsupported protocol scheme \"ftp\"");
  // 99999 lies above the highest port, 65535, and is reported as a dial error.
  EXPECT_EQ(ErrorOf(Get(rt, c, "http://127.0.0.1:99999/x")), "dial tcp: invalid port \"99999\"");
}

TEST(Client, UsesTheDialer) {
  common::Runtime rt(2);
  Server server([](const std::string&) { return Server::Answer{.body = "dialed"}; });
  Client c;
  std::vector<std::string> dialed;
  c.Dial = [&dialed](std::string host, std::string port) -> common::Task<common::Result<std::unique_ptr<netconn::Conn>>> {
    // Host and port arrive as separate arguments; they are noted before being moved into the real
    // dialer.
    dialed.push_back(host + " " + port);
    co_return co_await DialTCP(std::move(host), std::move(port));
  };
  EXPECT_EQ(BodyOf(Get(rt, c, server.URL("/"))), "dialed");
  ASSERT_EQ(dialed.size(), 1u);
  // Only the first 10 characters, the address and the space, are compared; the port is left out.
  EXPECT_EQ(dialed[0].substr(0, 10), "127.0.0.1 ");
}

TEST(CookieJar, DomainsPathsAndBounds) {
  CookieJar jar;
  const auto u = *common::ParseURL("https://www.example.com/a/b");
  // One line for each rule: host-only, a parent domain, a bare top-level domain (refused), Secure,
  // no "=" at all, and an empty name. The last two are skipped without hindering the others.
  jar.SetCookies(u, {"host=1", "dom=2; Domain=example.com", "tld=3; Domain=com", "sec=4; Secure",
                     "bad", "=novalue"});
  // All three have the same default path, so they come in the order in which they were set.
  EXPECT_EQ(jar.Cookies(*common::ParseURL("https://www.example.com/a/c")), "host=1; dom=2; sec=4");
  EXPECT_EQ(jar.Cookies(*common::ParseURL("http://www.example.com/a/c")), "host=1; dom=2");
  EXPECT_EQ(jar.Cookies(*common::ParseURL("https://cdn.example.com/a")), "dom=2");
  EXPECT_EQ(jar.Cookies(*common::ParseURL("https://www.example.com/other")), "");  // the default path is /a
  // A date in the past deletes the stored cookie, since name, domain and default path are the same
  // as before.
  jar.SetCookies(u, {"dom=x; Domain=example.com; Expires=Thu, 01 Jan 1970 00:00:00 GMT"});
  EXPECT_EQ(jar.Cookies(*common::ParseURL("https://cdn.example.com/a")), "");

  CookieJar many;
  std::vector<std::string> lines;
  for (int i = 0; i < 60; ++i) lines.push_back("c" + std::to_string(i) + "=v");
  // Over the size limit, so it is dropped and pushes out nothing. Had it been stored, c10 would
  // have been evicted too.
  lines.push_back("big=" + std::string(5000, 'x'));
  many.SetCookies(u, lines);
  const std::string sent = many.Cookies(u);
  // Of 60 cookies for one host the newest 50 remain, so c0 to c9 are gone and c10 leads.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), '='), 50);
  EXPECT_EQ(sent.substr(0, 6), "c10=v;");
}

}  // namespace
}  // namespace velm::httpclient
