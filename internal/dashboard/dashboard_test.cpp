/*
 * Exercises a running Dashboard through HTTP requests on a loopback port and compares status
 * codes, headers, bodies and log lines with exact expectations. The fixture wires one Dashboard to
 * a fake parent, a captured log and hand-moved clocks; each of its tests calls Start once and then
 * sends requests to the address the listener got. Time passes for the server's login delay and
 * lockout only when a test advances the clock, so minutes of lockout take no real waiting. The URL
 * table at the end needs neither fixture nor listener.
 */
#include "internal/dashboard/dashboard.hpp"

#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "common/test_util.hpp"
#include "internal/dashboard/test_util.hpp"

namespace velm::dashboard {
namespace {

using namespace std::chrono_literals;
using testing::Fetch;
using testing::Reply;

// Owns everything the Dashboard points to. d_ is declared last, so it is destroyed first, while
// the runtime, clocks, log, hub and parent behind its raw pointers still exist; keep it below
// them.
class DashboardTest : public ::testing::Test {
 protected:
  common::Runtime rt_{2};
  common::ManualClock clock_;
  // Kept apart from clock_ because WrongLogin counts armed timers there; a background loop's timer
  // on the same clock could be taken for the login delay.
  common::ManualClock loopClock_;
  testsupport::LogLines log_;
  loghub::Hub logHub_;
  testing::FakeParent parent_;
  Dashboard d_;

  void SetUp() override {
    auto c = std::make_shared<conf::Conf>(conf::Conf::WithDefaults());
    c->Appearance = "dark";
    c->AppearanceAccent = "#ff0066";
    parent_.conf = c;
    parent_.log = &log_;
    d_.Runtime = &rt_;
    // Port 0 lets the system pick a free port, so requests must go to ListenAddress(), not to
    // Address.
    d_.Address = "127.0.0.1:0";
    d_.ReadTimeout = 10s;
    d_.WriteTimeout = 10s;
    d_.LogHub = &logHub_;
    d_.Parent = &parent_;
    d_.Time = &clock_;
    d_.Wall = &clock_;
    d_.LoopTime = &loopClock_;  // the background loops stay still
  }

  // Settings on d_ must be in place before this call. It returns void because ASSERT_TRUE can only
  // be used in a void function.
  void Start(std::string pass) {
    d_.Pass = std::move(pass);
    ASSERT_TRUE(d_.Initialize());
  }

