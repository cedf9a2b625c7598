// RTSP carried inside HTTP: what the server sees of a new connection before
// it is RTSP, and the HTTP answers of the tunnels.
//
// A connection whose first 4 bytes are "GET " or "POST" (case-sensitive,
// so that an RTSP GET_PARAMETER is not taken for one) opens with an HTTP
// request. `HTTPRequestReader` gathers its header block, at most
// `MaxHTTPHeaderSize` bytes, and parses it; the bytes after the block
// (the start of a POST half's body, or data sent behind a WebSocket
// handshake) stay in `Rest`. Then:
//
// - a GET with "Accept: application/x-rtsp-tunnelled" or a POST with
//   "Content-Type: application/x-rtsp-tunnelled", and a non-empty
//   "X-Sessioncookie", is one half of an HTTP tunnel (`IsHTTPTunnel`),
//   answered with `HTTPTunnelResponse`; the GET half carries the server's
//   bytes raw, the POST half's body the peer's bytes in base64;
// - a WebSocket handshake offering the RTSP-over-WebSocket subprotocol is
//   upgraded (`IsWebSocketTunnel`, tunnel_ws.hpp);
// - anything else gets `HTTPBadRequestResponse` and the connection ends.
//
//   HTTPRequestReader r;
//   auto done = r.Push(received);       // false: more bytes needed
//   if (!done) ... end the connection with done.error()
//   if (*done && IsHTTPTunnel(r.Request())) ...
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace rivelka {

// The largest header block of the HTTP request that opens a tunnel.
inline constexpr size_t MaxHTTPHeaderSize = 8192;

inline constexpr std::string_view HTTPTunnelContentType = "application/x-rtsp-tunnelled";

// The first bytes of a connection that opens with an HTTP request.
[[nodiscard]] bool IsHTTPStart(common::ByteView first4);

struct HTTPRequest {
  std::string Method;
  std::string Target;
  int VersionMinor = 1;  // of HTTP/1.x
  // In arrival order; names as received.
  std::vector<std::pair<std::string, std::string>> Header;
  // Bytes received after the header block.
  common::Bytes Rest;

  // The first value of the header with this name (matched without regard
  // to case), or empty.
  [[nodiscard]] std::string_view First(std::string_view name) const;
};

class HTTPRequestReader {
 public:
  // Takes the next received bytes. Returns true once the request is
  // complete (later bytes belong to Rest). Fails with "HTTP header block
  // is too large" past MaxHTTPHeaderSize, or "invalid HTTP request line"
  // and "invalid HTTP header line" (with the line) for a malformed block.
  [[nodiscard]] common::Result<bool> Push(common::ByteView in);
  [[nodiscard]] HTTPRequest& Request() noexcept { return req_; }

 private:
  [[nodiscard]] common::Status Parse(std::string_view block);

  std::string buf_;
  bool done_ = false;
  HTTPRequest req_;
};

[[nodiscard]] bool IsHTTPTunnel(const HTTPRequest& req);

// The answer of a server to a client's HTTP request, as a tunnel's client
// reads it: the status line and the header block; what follows the block
// belongs to the tunnel and stays in Rest.
struct HTTPResponse {
  int VersionMinor = 1;  // of HTTP/1.x
  int StatusCode = 0;
  std::string Reason;
  std::vector<std::pair<std::string, std::string>> Header;
  common::Bytes Rest;

  [[nodiscard]] std::string_view First(std::string_view name) const;
};

class HTTPResponseReader {
 public:
  // As HTTPRequestReader::Push; a malformed block fails with "malformed
  // HTTP response" (with the status line) or "invalid HTTP header line".
  [[nodiscard]] common::Result<bool> Push(common::ByteView in);
  [[nodiscard]] HTTPResponse& Response() noexcept { return res_; }

 private:
  [[nodiscard]] common::Status Parse(std::string_view block);

  std::string buf_;
  bool done_ = false;
  HTTPResponse res_;
};

// The two requests of a tunnel's client, for the request target (path and
// query of the RTSP URL), the server's "host:port" and the tunnel's cookie:
// the GET whose answer carries the server's bytes, and the POST whose
// body carries the client's bytes in base64.
[[nodiscard]] std::string HTTPTunnelGETRequest(std::string_view target, std::string_view host,
                                               std::string_view cookie);
[[nodiscard]] std::string HTTPTunnelPOSTRequest(std::string_view target, std::string_view host,
                                                std::string_view cookie);

// "HTTP/1.<minor> 200 OK" with the no-cache headers of the tunnel.
[[nodiscard]] std::string HTTPTunnelResponse(int version_minor);
// "HTTP/1.<minor> 400 Bad Request" with an empty body.
[[nodiscard]] std::string HTTPBadRequestResponse(int version_minor);

}  // namespace rivelka
