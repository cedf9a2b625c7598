/*
 * Builds the two request bodies, posts each with a single HTTP request and turns the outcome into
 * a status. Both senders take the same path: make the request, stop with the parser's error if the
 * URL is bad, preset a failed result, await the exchange, then judge the status code. The Telegram
 * sender also cuts the token out of a URL error and passes a refusal's body through a SAX reader
 * to find its description. The calls share no state.
 */
#include "internal/alert/alert.hpp"

#include <nlohmann/json.hpp>

#include "common/format.hpp"
#include "common/url.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"
#include "internal/httpclient/httpclient.hpp"

namespace velm::alert {

namespace {

// How much of a refusal's body is read for its description.
constexpr size_t kMaxTelegramAnswer = 4096;

// Folds A-Z only, so the bytes of a multi-byte UTF-8 character must match exactly. Comparing the
// sizes first keeps b[i] within range.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Reads the "description" member of a top-level object while the JSON
// parser walks the text, without building the document.
class DescriptionReader {
 public:
  using json = nlohmann::json;

  std::string description;

  bool null() { return Scalar(); }
  bool boolean(bool) { return Scalar(); }
  bool number_integer(json::number_integer_t) { return Scalar(); }
  bool number_unsigned(json::number_unsigned_t) { return Scalar(); }
  bool number_float(json::number_float_t, const json::string_t&) { return Scalar(); }
  bool binary(json::binary_t&) { return Scalar(); }
  // A later match overwrites an earlier one, so the last of several equal keys wins. The key is
  // used up here whether or not it matched.
  bool string(json::string_t& s) {
    if (depth_ == 1 && in_object_ && matched_) description = s;
    matched_ = false;
    return true;
  }
  bool start_object(std::size_t) {
    // Must run before depth_ grows, because it asks whether the object is itself the member's
    // value. With {"description":{"text":"no"}} it sees depth 1, clears the text and drops the
    // match; the inner key then arrives at depth 2 and is ignored.
    Nested();
    if (depth_ == 0) in_object_ = true;
    ++depth_;
    return true;
  }
  bool start_array(std::size_t) {
    Nested();
    ++depth_;
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool key(json::string_t& k) {
    // Set on a mismatch too, so each top-level key replaces the verdict on the one before it.
    if (depth_ == 1) matched_ = EqualFoldASCII(k, "description");
    return true;
  }
  // Returning false makes sax_parse report failure, so a description read before the error is
  // dropped as well.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // A value other than a text for the member: it holds no description.
  bool Scalar() {
    if (depth_ == 1 && matched_) description.clear();
    matched_ = false;
    return true;
  }
  void Nested() {
    if (depth_ == 1 && matched_) description.clear();
    matched_ = false;
  }

  // Number of objects and arrays now open: 1 while the direct members of the top-level value are
  // read.
  int depth_ = 0;
  bool in_object_ = false;
  bool matched_ = false;
};

std::string RedactToken(std::string text, std::string_view token) {
  // The URL appears quoted in the parser's message; each character of the
  // token is quoted on its own, so the quoted token is a substring.
  const std::string quoted = common::Quote(token);
  // Drops the quotation marks at both ends, which would not surround the token inside a longer
  // quoted URL.
  const std::string inner = quoted.substr(1, quoted.size() - 2);
  // An empty needle is found at every position, so there is nothing to replace.
  if (inner.empty()) return text;
  for (size_t pos = text.find(inner); pos != std::string::npos; pos = text.find(inner, pos)) {
    text.replace(pos, inner.size(), "<redacted>");
    // Continues behind the inserted text. A token such as "red" occurs in "<redacted>" itself and
    // would otherwise be found again without end.
    pos += std::string_view("<redacted>").size();
  }
  return text;
}

}  // namespace

std::string TelegramForm(std::string_view chat_id, std::string_view text) {
  return "chat_id=" + common::QueryEscape(chat_id) + "&disable_web_page_preview=true&text=" +
         common::QueryEscape(text);
}

std::string WebhookBody(const common::LocalTime& time, std::string_view level, std::string_view message) {
  const std::string line = common::Sprintf("[VELM Live %s] %s", level, message);
  nlohmann::json body = nlohmann::json::object();  // keys are kept sorted
  body["content"] = line;
  body["level"] = std::string(level);
  body["message"] = std::string(message);
  body["source"] = "VELM Live";
  body["text"] = line;
  body["time"] = time.RFC3339Nano();
  return conf::jsonwrapper::Dump(body);
}

std::string TelegramDescription(std::string_view body) {
  DescriptionReader reader;
  // Not strict: the first value counts, whatever follows it.
  const bool ok = nlohmann::json::sax_parse(body.begin(), body.end(), &reader, nlohmann::json::input_format_t::json,
                                            /*strict=*/false);
  return ok ? reader.description : std::string();
}

// The strings are taken by value because the coroutine may be suspended after the caller's
// arguments are gone.
common::Task<common::Status> SendTelegram(std::string token, std::string chat_id, std::string text,
                                          std::string api_url) {
  while (!api_url.empty() && api_url.back() == '/') api_url.pop_back();
  auto req = httpclient::NewRequest("POST", api_url + "/bot" + token + "/sendMessage", TelegramForm(chat_id, text));
  if (!req) co_return common::Fail(RedactToken(std::string(req.error().Message()), token));
  req->Header.emplace_back("Content-Type", "application/x-www-form-urlencoded");

  // Starts as a failure so that an exception thrown by the exchange leaves an error here, and the
  // test after the try block covers both cases.
  common::Result<httpclient::Response> resp = common::Fail("unable to reach Telegram");
  try {
    resp = co_await httpclient::Do(std::move(*req), kMaxTelegramAnswer);
  } catch (const boost::system::system_error&) {
    // Cancelled before the request started.
  }
  if (!resp) co_return common::Fail("unable to reach Telegram");
  if (resp->StatusCode == 200) co_return common::Ok();
  co_return common::Fail(
      common::Sprintf("Telegram answered %d: %s", resp->StatusCode, TelegramDescription(resp->Body)));
}

common::Task<common::Status> SendWebhook(std::string url, common::LocalTime time, std::string level,
                                         std::string message) {
  auto req = httpclient::NewRequest("POST", url, WebhookBody(time, level, message));
  if (!req) co_return common::Fail(req.error());
  req->Header.emplace_back("Content-Type", "application/json");

  common::Result<httpclient::Response> resp = common::Fail("unable to reach the webhook");
  try {
    resp = co_await httpclient::Do(std::move(*req), 0);  // the body is not read
  } catch (const boost::system::system_error&) {
    // Cancelled before the request started.
  }
  if (!resp) co_return common::Fail("unable to reach the webhook");
  // Accepts the whole 2xx range, unlike the Telegram sender: a receiver that answers 204 without a
  // body has taken the alert.
  if (resp->StatusCode >= 200 && resp->StatusCode <= 299) co_return common::Ok();
  co_return common::Fail(common::Sprintf("the webhook answered %d", resp->StatusCode));
}

}  // namespace velm::alert
