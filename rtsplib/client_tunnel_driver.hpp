// The client's ends of the tunnels that carry RTSP inside HTTP, for servers
// reached through proxies (tunnel_http.hpp and tunnel_ws.hpp give the wire
// format). Each gives a connection on which the client's RTSP connection,
// interleaved media included, runs exactly as over TCP.
//
// - HTTP: two connections paired by a random cookie. The GET's answer body
//   carries the server's bytes; after that answer (status 200 required)
//   the POST's body carries the client's bytes, each write one base64
//   block. The POST's answer is never read.
// - WebSocket: one connection upgraded for the target "/" with the
//   RTSP-over-WebSocket subprotocol; each write is one binary message.
//
// The caller opens the underlying streams (TCP, or TLS for "rtsps") through
// `Open` and bounds the whole setup with `Done`: when it completes, the
// pending I/O is ended and the setup fails with that I/O's error. Whatever
// the setup opened is closed when it fails.
//
//   ClientTunnelSetup s{"host:8554", url, open, done};
//   auto nc = co_await NewClientTunnelHTTP(std::move(s));   // on a strand
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "rtsplib/base/url.hpp"
#include "rtsplib/conn/net_conn.hpp"

namespace rivelka {

// Opens one stream to the server.
using ClientTunnelOpenFunc = std::function<common::Task<common::Result<std::unique_ptr<conn::NetConn>>>()>;
// Completes when the setup must give up.
using ClientTunnelDoneFunc = std::function<common::Task<void>()>;

struct ClientTunnelSetup {
  // The server's "host:port", the value of "Host".
  std::string Addr;
  // The URL of the request that opens the connection, if any.
  std::optional<base::URL> URL;
  ClientTunnelOpenFunc Open;
  ClientTunnelDoneFunc Done;
};

// The request target of the HTTP tunnel's requests: the URL's path ("/"
// when it is empty or there is no URL), then "?" and the query when there
// is one.
[[nodiscard]] std::string ClientTunnelRequestTarget(const std::optional<base::URL>& u);

// A tunnel's cookie: a random version-4 UUID in lower case without its
// hyphens, 32 hexadecimal digits.
[[nodiscard]] std::string NewClientTunnelID();

// Runs on the caller's strand. Fails with the error of Open, of a write or
// read of the setup, the HTTP reader's error, or "bad status code: %v" for
// a GET answered with another status than 200.
[[nodiscard]] common::Task<common::Result<std::unique_ptr<conn::NetConn>>> NewClientTunnelHTTP(
    ClientTunnelSetup s);

// Runs on the caller's strand. Fails with the error of Open, of the
// handshake's write or read, the HTTP reader's error, or "websocket: bad
// handshake".
[[nodiscard]] common::Task<common::Result<std::unique_ptr<conn::NetConn>>> NewClientTunnelWebSocket(
    ClientTunnelSetup s);

}  // namespace rivelka
