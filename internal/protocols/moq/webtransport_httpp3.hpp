// The WebTransport layer of Media over QUIC on our HTTP/3 stack: the dialer
// the client uses by default, and sessions of either side as
// `WebTransportSession`s.
//
//   auto dialer = NewHTTP3WebTransportDialer(config);   // one UDP socket per dial
//   auto [response, session] = *co_await (*dialer)->Dial("https://relay:4443/live/cam");
//   ...
//   session->CloseWithError(0, "");
//   co_await (*dialer)->Stop();                         // connection and socket gone
#pragma once

#include <memory>

#include "common/error.hpp"
#include "internal/protocols/moq/conn.hpp"

namespace velm::protocols::httpp3 {
class Session;
}  // namespace velm::protocols::httpp3

namespace velm::protocols::moq {

// A dialer of the HTTP/3 stack. Dial opens a UDP socket of its own, connects
// with ALPN "h3" (trusting the server by the config's pin when given) and
// sends the extended CONNECT offering the config's application protocols;
// the response's "WT-Protocol" field is the response's Protocol. Stop ends
// the connection and closes the socket.
[[nodiscard]] common::Result<std::shared_ptr<WebTransportDialer>> NewHTTP3WebTransportDialer(
    WebTransportDialerConfig config);

// A WebTransport session of the HTTP/3 stack as a `WebTransportSession`.
// Close codes are cut to the 32 bits a session's close carries.
[[nodiscard]] std::shared_ptr<WebTransportSession> WrapHTTP3Session(std::shared_ptr<httpp3::Session> session);

}  // namespace velm::protocols::moq
