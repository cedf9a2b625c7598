// Sends one alert message to a Telegram chat or to a webhook.
//
// Stateless: the dashboard's alert loop and the Go Live server decide what
// to send and to whom, and bound each call by cancelling their task (usually
// after 10 s), for instance:
//
//   using namespace boost::asio::experimental::awaitable_operators;
//   auto sent = co_await (alert::SendTelegram(token, chat, text) || timer.Wait());
//
// Nothing is retried; the caller logs the error or joins those of both
// channels. Each call uses a new connection, closed before it returns.
//
// Errors:
//   "unable to reach Telegram"       no answer (lookup, connection, TLS, I/O,
//                                    cancellation); the cause is left out
//   "Telegram answered %d: %s"       a status other than 200, with the
//                                    "description" of the JSON answer
//   "unable to reach the webhook"    no answer
//   "the webhook answered %d"        a status outside 200-299
// A URL that does not parse fails with the parser's error; for Telegram the
// bot token in it is replaced by "<redacted>", so that the error can be
// logged.
#pragma once

#include <string>
#include <string_view>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "common/local_time.hpp"
#include "internal/conf/build_constants.hpp"

namespace velm::alert {

// Posts the message to the Bot API's sendMessage method of the bot, with
// link previews off. api_url is the Bot API's base address: the build's
// (conf::TelegramAPIURL()) unless a test points it elsewhere.
[[nodiscard]] common::Task<common::Status> SendTelegram(std::string token, std::string chat_id, std::string text,
                                                        std::string api_url = std::string(conf::TelegramAPIURL()));

// Posts a JSON description of the alert to the URL.
[[nodiscard]] common::Task<common::Status> SendWebhook(std::string url, common::LocalTime time, std::string level,
                                                       std::string message);

// The request bodies.
//
// The Telegram form, keys in sorted order:
// "chat_id=<id>&disable_web_page_preview=true&text=<text>", URL-form encoded.
[[nodiscard]] std::string TelegramForm(std::string_view chat_id, std::string_view text);
// The webhook's JSON object, keys in sorted order: "content" and "text" are
// "[VELM Live <level>] <message>", then "level", "message", "source" ("VELM
// Live") and "time" (RFC 3339 with nanoseconds). Invalid UTF-8 in the texts
// is replaced by U+FFFD.
[[nodiscard]] std::string WebhookBody(const common::LocalTime& time, std::string_view level,
                                      std::string_view message);

// The "description" member of a Telegram answer: the first JSON value of
// the body, when it is an object whose last key equal to "description"
// (ASCII letters compared without case) holds a text; empty otherwise.
[[nodiscard]] std::string TelegramDescription(std::string_view body);

}  // namespace velm::alert
