// RTSP carried inside WebSocket (RFC 6455) with the RTSP-over-WebSocket
// subprotocol of ONVIF: the server's handshake and the message framing of
// both ends, free of sockets.
//
// The server takes a handshake whose request is a GET with "Connection:
// Upgrade", "Upgrade: websocket" and the subprotocol as the whole first
// value of "Sec-WebSocket-Protocol" (`IsWebSocketTunnel`; the path is not
// looked at), checks it as RFC 6455 asks (`WebSocketAccept`) and answers
// 101 without selecting a subprotocol. Afterwards the RTSP byte stream
// travels in binary messages: each write is one message, and the receiver
// joins the messages into one stream. A text message ends the connection.
//
//   WebSocketReader rd(/*server=*/true);
//   auto st = rd.Push(received);     // then:
//   rd.TakeData(buf);                // payload bytes of binary messages
//   rd.TakeControl();                // pongs owed, in order
//   rd.Closed();                     // a close frame came
//   auto frame = EncodeWebSocketFrame(WSOpBinary, payload, mask);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "rtsplib/tunnel_http.hpp"

namespace rivelka {

// The subprotocol that RTSP-over-WebSocket peers offer.
inline constexpr std::string_view WebSocketSubprotocol = "rtsp.onvif.org";
// The largest message accepted; a larger one ends the connection.
inline constexpr size_t MaxWebSocketMessageSize = 1024 * 1024;

inline constexpr uint8_t WSOpContinuation = 0;
inline constexpr uint8_t WSOpText = 1;
inline constexpr uint8_t WSOpBinary = 2;
inline constexpr uint8_t WSOpClose = 8;
inline constexpr uint8_t WSOpPing = 9;
inline constexpr uint8_t WSOpPong = 10;

[[nodiscard]] bool IsWebSocketTunnel(const HTTPRequest& req);

// The value of "Sec-WebSocket-Accept" for a key.
[[nodiscard]] std::string WebSocketAcceptKey(std::string_view key);

// The answer to a handshake request: the 101 response, or the error that
// ends the connection together with the HTTP response to write first
// (400, or 426 with "Sec-WebSocket-Version: 13").
struct WebSocketHandshake {
  std::string Response;
  std::optional<common::Error> Error;
};
[[nodiscard]] WebSocketHandshake WebSocketAccept(const HTTPRequest& req);

// The client's opening handshake for the target "/" on `host` ("host:port"),
// with `key` (the base64 of 16 random bytes), offering the subprotocol.
[[nodiscard]] std::string WebSocketClientRequest(std::string_view host, std::string_view key);
// Checks the server's answer to that handshake (RFC 6455, section 4.1):
// 101, the "websocket" and "upgrade" tokens, the accept value of `key`, and
// no subprotocol other than the one offered. Fails with "websocket: bad
// handshake".
[[nodiscard]] common::Status WebSocketCheckResponse(const HTTPResponse& res, std::string_view key);

// One frame: FIN set, the payload masked with `mask` when given (a
// client's frames are masked, a server's are not).
[[nodiscard]] common::Bytes EncodeWebSocketFrame(uint8_t opcode, common::ByteView payload,
                                                 std::optional<std::array<uint8_t, 4>> mask = std::nullopt);

// The incremental reader of one end's incoming frames.
class WebSocketReader {
 public:
  // `server`: the frames come from a client and must be masked; otherwise
  // they come from a server and must not be.
  explicit WebSocketReader(bool server) : server_(server) {}

  // Takes received bytes. Fails with "unxpected message type %v" (the
  // opcode) for a text message, "message is too large" past
  // MaxWebSocketMessageSize, or a framing error; after an error every call
  // fails with it.
  [[nodiscard]] common::Status Push(common::ByteView in);
  // Payload bytes of the binary messages received, in order.
  size_t TakeData(std::span<uint8_t> buf);
  [[nodiscard]] size_t Buffered() const noexcept { return data_.size() - data_pos_; }
  // Pong payloads owed for the pings received.
  std::vector<common::Bytes> TakePongs() { return std::move(pongs_); }
  // A close frame came: nothing more will.
  [[nodiscard]] bool Closed() const noexcept { return closed_; }

 private:
  common::Status Fail(common::Error e);

  bool server_;
  common::Bytes in_;            // bytes of an incomplete frame
  common::Bytes data_;          // message payloads not yet taken from data_pos_ on
  size_t data_pos_ = 0;
  bool in_message_ = false;     // a binary message continues
  size_t message_size_ = 0;     // of the message under way
  std::vector<common::Bytes> pongs_;
  bool closed_ = false;
  std::optional<common::Error> err_;
};

}  // namespace rivelka
