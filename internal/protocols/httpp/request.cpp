// Header fields, request helpers, the request log form and the origin check.
#include <re2/re2.h>

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <cstring>

#include "common/encoding.hpp"
#include "common/format.hpp"
#include "internal/netconn/conn.hpp"
#include "internal/protocols/httpp/httpp.hpp"
#include "internal/protocols/httpp/redacted_query.hpp"

namespace velm::protocols::httpp {

namespace {

// Accepts the characters that HTTP allows in a field name. CanonicalHeaderKey leaves a name alone
// as soon as one character fails here.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating zero of the list, so without the second test a '\0' would
  // count as a token character.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// The result is a view into the argument, so it must not outlive the text it was cut from. Text
// made only of blanks gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Request headers whose values never reach the log.
constexpr std::array<std::string_view, 6> kRequestHeadersToRedact{
    "Authorization", "Cookie", "Proxy-Authorization", "Set-Cookie", "X-Api-Key", "X-Auth-Token"};

// Query keys whose values never reach the log.
constexpr std::array<std::string_view, 5> kQueryKeysToRedact{"token", "jwt", "key", "pass", "passphrase"};

// Bodies that the log shows (session descriptions).
constexpr std::array<std::string_view, 2> kBodyContentToLog{"application/sdp", "application/trickle-ice-sdpfrag"};

// In bytes. It also bounds how much RequestForLog takes from the body before the handler runs: at
// most 10241 bytes.
constexpr size_t kMaxLoggedBody = 10240;

// The request URI with the values of secret query keys replaced.
std::string RedactQuery(std::string_view uri) {
  const size_t q = uri.find('?');
  // Without a '?' there is no query, so the URI comes back unchanged.
  if (q == std::string_view::npos) return std::string(uri);
  std::string out(uri.substr(0, q + 1));
  std::string_view query = uri.substr(q + 1);
  bool first = true;
  while (true) {
    const size_t amp = query.find('&');
    // For the last pair amp is npos, and substr then takes all that is left.
    const std::string_view pair = query.substr(0, amp);
    // The separator is written for empty pairs too, so "a=1&&b=2" and a trailing '&' come out as
    // they went in.
    if (!first) out += '&';
    first = false;
    const size_t eq = pair.find('=');
    // The key is compared in unescaped form, so "%74oken=abc" is caught as "token".
    const auto key = common::QueryUnescape(pair.substr(0, eq));
    // A pair without '=' has no value to hide and is copied whole.
    const bool secret = eq != std::string_view::npos && key &&
                        std::find(kQueryKeysToRedact.begin(), kQueryKeysToRedact.end(), *key) !=
                            kQueryKeysToRedact.end();
    if (secret) {
      // The key is copied as it was written, escapes included, up to and including the '='. Thus
      // "/s?token=ab&x=1" becomes "/s?token=<redacted>&x=1".
      out += pair.substr(0, eq + 1);
      out += "<redacted>";
    } else {
      out += pair;
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return out;
}

// A body that yields bytes read ahead, then the rest of the original body.
class PrefixedBody final : public Body {
 public:
  // rest must not be null, as SetReadTimeout and reads past the prefix go through it. With an
  // error given, rest is no longer read: the error stands in for whatever would follow the prefix.
  PrefixedBody(std::string prefix, std::shared_ptr<Body> rest, std::optional<common::Error> error)
      : prefix_(std::move(prefix)), rest_(std::move(rest)), error_(std::move(error)) {}
  common::Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override {
    // A read never mixes prefix and rest. It may return fewer bytes than asked for while the
    // prefix runs out, and the next call goes on to the error or the rest.
    if (pos_ < prefix_.size()) {
      const size_t n = std::min(buf.size(), prefix_.size() - pos_);
      std::memcpy(buf.data(), prefix_.data() + pos_, n);
      pos_ += n;
      co_return n;
    }
    // The error is kept, not consumed, so every later read fails in the same way.
    if (error_) co_return common::Fail(*error_);
    co_return co_await rest_->Read(buf);
  }
  void SetReadTimeout(std::chrono::nanoseconds timeout) override { rest_->SetReadTimeout(timeout); }

 private:
  std::string prefix_;
  size_t pos_ = 0;
  std::shared_ptr<Body> rest_;
  std::optional<common::Error> error_;
};

// "host:port" of an origin or an allowed entry, with the scheme's default
// port; nothing when it does not parse or has no scheme.
std::optional<std::pair<std::string, std::string>> NormalizedOrigin(std::string_view text) {
  auto u = common::ParseURL(text);
  // The scheme is needed both for the default port and for the comparison in IsOriginAllowed.
  if (!u || u->Scheme.empty()) return std::nullopt;
  std::string host = u->Hostname();
  std::string port = u->Port();
  if (port.empty()) {
    if (u->Scheme == "http") port = "80";
    if (u->Scheme == "https") port = "443";
  }
  // A colon in the host means an IPv6 address. The brackets keep its colons apart from the one
  // before the port, as in "[::1]:80".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return std::make_pair(u->Scheme, port.empty() ? host : host + ":" + port);
}

}  // namespace

// The special members are defined here, where conn.hpp is included, because unique_ptr needs the
// complete netconn::Conn to destroy it.
Hijacked::Hijacked() = default;
Hijacked::Hijacked(std::unique_ptr<netconn::Conn> conn, std::string buffered)
    : Conn(std::move(conn)), Buffered(std::move(buffered)) {}
Hijacked::Hijacked(Hijacked&&) noexcept = default;
Hijacked& Hijacked::operator=(Hijacked&&) noexcept = default;
Hijacked::~Hijacked() = default;

// Upper case at the start and after each '-', lower case elsewhere: "x-API-key" becomes
// "X-Api-Key". A name with a character outside the token set is returned untouched, so such names
// match only in the exact same spelling.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (char c : out) {
    if (!IsTokenChar(c)) return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// Gives the first value. An absent field and an empty value look the same here; Has tells them
// apart.
std::string Header::Get(std::string_view name) const {
  const auto it = fields_.find(CanonicalHeaderKey(name));
  return it == fields_.end() || it->second.empty() ? std::string() : it->second.front();
}

std::vector<std::string> Header::Values(std::string_view name) const {
  const auto it = fields_.find(CanonicalHeaderKey(name));
  return it == fields_.end() ? std::vector<std::string>() : it->second;
}

bool Header::Has(std::string_view name) const { return fields_.contains(CanonicalHeaderKey(name)); }

// Replaces all earlier values of the field, while Add keeps them and appends.
void Header::Set(std::string_view name, std::string value) {
  fields_[CanonicalHeaderKey(name)] = std::vector<std::string>{std::move(value)};
}

void Header::Add(std::string_view name, std::string value) {
  fields_[CanonicalHeaderKey(name)].push_back(std::move(value));
}

void Header::Del(std::string_view name) { fields_.erase(CanonicalHeaderKey(name)); }

// A read of zero bytes marks the end of the body. On an error or an oversized body the bytes
// gathered so far are dropped.
common::Task<common::Result<std::string>> ReadAll(Body& body, size_t limit) {
  std::string out;
  std::array<uint8_t, 16384> buf;
  while (true) {
    auto n = co_await body.Read(buf);
    if (!n) co_return common::Fail(n.error());
    if (*n == 0) co_return out;
    // Tested before appending, so out never grows past the limit. With a limit of 10, reads of 6
    // and 4 bytes pass, while 6 and 5 fail.
    if (out.size() + *n > limit) co_return common::Fail("request body too large");
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

std::optional<std::pair<std::string, std::string>> Request::BasicAuth() const {
  const std::string value = Header.Get("Authorization");
  constexpr std::string_view kPrefix = "Basic ";
  // This length test lets the loop below index value without running past its end.
  if (value.size() < kPrefix.size()) return std::nullopt;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    // The scheme name is matched without regard to case. The casts are needed because tolower is
    // undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(value[i])) != std::tolower(static_cast<unsigned char>(kPrefix[i]))) {
      return std::nullopt;
    }
  }
  auto decoded = common::Base64Decode(std::string_view(value).substr(kPrefix.size()));
  if (!decoded) return std::nullopt;
  // text is a view into decoded, so the two parts are copied into strings before returning.
  const std::string_view text = common::AsString(*decoded);
  // The first colon splits the pair, so a password may hold colons itself: "user:a:b" gives "user"
  // and "a:b".
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(text.substr(0, colon)), std::string(text.substr(colon + 1)));
}

// Completes when the task from r.Gone does. The request is held by reference across the wait and
// must outlive it.
common::Task<void> ClientGone(Request& r) {
  if (r.Gone) {
    co_await r.Gone();
    co_return;
  }
  // No session: a wait that only cancellation ends.
  common::asio::steady_timer never(co_await common::asio::this_coro::executor,
                                   std::chrono::steady_clock::time_point::max());
  co_await never.async_wait(common::asio::use_awaitable);
}

common::Task<common::Status> ResponseWriter::Respond(int status, std::string_view content_type, std::string_view body) {
  // Set before WriteHeader, since the header fields go ahead of the body in a response. An empty
  // content_type leaves the field as the caller set it.
  if (!content_type.empty()) Header().Set("Content-Type", std::string(content_type));
  WriteHeader(status);
  if (body.empty()) co_return common::Ok();
  co_return co_await Write(body);
}

// The first "Bearer " value decides and returns at once, even if a Basic value is also present.
// Basic is tried only when no Bearer value is found, and without either the result is empty.
auth::Credentials Credentials(const Request& req) {
  for (const auto& value : req.Header.Values("Authorization")) {
    if (!value.starts_with("Bearer ")) continue;
    const std::string_view rest = std::string_view(value).substr(7);
    const size_t colon = rest.find(':');
    // Exactly one colon means user and password: "Bearer u:p" gives "u" and "p". With no colon or
    // several, as in "Bearer a:b:c", the whole rest goes into the third field.
    if (colon != std::string_view::npos && rest.find(':', colon + 1) == std::string_view::npos) {
      return auth::Credentials{std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 1)), ""};
    }
    return auth::Credentials{"", "", std::string(rest)};
  }
  auth::Credentials c;
  if (auto basic = req.BasicAuth()) {
    c.User = std::move(basic->first);
    c.Pass = std::move(basic->second);
  }
  return c;
}

