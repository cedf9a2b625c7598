#include "internal/dashboard/multipart.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/format.hpp"
#include "internal/protocols/httpp/httpp.hpp"

namespace velm::dashboard {

namespace {

// The most blanks allowed after a boundary before its line end.
constexpr size_t kMaxBoundaryPadding = 256;

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A token character of RFC 9110 section 5.6.2.
bool tokenChar(char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The parameters of a header value after its first ";": name (lower case)
// to value, a quoted value unquoted. A backslash escapes only a double
// quote or a backslash and is kept otherwise, as browsers send Windows
// paths ("C:\Videos\clip.mp4") unescaped. False when they do not parse.
bool headerParams(std::string_view s, std::vector<std::pair<std::string, std::string>>& out) {
  while (true) {
    s = trimBlanks(s);
    if (s.empty()) return true;
    if (s.front() != ';') return false;
    s = trimBlanks(s.substr(1));
    if (s.empty()) return true;  // a trailing ";"
    size_t n = 0;
    while (n < s.size() && tokenChar(s[n])) n++;
    if (n == 0) return false;
    std::string name;
    for (const char c : s.substr(0, n)) name += lowerASCII(c);
    s = trimBlanks(s.substr(n));
    if (s.empty() || s.front() != '=') return false;
    s = trimBlanks(s.substr(1));
    std::string value;
    if (!s.empty() && s.front() == '"') {
      size_t i = 1;
      bool closed = false;
      while (i < s.size()) {
        const char c = s[i];
        if (c == '"') {
          closed = true;
          i++;
          break;
        }
        if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) {
          value += s[i + 1];
          i += 2;
          continue;
        }
        value += c;
        i++;
      }
      if (!closed) return false;
      s = s.substr(i);
    } else {
      size_t v = 0;
      while (v < s.size() && tokenChar(s[v])) v++;
      if (v == 0) return false;
      value = std::string(s.substr(0, v));
      s = s.substr(v);
    }
    out.emplace_back(std::move(name), std::move(value));
  }
}

// A boundary character of RFC 2046 section 5.1.1 ("bchars").
bool boundaryChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

// What follows "\r\n--boundary" in `rest`: 1 a real boundary (its "--"
// or blanks and a line end follow), -1 content that only looks like one, 0
// not known before more bytes arrive.
int boundaryFollows(std::string_view rest) {
  if (rest.empty()) return 0;
  if (rest.front() == '-') {
    if (rest.size() < 2) return 0;
    return rest[1] == '-' ? 1 : -1;
  }
  size_t i = 0;
  while (i < rest.size() && i <= kMaxBoundaryPadding && (rest[i] == ' ' || rest[i] == '\t')) i++;
  if (i > kMaxBoundaryPadding) return -1;
  if (i == rest.size()) return 0;
  if (rest[i] != '\r') return -1;
  if (i + 1 == rest.size()) return 0;
  return rest[i + 1] == '\n' ? 1 : -1;
}

}  // namespace

common::Result<std::string> multipartBoundary(std::string_view content_type) {
  const size_t semi = content_type.find(';');
  if (!equalFoldASCII(trimBlanks(content_type.substr(0, semi)), "multipart/form-data")) {
    return common::Fail("the request is not a multipart form");
  }
  std::vector<std::pair<std::string, std::string>> params;
  if (semi == std::string_view::npos || !headerParams(content_type.substr(semi), params)) {
    return common::Fail("the form has no valid boundary");
  }
  for (const auto& [k, v] : params) {
    if (k != "boundary") continue;
    if (v.empty() || v.size() > kMaxBoundary || v.back() == ' ' || !std::all_of(v.begin(), v.end(), boundaryChar)) {
      break;
    }
    return v;
  }
  return common::Fail("the form has no valid boundary");
}

// The body is read as if it began with a line end, so that the first
// boundary, which may open the body, is found like every other one.
multipartParser::multipartParser(std::string boundary) : delimiter_("\r\n--" + boundary), buf_("\r\n") {}

size_t multipartParser::Room() const { return kMultipartBuffer - std::min(kMultipartBuffer, buf_.size() - start_); }

void multipartParser::Push(std::span<const uint8_t> bytes) {
  if (start_ > 0 && (start_ >= buf_.size() / 2 || buf_.size() + bytes.size() > buf_.capacity())) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  buf_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void multipartParser::consume(size_t n) { start_ += n; }

common::Result<multipartParser::Event> multipartParser::fail(std::string message) {
  error_ = common::Error(std::move(message));
  state_ = state::Done;
  return common::Fail(*error_);
}

common::Status multipartParser::parseHeaders(std::string_view block) {
  part_ = multipartPart{};
  std::vector<std::pair<std::string, std::string>> fields;
  while (!block.empty()) {
    const size_t end = block.find("\r\n");
    const std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + 2);
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && !fields.empty()) {
      fields.back().second += " " + std::string(trimBlanks(line));  // an obsolete folded line
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0 ||
        !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), tokenChar)) {
      return common::Fail("multipart: malformed part header");
    }
    fields.emplace_back(std::string(line.substr(0, colon)), std::string(trimBlanks(line.substr(colon + 1))));
  }
  for (const auto& [name, value] : fields) {
    if (equalFoldASCII(name, "Content-Type")) {
      if (part_.contentType.empty()) part_.contentType = value;
      continue;
    }
    if (!equalFoldASCII(name, "Content-Disposition")) continue;
    const std::string_view v = value;
    const size_t semi = v.find(';');
    if (!equalFoldASCII(trimBlanks(v.substr(0, semi)), "form-data")) continue;
    std::vector<std::pair<std::string, std::string>> params;
    if (semi != std::string_view::npos && !headerParams(v.substr(semi), params)) {
      return common::Fail("multipart: malformed Content-Disposition");
    }
    for (auto& [k, pv] : params) {
      if (k == "name") part_.name = std::move(pv);
      if (k == "filename") part_.filename = std::move(pv);
    }
  }
  return common::Ok();
}

