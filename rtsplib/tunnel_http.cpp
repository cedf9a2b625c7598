#include "rtsplib/tunnel_http.hpp"

#include <algorithm>
#include <cctype>

#include "common/format.hpp"

namespace rivelka {

namespace {

bool EqualFoldHTTP(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view TrimHTTP(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

std::string_view FirstOf(const HeaderList& header, std::string_view name) {
  for (const auto& [k, v] : header) {
    if (EqualFoldHTTP(k, name)) return v;
  }
  return {};
}

// Appends received bytes to a header block under way. Returns the length of
// the block (without its empty line) once it is whole, nothing while more is
// needed; fails past MaxHTTPHeaderSize.
common::Result<std::optional<size_t>> CollectHeaderBlock(std::string& buf, common::ByteView in) {
  const size_t old = buf.size();
  buf.append(reinterpret_cast<const char*>(in.data()), in.size());
  // The end of the block may straddle the previous bytes.
  const size_t from = old >= 3 ? old - 3 : 0;
  const size_t end = buf.find("\r\n\r\n", from);
  if (end == std::string::npos) {
    if (buf.size() > MaxHTTPHeaderSize) return common::Fail("HTTP header block is too large");
    return std::optional<size_t>();
  }
  if (end + 4 > MaxHTTPHeaderSize) return common::Fail("HTTP header block is too large");
  return std::optional<size_t>(end);
}

// The header lines of a block whose first line ends at `eol`.
common::Status ParseHeaderLines(std::string_view block, size_t eol, HeaderList& out) {
  while (eol != std::string_view::npos) {
    const size_t start = eol + 2;
    eol = block.find("\r\n", start);
    const std::string_view h = block.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
    const size_t colon = h.find(':');
    const std::string_view name = colon == std::string_view::npos ? std::string_view{} : h.substr(0, colon);
    if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) {
      return common::Fail(common::Sprintf("invalid HTTP header line '%s'", std::string(h).c_str()));
    }
    out.emplace_back(std::string(name), std::string(TrimHTTP(h.substr(colon + 1))));
  }
  return common::Ok();
}

bool IsHTTP1Version(std::string_view v) {
  return v.size() == 8 && v.substr(0, 7) == "HTTP/1." && std::isdigit(static_cast<unsigned char>(v[7]));
}

}  // namespace

bool IsHTTPStart(common::ByteView first4) {
  const std::string_view s(reinterpret_cast<const char*>(first4.data()), first4.size());
  return s == "GET " || s == "POST";
}

std::string_view HTTPRequest::First(std::string_view name) const { return FirstOf(Header, name); }

common::Result<bool> HTTPRequestReader::Push(common::ByteView in) {
  if (done_) {
    req_.Rest.insert(req_.Rest.end(), in.begin(), in.end());
    return true;
  }
  auto end = CollectHeaderBlock(buf_, in);
  if (!end) return common::Fail(std::move(end.error()));
  if (!*end) return false;
  if (auto st = Parse(std::string_view(buf_).substr(0, **end)); !st) return common::Fail(std::move(st.error()));
  req_.Rest.assign(buf_.begin() + static_cast<ptrdiff_t>(**end + 4), buf_.end());
  buf_.clear();
  buf_.shrink_to_fit();
  done_ = true;
  return true;
}

common::Status HTTPRequestReader::Parse(std::string_view block) {
  size_t eol = block.find("\r\n");
  const std::string_view line = block.substr(0, eol);
  // METHOD SP target SP HTTP/1.x
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp1 == 0 || sp2 == sp1 + 1) {
    return common::Fail(common::Sprintf("invalid HTTP request line '%s'", std::string(line).c_str()));
  }
  const std::string_view method = line.substr(0, sp1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!std::all_of(method.begin(), method.end(), IsTokenChar) || !IsHTTP1Version(version)) {
    return common::Fail(common::Sprintf("invalid HTTP request line '%s'", std::string(line).c_str()));
  }
  req_.Method = std::string(method);
  req_.Target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  req_.VersionMinor = version[7] - '0';

  return ParseHeaderLines(block, eol, req_.Header);
}

bool IsHTTPTunnel(const HTTPRequest& req) {
  const bool half = (req.Method == "GET" && req.First("Accept") == HTTPTunnelContentType) ||
                    (req.Method == "POST" && req.First("Content-Type") == HTTPTunnelContentType);
  return half && !req.First("X-Sessioncookie").empty();
}

std::string HTTPTunnelResponse(int version_minor) {
  return common::Sprintf(
      "HTTP/1.%d 200 OK\r\n"
      "Cache-Control: no-cache\r\n"
      "Connection: close\r\n"
      "Content-Type: application/x-rtsp-tunnelled\r\n"
      "Pragma: no-cache\r\n"
      "\r\n",
      version_minor);
}

std::string HTTPBadRequestResponse(int version_minor) {
  return common::Sprintf("HTTP/1.%d 400 Bad Request\r\nContent-Length: 0\r\n\r\n", version_minor);
}

std::string_view HTTPResponse::First(std::string_view name) const { return FirstOf(Header, name); }

common::Result<bool> HTTPResponseReader::Push(common::ByteView in) {
  if (done_) {
    res_.Rest.insert(res_.Rest.end(), in.begin(), in.end());
    return true;
  }
  auto end = CollectHeaderBlock(buf_, in);
  if (!end) return common::Fail(std::move(end.error()));
  if (!*end) return false;
  if (auto st = Parse(std::string_view(buf_).substr(0, **end)); !st) return common::Fail(std::move(st.error()));
  res_.Rest.assign(buf_.begin() + static_cast<ptrdiff_t>(**end + 4), buf_.end());
  buf_.clear();
  buf_.shrink_to_fit();
  done_ = true;
  return true;
}

common::Status HTTPResponseReader::Parse(std::string_view block) {
  const size_t eol = block.find("\r\n");
  const std::string_view line = block.substr(0, eol);
  // HTTP/1.x SP 3DIGIT [SP reason]
  const auto malformed = [&] {
    return common::Fail(common::Sprintf("malformed HTTP response '%s'", std::string(line).c_str()));
  };
  if (line.size() < 12 || !IsHTTP1Version(line.substr(0, 8)) || line[8] != ' ' ||
      (line.size() > 12 && line[12] != ' ')) {
    return malformed();
  }
  int code = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return malformed();
    code = code * 10 + (line[i] - '0');
  }
  if (code < 100) return malformed();
  res_.VersionMinor = line[7] - '0';
  res_.StatusCode = code;
  res_.Reason = line.size() > 13 ? std::string(line.substr(13)) : std::string();
  return ParseHeaderLines(block, eol, res_.Header);
}

std::string HTTPTunnelGETRequest(std::string_view target, std::string_view host, std::string_view cookie) {
  return common::Sprintf(
      "GET %s HTTP/1.1\r\n"
      "Host: %s\r\n"
      "X-Sessioncookie: %s\r\n"
      "Accept: application/x-rtsp-tunnelled\r\n"
      "\r\n",
      std::string(target).c_str(), std::string(host).c_str(), std::string(cookie).c_str());
}

std::string HTTPTunnelPOSTRequest(std::string_view target, std::string_view host, std::string_view cookie) {
  return common::Sprintf(
      "POST %s HTTP/1.1\r\n"
      "Host: %s\r\n"
      "X-Sessioncookie: %s\r\n"
      "Content-Type: application/x-rtsp-tunnelled\r\n"
      "Content-Length: 30000\r\n"
      "\r\n",
      std::string(target).c_str(), std::string(host).c_str(), std::string(cookie).c_str());
}

}  // namespace rivelka
