// Byte streams over the tunnels that carry RTSP (tunnel_http.hpp,
// tunnel_ws.hpp), so that an RTSP connection runs over them exactly as
// over TCP.
//
// - `NewHTTPTunnelConn`: the two halves of an HTTP tunnel as one stream:
//   reads decode the POST half's base64 body (starting with the bytes that
//   came behind its header), writes go raw to the GET half. Addresses are
//   those of the POST half; closing closes the POST half, then the GET
//   half.
// - `NewClientHTTPTunnelConn`: the client's end of an HTTP tunnel: reads
//   take the GET half's answer body raw (starting with the bytes that came
//   behind its header), each write (all its buffers) goes on the POST half
//   as one base64 block with its own padding. Addresses are those of the GET
//   half; closing closes the GET half, then the POST half.
// - `NewWebSocketConn`: reads join the payloads of binary messages, each
//   write (all its buffers) is one binary message, masked when this end is
//   the client. A text message or a malformed frame fails the read; a close
//   frame reads as the end of the stream. Pings are not answered: the RTSP
//   peers of the tunnel do not send them, and an answer would need a write
//   while the connection's own write may be pending.
#pragma once

#include <memory>

#include "common/bytes.hpp"
#include "rtsplib/conn/net_conn.hpp"

namespace rivelka {

[[nodiscard]] std::unique_ptr<conn::NetConn> NewHTTPTunnelConn(std::unique_ptr<conn::NetConn> post,
                                                               common::Bytes post_body_start,
                                                               std::unique_ptr<conn::NetConn> get);

[[nodiscard]] std::unique_ptr<conn::NetConn> NewClientHTTPTunnelConn(std::unique_ptr<conn::NetConn> get,
                                                                     common::Bytes get_body_start,
                                                                     std::unique_ptr<conn::NetConn> post);

// `received`: bytes that came behind the handshake.
[[nodiscard]] std::unique_ptr<conn::NetConn> NewWebSocketConn(std::unique_ptr<conn::NetConn> inner, bool server,
                                                              common::Bytes received = {});

}  // namespace rivelka
