#include "internal/alert/alert.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <string>

#include "common/runtime.hpp"
#include "common/test_util.hpp"
#include "tests/support/http_stand_in.hpp"

namespace velm::alert {
namespace {

using namespace std::chrono_literals;
using common::testing::ErrorOf;
using testsupport::ClosedURL;
namespace asio = common::asio;

// A local stand-in for the Bot API or a webhook receiver.
using StandIn = testsupport::HTTPStandIn;

// For the cases in which the caller's time-out, not an answer, has to end the call.
testsupport::HTTPAnswer Hanging() {
  testsupport::HTTPAnswer a;
  a.Hang = true;
  return a;
}

// Blocks the calling thread until the task has returned, so it must not be called from a coroutine
// of the same runtime. An exception that leaves the task is rethrown by get().
common::Status RunTask(common::Runtime& rt, common::Task<common::Status> task) {
  return asio::co_spawn(rt.MakeStrand(), std::move(task), asio::use_future).get();
}

// Runs the task under a caller's time-out that ends it early; returns what
// the task itself returned.
common::Status RunWithTimeout(common::Runtime& rt, common::Task<common::Status> task) {
  std::promise<common::Status> done;
  auto waiter = [&]() -> common::Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    // Stays in place if the task ends by an exception instead of returning a status, so the
    // comparison with the expected text then fails.
    common::Status result = common::Fail("did not return");
    // Stores the status outside the race. The || operator hands back only the winner's value, and
    // here the timer wins; the cancelled task's own return value would be lost.
    auto send = [&]() -> common::Task<void> { result = co_await std::move(task); };
    asio::steady_timer timeout(co_await asio::this_coro::executor, 200ms);
    // When the timer fires, || cancels the send and still waits for it to finish, so result is
    // final on the next line.
    co_await (send() || timeout.async_wait(asio::use_awaitable));
    done.set_value(result);
  };
  // The lambda itself is passed, not the task it returns: co_spawn keeps the callable alive while
  // its coroutine runs, and the captures with it. The captured locals last because this function
  // blocks on the promise.
  asio::co_spawn(rt.MakeStrand(), std::move(waiter), asio::detached);
  return done.get_future().get();
}

// 14:07:09.5 UTC with an offset of 3600 seconds, so the bodies show 15:07:09.5+01:00.
const common::LocalTime kTime{std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + std::chrono::hours(14) +
                                  std::chrono::minutes(7) + std::chrono::seconds(9) + std::chrono::milliseconds(500),
                              3600};

TEST(Telegram, PostsTheForm) {
  common::Runtime rt(2);
  StandIn api({200, R"({"ok":true,"result":{}})"});
  // The text holds characters that would damage a form if left as they are: a bare & would begin a
  // new field and a bare % an escape. The check mark is three UTF-8 bytes, hence three escapes.
  EXPECT_EQ(ErrorOf(RunTask(rt, SendTelegram("123456:ABC-def", "-100123", "Disk almost full: 5% & \xe2\x9c\x93 ok?",
                                         api.URL()))),
            "");
  const auto seen = api.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Method, "POST");
  EXPECT_EQ(seen[0].Target, "/bot123456:ABC-def/sendMessage");
  EXPECT_EQ(seen[0].Get("Host"), api.URL().substr(7));
  EXPECT_EQ(seen[0].Get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].Body,
            "chat_id=-100123&disable_web_page_preview=true&text=Disk+almost+full%3A+5%25+%26+%E2%9C%93+ok%3F");
}

TEST(Telegram, Failures) {
  common::Runtime rt(2);
  struct Case {
    const char* name;
    testsupport::HTTPAnswer answer;
    std::string want;
  };
  // A body that yields no description still gives the status, with nothing after the colon. In the
  // last case the 5000 filler characters exceed the 4096 bytes read, so the JSON is cut inside the
  // filler and does not parse.
  const Case cases[] = {
      {"refused with a description",
       {400, R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})"},
       "Telegram answered 400: Bad Request: chat not found"},
      {"chunked refusal", {403, R"({"description":"Forbidden: bot was blocked"})", true},
       "Telegram answered 403: Forbidden: bot was blocked"},
      {"not JSON", {401, "Unauthorized"}, "Telegram answered 401: "},
      {"description beyond the first 4096 bytes",
       {500, R"({"padding":")" + std::string(5000, 'x') + R"(","description":"late"})"}, "Telegram answered 500: "},
  };
  for (const auto& c : cases) {
    StandIn api(c.answer);
    EXPECT_EQ(ErrorOf(RunTask(rt, SendTelegram("1:A", "2", "m", api.URL()))), c.want) << c.name;
  }
  EXPECT_EQ(ErrorOf(RunTask(rt, SendTelegram("1:A", "2", "m", ClosedURL()))), "unable to reach Telegram");

  StandIn silent(Hanging());
  EXPECT_EQ(ErrorOf(RunWithTimeout(rt, SendTelegram("1:A", "2", "m", silent.URL()))), "unable to reach Telegram");
  // One request shows that the send had reached the server before the time-out and was not
  // repeated.
  EXPECT_EQ(silent.Requests().size(), 1u);
}