  Reply Get(const std::string& target, std::vector<std::string> headers = {}) {
    return Fetch(d_.ListenAddress(), "GET", target, headers);
  }
  Reply Post(const std::string& target, const std::string& body, std::vector<std::string> headers = {},
             bool origin = true) {
    // Passing origin = false leaves the header out, so a test can omit it or supply its own value.
    if (origin) headers.push_back("X-Requested-With: " + std::string(RequestOriginWord()));
    return Fetch(d_.ListenAddress(), "POST", target, headers, body);
  }
  // A login that waits for the delay of a wrong password on the test clock.
  Reply WrongLogin(const std::string& pass) {
    // Fetch blocks until the reply arrives, and the reply needs this thread to move the clock,
    // hence the second thread. The password is pasted into the JSON unescaped, so it must not hold
    // quotes or backslashes.
    auto reply = std::async(std::launch::async, [&] { return Post("/api/login", R"({"pass":")" + pass + R"("})"); });
    // Wait until the server has armed its delay; advancing earlier would move the clock before the
    // timer exists, and the reply would then never come.
    clock_.AwaitArmed(1);
    EXPECT_EQ(reply.wait_for(0s), std::future_status::timeout);  // the answer waits for the delay
    clock_.Advance(2s);
    return reply.get();
  }
  // Cuts the attributes off, leaving what a browser would send back: "norix_session=ab; Path=/"
  // gives "norix_session=ab". Without a semicolon, find returns npos and the whole value is kept.
  static std::string CookieOf(const Reply& r) {
    const std::string c = r.Header("set-cookie");
    return c.substr(0, c.find(';'));
  }
};

TEST_F(DashboardTest, IndexAndStaticFiles) {
  Start("");
  const Reply index = Get("/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(index.Header("cache-control"), "no-cache");
  EXPECT_EQ(index.Header("x-frame-options"), "DENY");
  EXPECT_NE(index.body.find("<title>VELM Live</title>"), std::string::npos);

  const Reply js = Get("/static/app.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.Header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(js.Header("cache-control"), "no-cache");
  EXPECT_EQ(js.Header("x-frame-options"), "");
  const std::string etag = js.Header("etag");
  EXPECT_TRUE(std::regex_match(etag, std::regex("\"[0-9a-f]{16}\""))) << etag;
  // The script must carry the same word the server expects, or its own POST requests would be
  // refused with 403.
  EXPECT_NE(js.body.find("REQUEST_ORIGIN_WORD = '" + std::string(RequestOriginWord()) + "'"), std::string::npos);

  const Reply head = Fetch(d_.ListenAddress(), "HEAD", "/static/app.js");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  for (const char* h : {"content-type", "content-length", "etag", "cache-control", "accept-ranges"}) {
    EXPECT_EQ(head.Header(h), js.Header(h)) << h;
  }
  // HEAD sends no body yet still announces the length of the body GET would send.
  EXPECT_EQ(head.Header("content-length"), std::to_string(js.body.size()));

  const Reply cached = Get("/static/app.js", {"If-None-Match: " + etag});
  EXPECT_EQ(cached.status, 304);
  EXPECT_EQ(cached.body, "");
  EXPECT_EQ(cached.Header("etag"), etag);

  const Reply icon = Get("/static/icons/logo.svg");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.Header("content-type"), "image/svg+xml");

  // A directory, with or without the trailing slash, and a path with ".." get the same 404 as an
  // unknown name.
  for (const char* missing : {"/static/none.js", "/static/", "/static/../app.js", "/static/icons"}) {
    const Reply r = Get(missing);
    EXPECT_EQ(r.status, 404) << missing;
    EXPECT_EQ(r.Header("cache-control"), "no-cache") << missing;
  }
  EXPECT_EQ(Get("/api/none").status, 404);
  // GET on the same path gives 200; HEAD is answered for static files but not for the index.
  EXPECT_EQ(Fetch(d_.ListenAddress(), "HEAD", "/").status, 404);
}

TEST_F(DashboardTest, SessionReportsWhoMayUseTheDashboard) {
  Start("s3cret");
  const auto s = Get("/api/session").JSON();
  EXPECT_EQ(s["authorized"], false);
  EXPECT_EQ(s["reason"], "login required");
  EXPECT_EQ(s["passwordSet"], true);
  EXPECT_EQ(s["localClient"], true);
  EXPECT_EQ(s["canSaveToFile"], false);
  EXPECT_EQ(s["look"]["appearance"], "dark");
  EXPECT_EQ(s["look"]["appearanceAccent"], "#ff0066");
  EXPECT_EQ(s["look"]["appearanceSize"], 100);
  EXPECT_TRUE(s["look"]["appearanceThemes"].is_array());

  parent_.conf = nullptr;  // no configuration yet: the default look
  const auto bare = Get("/api/session").JSON();
  // The whole object is compared, so an extra key such as appearanceSize would fail here.
  EXPECT_EQ(bare["look"], nlohmann::json::parse(R"({"appearance":"system","appIcon":"auto"})"));
}

TEST_F(DashboardTest, LoginSetsTheCookieAndLogoutEndsTheSession) {
  Start("s3cret");
  // The request-origin header is checked before the body.
  Reply r = Post("/api/login", R"({"pass":"s3cret"})", {}, false);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.JSON()["error"], "missing X-Requested-With header");
  std::string upper(RequestOriginWord());
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The header's value is compared with case: the right word in capitals is refused like a missing
  // header.
  EXPECT_EQ(Post("/api/login", R"({"pass":"s3cret"})", {"X-Requested-With: " + upper}, false).status, 403);

  r = Post("/api/login", "{\"pass\":");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.JSON()["error"].get<std::string>().starts_with("json: ")) << r.body;