common::Result<multipartParser::Event> multipartParser::Next() {
  if (error_) return common::Fail(*error_);
  data_ = {};
  while (true) {
    const std::string_view view = std::string_view(buf_).substr(start_);
    const auto needMore = [this]() -> common::Result<Event> {
      if (finished_) return fail("multipart: unexpected end of the body");
      return Event::NeedMore;
    };
    switch (state_) {
      case state::Done: return Event::End;

      case state::Preamble: {
        size_t from = 0;
        while (true) {
          const size_t p = view.find(delimiter_, from);
          if (p == std::string_view::npos) break;
          const int real = boundaryFollows(view.substr(p + delimiter_.size()));
          if (real == 0) {
            consume(p);
            if (buf_.size() - start_ > kMaxMultipartPreamble) return fail("multipart: no boundary found");
            return needMore();
          }
          if (real > 0) {
            consume(p + delimiter_.size());
            state_ = state::AfterBoundary;
            break;
          }
          from = p + 1;
        }
        if (state_ == state::AfterBoundary) continue;
        // Everything but a possible start of a delimiter is preamble.
        const size_t keep = std::min(view.size(), delimiter_.size() - 1);
        consume(view.size() - keep);
        preamble_ += view.size() - keep;
        if (preamble_ > kMaxMultipartPreamble) return fail("multipart: no boundary found");
        return needMore();
      }

      case state::AfterBoundary: {
        if (view.size() < 2) return needMore();
        if (view.starts_with("--")) {
          state_ = state::Done;
          return Event::End;
        }
        const size_t eol = view.find("\r\n");
        if (eol == std::string_view::npos) {
          if (view.size() > kMaxBoundaryPadding) return fail("multipart: malformed boundary line");
          return needMore();
        }
        consume(eol + 2);
        state_ = state::Headers;
        continue;
      }

      case state::Headers: {
        size_t end = 0;
        size_t skip = 0;
        if (view.starts_with("\r\n")) {
          skip = 2;  // a part without headers
        } else if (const size_t p = view.find("\r\n\r\n"); p != std::string_view::npos) {
          end = p;
          skip = p + 4;
        } else {
          if (view.size() > kMaxMultipartHeader) return fail("multipart: part headers too large");
          return needMore();
        }
        if (end > kMaxMultipartHeader) return fail("multipart: part headers too large");
        if (++parts_ > kMaxMultipartParts) return fail("multipart: too many parts");
        if (auto st = parseHeaders(view.substr(0, end)); !st) return fail(std::string(st.error().Message()));
        consume(skip);
        state_ = state::Content;
        return Event::Part;
      }

      case state::Content: {
        size_t from = 0;
        size_t safe = view.size() - std::min(view.size(), delimiter_.size() - 1);
        while (true) {
          const size_t p = view.find(delimiter_, from);
          if (p == std::string_view::npos) break;
          const int real = boundaryFollows(view.substr(p + delimiter_.size()));
          if (real < 0) {
            from = p + 1;
            continue;
          }
          safe = p;
          if (real > 0 && p == 0) {
            consume(delimiter_.size());
            state_ = state::AfterBoundary;
          }
          break;
        }
        if (state_ == state::AfterBoundary) continue;
        if (safe > 0) {
          data_ = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(view.data()), safe);
          consume(safe);
          return Event::Data;
        }
        return needMore();
      }
    }
  }
}

