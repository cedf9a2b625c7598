// Sends one alert as the dashboard and the Go Live server do.
//
//   alert_send telegram <api address> <bot token> <chat id> <text>
//   alert_send webhook <url> <level> <message>
//
// The webhook's time is fixed (2024-03-05T15:07:09.5+01:00) so that its body
// can be compared byte for byte. HTTPS trusts the system's authorities (or
// SSL_CERT_FILE). Each call is bounded by a 10 s time-out, as the callers
// bound theirs. Prints "ok" and exits 0, or prints "ERR: <message>" on
// standard error and exits 1.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <variant>

#include "common/runtime.hpp"
#include "internal/alert/alert.hpp"

namespace e2e_tools::alert_send {

namespace {

namespace asio = common::asio;

common::Task<common::Status> WithTimeout(common::Task<common::Status> send) {
  using namespace boost::asio::experimental::awaitable_operators;
  asio::steady_timer timeout(co_await asio::this_coro::executor, std::chrono::seconds(10));
  auto which = co_await (std::move(send) || timeout.async_wait(asio::use_awaitable));
  if (which.index() == 1) co_return common::Fail("timed out");
  co_return std::get<0>(std::move(which));
}

}  // namespace

int Main(int argc, char** argv) {
  using namespace std::chrono;
  const std::string kind = argc > 1 ? argv[1] : "";
  if (!((kind == "telegram" && argc == 6) || (kind == "webhook" && argc == 5))) {
    std::fputs("usage: alert_send telegram <api address> <token> <chat id> <text>\n"
               "       alert_send webhook <url> <level> <message>\n",
               stderr);
    return 2;
  }
  common::Task<common::Status> send =
      kind == "telegram"
          ? velm::alert::SendTelegram(argv[3], argv[4], argv[5], argv[2])
          : velm::alert::SendWebhook(argv[2],
                                     common::LocalTime{sys_days{2024y / March / 5} + 14h + 7min + 9s + 500ms, 3600},
                                     argv[3], argv[4]);
  common::Runtime rt(1);
  const auto st = asio::co_spawn(rt.MakeStrand(), WithTimeout(std::move(send)), asio::use_future).get();
  rt.Stop();
  if (!st) {
    std::fprintf(stderr, "ERR: %s\n", st.error().String().c_str());
    return 1;
  }
  std::puts("ok");
  return 0;
}

}  // namespace e2e_tools::alert_send