  r = Post("/api/login", R"({"pass":"s3cret","stay":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON(), nlohmann::json::parse(R"({"status":"ok"})"));
  const std::string set = r.Header("set-cookie");
  // 64 hex digits are 32 bytes; 604800 seconds are 7 days.
  EXPECT_TRUE(std::regex_match(
      set, std::regex("norix_session=[0-9a-f]{64}; Path=/; Max-Age=604800; HttpOnly; SameSite=Strict")))
      << set;
  const std::string cookie = "Cookie: " + CookieOf(r);
  EXPECT_EQ(log_.Count("info [dashboard] login from 127.0.0.1:"), 1);
  EXPECT_EQ(log_.Count("s3cret"), 0);

  EXPECT_EQ(Get("/api/session", {cookie}).JSON()["authorized"], true);

  r = Post("/api/logout", "", {cookie});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("set-cookie"), "norix_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  // The old cookie is sent again on purpose: the session must be gone on the server, not just
  // cleared in the browser by Max-Age=0.
  EXPECT_EQ(Get("/api/session", {cookie}).JSON()["authorized"], false);
  // Logout needs no session.
  EXPECT_EQ(Post("/api/logout", "").status, 200);
}

TEST_F(DashboardTest, WrongPasswordsAreAnsweredLateAndLockTheHost) {
  Start("s3cret");
  for (int i = 1; i <= 4; ++i) {
    const Reply r = WrongLogin("guess" + std::to_string(i));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.JSON()["error"], "wrong password");
  }
  EXPECT_EQ(log_.Count("warn [dashboard] wrong password from 127.0.0.1"), 4);
  // The fifth miss sets the lock but is itself still answered late and as a plain wrong password;
  // only later attempts see the lockout message.
  const Reply fifth = WrongLogin("guess5");
  EXPECT_EQ(fifth.JSON()["error"], "wrong password");
  EXPECT_EQ(log_.Count("warn [dashboard] too many wrong passwords from 127.0.0.1, locked out for 5m0s"), 1);
  // Locked: even the right password is refused at once (no delay armed).
  const Reply locked = Post("/api/login", R"({"pass":"s3cret"})");
  EXPECT_EQ(locked.status, 401);
  // The 300 seconds run from the moment the fifth password was refused, before its delay.
  // WrongLogin has already advanced 2 s, so 298 s remain, and the message shows whole seconds plus
  // one: 299.
  EXPECT_EQ(locked.JSON()["error"], "too many wrong passwords, try again in 299 seconds");
  // 2 + 297.5 = 299.5 s have passed; the half second left is shown as 1, never as 0.
  clock_.Advance(297500ms);
  EXPECT_EQ(Post("/api/login", R"({"pass":"s3cret"})").JSON()["error"],
            "too many wrong passwords, try again in 1 seconds");
  // Exactly 300 s: the lock ends at the limit itself, not after it.
  clock_.Advance(500ms);
  EXPECT_EQ(Post("/api/login", R"({"pass":"s3cret"})").status, 200);
  // All five wrong passwords begin with "guess", so this shows that none of them reached the log.
  EXPECT_EQ(log_.Count("guess"), 0);
}

TEST_F(DashboardTest, WithoutPasswordThisComputerNeedsNoLogin) {
  Start("");
  const auto s = Get("/api/session").JSON();
  EXPECT_EQ(s["authorized"], true);
  EXPECT_EQ(s["reason"], "");
  EXPECT_EQ(s["passwordSet"], false);
  const Reply r = Post("/api/login", R"({"pass":"x"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.JSON()["error"], "no password is set");
  EXPECT_EQ(log_.Count("warn [dashboard] no password is set ('dashboardPass'): the dashboard can be opened from "
                       "this computer only"),
            1);
}

TEST_F(DashboardTest, LogsItsListenerAndClosesOnce) {
  d_.Address = "127.0.0.1:0";
  Start("pw");
  // The log line and its URL use the configured address, hence port 0 here rather than the port
  // actually bound.
  EXPECT_EQ(log_.Count("info [dashboard] listener opened on 127.0.0.1:0, open http://localhost:0/ in a browser"), 1);
  EXPECT_EQ(d_.InstanceID().size(), 16u);
  d_.Close();
  d_.Close();
  EXPECT_EQ(log_.Count("info [dashboard] listener is closing"), 1);
}

TEST_F(DashboardTest, AnAddressInUseFailsTheStartAndLeavesNothingOpen) {
  Start("");
  Dashboard second;
  second.Runtime = &rt_;
  second.Address = d_.ListenAddress();
  second.ReadTimeout = 10s;
  second.WriteTimeout = 10s;
  second.LogHub = &logHub_;
  second.Parent = &parent_;
  const auto st = second.Initialize();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("Address already in use"), std::string::npos) << st.error().Message();
  second.Close();  // nothing to close
  // Both dashboards log through parent_, so a closing line from either one would be counted.
  EXPECT_EQ(log_.Count("listener is closing"), 0);
}

// The host is always replaced by localhost and only the port is kept: "[::1]:9990" yields 9990
// despite the colons in the host, and "nohost", having no colon, yields an empty port.
TEST(LocalURL, Table) {
  struct Case {
    std::string address;
    bool encryption;
    std::string want;
  };
  const std::vector<Case> cases = {
      {":9990", false, "http://localhost:9990/"},
      {":9990", true, "https://localhost:9990/"},
      {"127.0.0.1:8080", false, "http://localhost:8080/"},
      {"[::1]:9990", false, "http://localhost:9990/"},
      {"nohost", false, "http://localhost:/"},
  };
  for (const auto& c : cases) {
    // LocalURL works from the fields alone, so Initialize is not called.
    Dashboard d;
    d.Address = c.address;
    d.Encryption = c.encryption;
    EXPECT_EQ(d.LocalURL(), c.want) << c.address;
  }
}

}  // namespace
}  // namespace velm::dashboard