multipartReader::multipartReader(protocols::httpp::Body& body, std::string boundary)
    : body_(body), parser_(std::move(boundary)), chunk_(kMultipartBuffer) {}

common::Task<common::Result<multipartParser::Event>> multipartReader::next() {
  while (true) {
    auto ev = parser_.Next();
    if (!ev || *ev != multipartParser::Event::NeedMore) co_return ev;
    const size_t room = std::min(parser_.Room(), chunk_.size());
    if (room == 0) co_return common::Fail("multipart: the reader's buffer is full");
    auto n = co_await body_.Read(std::span<uint8_t>(chunk_.data(), room));
    if (!n) co_return common::Fail(n.error());
    if (*n == 0) {
      parser_.Finish();
    } else {
      parser_.Push(std::span<const uint8_t>(chunk_.data(), *n));
    }
  }
}

common::Task<common::Result<std::optional<multipartPart>>> multipartReader::NextPart() {
  pending_ = {};
  if (nextPart_) {
    inPart_ = true;
    auto p = std::move(nextPart_);
    nextPart_.reset();
    co_return p;
  }
  while (!ended_) {
    auto ev = co_await next();
    if (!ev) co_return common::Fail(ev.error());
    if (*ev == multipartParser::Event::Part) {
      inPart_ = true;
      co_return std::optional<multipartPart>(parser_.part());
    }
    if (*ev == multipartParser::Event::End) ended_ = true;
  }
  inPart_ = false;
  co_return std::optional<multipartPart>();
}

common::Task<common::Result<size_t>> multipartReader::Read(std::span<uint8_t> buf) {
  if (buf.empty()) co_return size_t(0);
  while (pending_.empty()) {
    if (!inPart_) co_return size_t(0);
    auto ev = co_await next();
    if (!ev) co_return common::Fail(ev.error());
    switch (*ev) {
      case multipartParser::Event::Data: pending_ = parser_.data(); break;
      case multipartParser::Event::Part:
        nextPart_ = parser_.part();
        inPart_ = false;
        break;
      case multipartParser::Event::End:
        ended_ = true;
        inPart_ = false;
        break;
      case multipartParser::Event::NeedMore: break;
    }
  }
  const size_t n = std::min(buf.size(), pending_.size());
  std::memcpy(buf.data(), pending_.data(), n);
  pending_ = pending_.subspan(n);
  co_return n;
}

}  // namespace velm::dashboard