std::string ParseContentType(std::string_view value) {
  // Parameters are cut off: "application/sdp; charset=utf-8" gives "application/sdp".
  return std::string(TrimSpace(value.substr(0, value.find(';'))));
}

// May consume part of the body, so it swaps req.Body for one that replays those bytes. It must
// therefore finish before the handler starts reading. For the content types that are logged,
// req.Body must be set.
common::Task<std::string> RequestForLog(Request& req) {
  std::string body_part;
  const std::string content_type = ParseContentType(req.Header.Get("Content-Type"));
  const bool log_body =
      std::find(kBodyContentToLog.begin(), kBodyContentToLog.end(), content_type) != kBodyContentToLog.end();
  if (log_body) {
    // Read ahead one byte more than is logged, to know whether more came.
    std::string ahead;
    std::optional<common::Error> failed;
    std::array<uint8_t, 4096> buf;
    while (ahead.size() < kMaxLoggedBody + 1) {
      // The request is capped so that the loop stops at exactly 10241 bytes and never takes more
      // from the body than needed.
      const size_t want = std::min(buf.size(), kMaxLoggedBody + 1 - ahead.size());
      auto n = co_await req.Body->Read(std::span(buf.data(), want));
      if (!n) {
        failed = n.error();
        break;
      }
      if (*n == 0) break;
      ahead.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    // The handler gets what was read, then the rest (or the read's error).
    auto rest = req.Body;
    // Built before ahead is moved into the new body on the next line. A body of 10240 bytes is
    // shown whole; one more byte brings the truncation note.
    body_part = ahead.size() > kMaxLoggedBody ? ahead.substr(0, kMaxLoggedBody) + "\n\n(truncated body)\n" : ahead;
    req.Body = std::make_shared<PrefixedBody>(std::move(ahead), std::move(rest), failed);
    // The log text is empty after a failed read, but req.Body is already replaced, so the handler
    // still meets the bytes and then the error.
    if (failed) co_return std::string();
  } else if (req.ContentLength > 0) {
    body_part = common::Sprintf("(body of %d bytes)", req.ContentLength);
  }

  // An empty method stands for GET.
  std::string out = req.Method.empty() ? "GET" : req.Method;
  out += ' ';
  out += RedactQuery(req.RequestURI.empty() ? req.URL.RequestURI() : req.RequestURI);
  out += common::Sprintf(" HTTP/%d.%d\r\n", req.ProtoMajor, req.ProtoMinor);
  // An absolute request URI already names the host, so the Host line is added only for the other
  // forms.
  if (!req.RequestURI.starts_with("http://") && !req.RequestURI.starts_with("https://")) {
    const std::string host = req.Host.empty() ? req.URL.Host : req.Host;
    if (!host.empty()) out += "Host: " + host + "\r\n";
  }
  for (const auto& [name, values] : req.Header.All()) {
    // An exact comparison, which works because Header::Set and Header::Add store names in
    // canonical form. New entries in the list must be spelled that way, such as "X-Api-Key".
    const bool redact =
        std::find(kRequestHeadersToRedact.begin(), kRequestHeadersToRedact.end(), name) != kRequestHeadersToRedact.end();
    for (const auto& v : values) out += common::Sprintf("%s: %s\r\n", name, redact ? std::string("<redacted>") : v);
  }
  out += "\r\n";
  out += body_part;
  co_return out;
}

bool IsOriginAllowed(std::string_view origin, const std::vector<std::string>& allowed) {
  if (allowed.empty()) return false;
  const auto o = NormalizedOrigin(origin);
  // Comes before the "*" test, so an origin that does not parse or lacks a scheme is refused even
  // when every origin is allowed.
  if (!o) return false;
  for (const auto& entry : allowed) {
    if (entry == "*") return true;
    const auto e = NormalizedOrigin(entry);
    // The scheme must be equal even for wildcard entries; an unusable entry is skipped without
    // ending the search.
    if (!e || e->first != o->first) continue;
    if (e->second == o->second) return true;
    if (e->second.find('*') == std::string::npos) continue;
    // "*." stands for any names ending in a dot, or none; "*" for any text.
    std::string pattern = RE2::QuoteMeta(e->second);
    for (size_t pos = 0; (pos = pattern.find("\\*\\.", pos)) != std::string::npos;) {
      pattern.replace(pos, 4, "(.*\\.)?");
      // Steps over the 7 characters just inserted.
      pos += 7;
    }
    for (size_t pos = 0; (pos = pattern.find("\\*", pos)) != std::string::npos;) {
      pattern.replace(pos, 2, ".*");
      pos += 2;
    }
    RE2::Options options;
    options.set_log_errors(false);
    const RE2 re("^" + pattern + "$", options);
    if (re.ok() && RE2::FullMatch(o->second, re)) return true;
  }
  return false;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    // Codes not listed give an empty text, so callers must be ready for that.
    default: return "";
  }
}