TEST(Telegram, ABadAddressNeverShowsTheToken) {
  common::Runtime rt(2);
  // The control byte makes the URL fail to parse, so the error quotes the URL with that byte
  // escaped. Only a search for the token's quoted form can find it there; the raw token would not
  // match.
  const auto err = ErrorOf(RunTask(rt, SendTelegram("99:secret\x01value", "2", "m", "http://127.0.0.1:1")));
  EXPECT_EQ(err, R"(parse "http://127.0.0.1:1/bot<redacted>/sendMessage": net/url: invalid control character in URL)");
}

TEST(Telegram, Description) {
  struct Case {
    std::string_view body;
    std::string_view want;
  };
  // Covers the reader's rules: the last equal key wins, deeper members do not count, a value that
  // is not a text gives nothing, text after the first value is ignored, and a cut document gives
  // nothing.
  const Case cases[] = {
      {R"({"ok":false,"description":"Bad Request"})", "Bad Request"},
      {R"({"Description":"any case"})", "any case"},
      {R"({"description":"first","DESCRIPTION":"last"})", "last"},
      {R"({"nested":{"description":"no"},"list":[{"description":"no"}]})", ""},
      {R"({"description":42})", ""},
      {R"({"description":{"text":"no"}})", ""},
      {R"(["description","no"])", ""},
      {R"("description")", ""},
      {"{\"description\":\"ok\"}\ntrailing text", "ok"},
      {R"({"description":"cut)", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TelegramDescription(c.body), c.want) << c.body;
}

TEST(Webhook, PostsTheJSON) {
  common::Runtime rt(2);
  StandIn hook({204, ""});
  const std::string message = "CPU at 95% <\"hot\">";
  // The query string must reach the receiver as part of the target, and 204 must count as success.
  EXPECT_EQ(ErrorOf(RunTask(rt, SendWebhook(hook.URL() + "/hooks/abc?x=1", kTime, "warn", message))), "");
  const auto seen = hook.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Method, "POST");
  EXPECT_EQ(seen[0].Target, "/hooks/abc?x=1");
  EXPECT_EQ(seen[0].Get("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].Body,
            R"({"content":"[VELM Live warn] CPU at 95% <\"hot\">","level":"warn","message":"CPU at 95% <\"hot\">",)"
            R"("source":"VELM Live","text":"[VELM Live warn] CPU at 95% <\"hot\">",)"
            R"("time":"2024-03-05T15:07:09.5+01:00"})");
}

TEST(Webhook, Failures) {
  common::Runtime rt(2);
  {
    StandIn ok({200, "this body is not read"});
    EXPECT_EQ(ErrorOf(RunTask(rt, SendWebhook(ok.URL(), kTime, "info", "m"))), "");
  }
  {
    StandIn refused({500, "boom"});
    EXPECT_EQ(ErrorOf(RunTask(rt, SendWebhook(refused.URL(), kTime, "info", "m"))), "the webhook answered 500");
  }
  {
    // A redirect status is outside 200-299 and is reported like any other refusal.
    StandIn moved({302, ""});
    EXPECT_EQ(ErrorOf(RunTask(rt, SendWebhook(moved.URL(), kTime, "info", "m"))), "the webhook answered 302");
  }
  EXPECT_EQ(ErrorOf(RunTask(rt, SendWebhook(ClosedURL(), kTime, "info", "m"))), "unable to reach the webhook");
  // This address and the empty one pass the URL parser and fail only in the exchange, hence the
  // general text. The address with a space in its host fails earlier, with the parser's own error.
  EXPECT_EQ(ErrorOf(RunTask(rt, SendWebhook("ftp://127.0.0.1/x", kTime, "info", "m"))), "unable to reach the webhook");
  EXPECT_EQ(ErrorOf(RunTask(rt, SendWebhook("", kTime, "info", "m"))), "unable to reach the webhook");
  EXPECT_EQ(ErrorOf(RunTask(rt, SendWebhook("http://a b/", kTime, "info", "m"))),
            R"(parse "http://a b/": invalid character " " in host name)");

  StandIn silent(Hanging());
  EXPECT_EQ(ErrorOf(RunWithTimeout(rt, SendWebhook(silent.URL(), kTime, "info", "m"))),
            "unable to reach the webhook");
}

TEST(Webhook, Body) {
  // 0xff cannot occur in UTF-8; each place it appears in becomes the three bytes EF BF BD.
  EXPECT_EQ(WebhookBody(kTime, "error", "bad \xff byte"),
            "{\"content\":\"[VELM Live error] bad \xef\xbf\xbd byte\",\"level\":\"error\","
            "\"message\":\"bad \xef\xbf\xbd byte\",\"source\":\"VELM Live\","
            "\"text\":\"[VELM Live error] bad \xef\xbf\xbd byte\",\"time\":\"2024-03-05T15:07:09.5+01:00\"}");
  EXPECT_EQ(TelegramForm("@chan", "a b\nc"), "chat_id=%40chan&disable_web_page_preview=true&text=a+b%0Ac");
}

}  // namespace
}  // namespace velm::alert