std::string RedactedQuery(std::string_view raw_query) {
  if (raw_query.empty()) return {};
  // RedactQuery looks only behind the first '?', so one is put in front and cut off again
  // afterwards. Further '?' characters in the query are then plain text.
  std::string uri = "?";
  uri += raw_query;
  return RedactQuery(uri).substr(1);
}

std::string QueryWithoutSecrets(std::string_view raw_query) {
  std::string out;
  size_t pos = 0;
  // After the last pair pos becomes size + 1, which ends the loop. With "<=" an empty query still
  // makes one pass, which adds nothing.
  while (pos <= raw_query.size()) {
    size_t end = raw_query.find('&', pos);
    if (end == std::string_view::npos) end = raw_query.size();
    const std::string_view pair = raw_query.substr(pos, end - pos);
    // Without '=' the whole pair is the key, so a bare "token" is left out as well.
    const std::string_view key = pair.substr(0, pair.find('='));
    if (!pair.empty() && key != "pass" && key != "jwt" && key != "token") {
      // Tests out rather than the position, since the first pairs may have been dropped.
      // "token=x&a=1&&b=2" gives "a=1&b=2"; empty pairs vanish.
      if (!out.empty()) out += '&';
      out += pair;
    }
    pos = end + 1;
  }
  return out;
}

}  // namespace velm::protocols::httpp
