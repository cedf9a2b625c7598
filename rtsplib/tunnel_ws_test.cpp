/*
 * Exercises the WebSocket handshake and framing without a network. Handshake tests derive variants
 * from one valid request, parse them with HTTPRequestReader and pass the result to
 * IsWebSocketTunnel or WebSocketAccept. Frame tests encode with EncodeWebSocketFrame and read back
 * with WebSocketReader, so encoder and reader check each other, while error cases also use
 * hand-made headers.
 */
#include "rtsplib/tunnel_ws.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/test_util.hpp"

namespace rivelka {
namespace {

using common::testing::ErrorOf;

common::ByteView WSV(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Uses EXPECT because the fatal ASSERT macros work only in functions returning void. The request
// is returned by value, since the reader ends with this function.
HTTPRequest ParseWS(std::string_view text) {
  HTTPRequestReader r;
  auto done = r.Push(WSV(text));
  EXPECT_TRUE(done && *done) << text;
  return r.Request();
}

const std::string kHandshake =
    "GET / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Protocol: rtsp.onvif.org\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

// Changes the first occurrence only. `from` has to be present: otherwise find gives npos and
// std::string::replace throws.
std::string Replace(std::string s, std::string_view from, std::string_view to) {
  s.replace(s.find(from), from.size(), to);
  return s;
}

TEST(TunnelWebSocket, AcceptKey) {
  // RFC 6455 section 1.3.
  EXPECT_EQ(WebSocketAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(TunnelWebSocket, IsTunnel) {
  struct Case {
    const char* name;
    std::string text;
    bool tunnel;
  };
  // The header values must match whole, so offering a second subprotocol or writing "upgrade" in
  // lower case makes the answer false, while the path makes no difference.
  const Case cases[] = {
      {"handshake", kHandshake, true},
      {"other subprotocol", Replace(kHandshake, "rtsp.onvif.org", "chat"), false},
      {"two subprotocols", Replace(kHandshake, "rtsp.onvif.org", "rtsp.onvif.org, chat"), false},
      {"no subprotocol", Replace(kHandshake, "Sec-WebSocket-Protocol: rtsp.onvif.org\r\n", ""), false},
      {"lower-case upgrade", Replace(kHandshake, "Connection: Upgrade", "Connection: upgrade"), false},
      {"POST", Replace(kHandshake, "GET", "POST"), false},
      {"another path", Replace(kHandshake, "GET /", "GET /cam"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsWebSocketTunnel(ParseWS(c.text)), c.tunnel) << c.name;
}

TEST(TunnelWebSocket, Handshake) {
  auto ok = WebSocketAccept(ParseWS(kHandshake));
  ASSERT_FALSE(ok.Error) << ok.Error->Message();
  EXPECT_EQ(ok.Response,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  // The client offered a subprotocol, yet the answer must not name one.
  EXPECT_EQ(ok.Response.find("Sec-WebSocket-Protocol"), std::string::npos);

  struct Case {
    const char* name;
    std::string text;
    const char* status;
  };
  // Each case breaks one condition. The two bytes appended after the blank line end up in Rest,
  // the short key decodes to 3 bytes, and the HTTP/1.0 request must be refused with its own
  // version in the status line.
  const Case cases[] = {
      {"version 8", Replace(kHandshake, "Version: 13", "Version: 8"), "HTTP/1.1 426 Upgrade Required\r\n"},
      {"no key", Replace(kHandshake, "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", ""),
       "HTTP/1.1 400 Bad Request\r\n"},
      {"short key", Replace(kHandshake, "dGhlIHNhbXBsZSBub25jZQ==", "YWJj"), "HTTP/1.1 400 Bad Request\r\n"},
      {"data before the answer", kHandshake + "\x82\x80", "HTTP/1.1 400 Bad Request\r\n"},
      {"HTTP/1.0", Replace(kHandshake, "HTTP/1.1", "HTTP/1.0"), "HTTP/1.0 400 Bad Request\r\n"},
  };
  for (const auto& c : cases) {
    auto r = WebSocketAccept(ParseWS(c.text));
    EXPECT_TRUE(r.Error) << c.name;
    // Only the status line is compared; the headers after it are free to differ.
    EXPECT_EQ(r.Response.substr(0, std::string_view(c.status).size()), c.status) << c.name;
  }
}

TEST(TunnelWebSocket, Frames) {
  const std::array<uint8_t, 4> mask = {0x11, 0x22, 0x33, 0x44};
  // The three sizes select the three length forms: 5 fits the second byte, 300 needs two more
  // bytes and 70000 needs eight.
  const common::Bytes small(5, 'a');
  const common::Bytes mid(300, 'b');
  const common::Bytes large(70000, 'c');
  // A request split over several messages, a fragmented message, a ping
  // in between, an empty message.
  common::Bytes stream;
  auto add = [&](const common::Bytes& b) { stream.insert(stream.end(), b.begin(), b.end()); };
  add(EncodeWebSocketFrame(WSOpBinary, small, mask));
  add(EncodeWebSocketFrame(WSOpPing, common::Bytes{'p'}, mask));
  add(EncodeWebSocketFrame(WSOpBinary, mid, mask));
  add(EncodeWebSocketFrame(WSOpBinary, {}, mask));
  common::Bytes first_part = EncodeWebSocketFrame(WSOpBinary, small, mask);
  // Clears FIN, turning 0x82 into 0x02, so that the continuation added next belongs to the same
  // message.
  first_part[0] &= 0x7F;  // not final
  add(first_part);
  add(EncodeWebSocketFrame(WSOpContinuation, small, mask));
  add(EncodeWebSocketFrame(WSOpBinary, large, mask));
  common::Bytes want;
  // The ping and the empty message add nothing here; the two `small` entries in a row are the
  // halves of the fragmented message.
  for (const auto* p : {&small, &mid, &small, &small, &large}) want.insert(want.end(), p->begin(), p->end());

  // Split at a spread of places (every place of the first 400 bytes).
  for (size_t cut = 0; cut <= stream.size(); cut += cut < 400 ? 1 : 997) {
    WebSocketReader r(true);
    ASSERT_TRUE(r.Push(common::ByteView(stream.data(), cut))) << cut;
    ASSERT_TRUE(r.Push(common::ByteView(stream.data() + cut, stream.size() - cut))) << cut;
    // Sized by Buffered, so a single TakeData must empty the reader.
    common::Bytes got(r.Buffered());
    EXPECT_EQ(r.TakeData(got), got.size());
    EXPECT_EQ(got, want) << cut;
    auto pongs = r.TakePongs();
    // Exactly one pong may be owed, even when the cut falls inside the ping frame and its header
    // is parsed twice.
    ASSERT_EQ(pongs.size(), 1u);
    EXPECT_EQ(pongs[0], common::Bytes{'p'});
    EXPECT_FALSE(r.Closed());
  }

  // A server's frames go unmasked; a close frame ends the stream.
  WebSocketReader client(false);
  auto server_frames = EncodeWebSocketFrame(WSOpBinary, small);
  auto close = EncodeWebSocketFrame(WSOpClose, {});
  server_frames.insert(server_frames.end(), close.begin(), close.end());
  // Both frames arrive in one push: the data before the close must remain readable after Closed
  // turns true.
  ASSERT_TRUE(client.Push(server_frames));
  EXPECT_EQ(client.Buffered(), small.size());
  EXPECT_TRUE(client.Closed());
}

TEST(TunnelWebSocket, Errors) {
  const std::array<uint8_t, 4> mask = {1, 2, 3, 4};
  // Builds a header alone: 0x82 is FIN with the binary opcode, 0xFF the mask bit with length code
  // 127, then eight length bytes and the mask. As no payload follows, the error has to come from
  // the announced length.
  auto big_header = [&](uint64_t n) {
    common::Bytes b = {0x82, 0xFF};
    for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(n >> (8 * i)));
    b.insert(b.end(), mask.begin(), mask.end());
    return b;
  };
  auto not_final = [&](common::Bytes b) {
    b[0] &= 0x7F;
    return b;
  };
  // The first fragment uses up the whole limit, so the one-byte continuation is what goes over it.
  common::Bytes two_parts = not_final(EncodeWebSocketFrame(WSOpBinary, common::Bytes(MaxWebSocketMessageSize, 1), mask));
  auto second = EncodeWebSocketFrame(WSOpContinuation, common::Bytes{1}, mask);
  two_parts.insert(two_parts.end(), second.begin(), second.end());
  struct Case {
    const char* name;
    common::Bytes bytes;
    bool server;
    const char* error;
  };
  // In the hand-made frame, 0xC2 is 0x82 with the reserved bit 0x40 added. The ping carries 126
  // bytes, one more than a control frame may hold.
  const Case cases[] = {
      {"text message", EncodeWebSocketFrame(WSOpText, common::Bytes{'x'}, mask), true, "unxpected message type 1"},
      {"unmasked from a client", EncodeWebSocketFrame(WSOpBinary, common::Bytes{'x'}), true,
       "websocket: received unmasked frame"},
      {"masked from a server", EncodeWebSocketFrame(WSOpBinary, common::Bytes{'x'}, mask), false,
       "websocket: received masked frame"},
      {"message over 1 MiB announced", big_header(MaxWebSocketMessageSize + 1), true, "message is too large"},
      {"message over 1 MiB in two frames", two_parts, true, "message is too large"},
      {"continuation alone", EncodeWebSocketFrame(WSOpContinuation, common::Bytes{'x'}, mask), true,
       "websocket: continuation frame without a message"},
      {"reserved bits", common::Bytes{0xC2, 0x80, 1, 2, 3, 4}, true, "websocket: reserved bits set"},
      {"long ping", EncodeWebSocketFrame(WSOpPing, common::Bytes(126, 0), mask), true,
       "websocket: invalid control frame"},
  };
  for (const auto& c : cases) {
    WebSocketReader r(c.server);
    EXPECT_EQ(ErrorOf(r.Push(c.bytes)), c.error) << c.name;
    // This frame is well formed for a reader on the server side, but the stored error must be
    // returned again.
    EXPECT_EQ(ErrorOf(r.Push(EncodeWebSocketFrame(WSOpBinary, common::Bytes{'x'}, mask))), c.error) << c.name;
  }
  // A message of exactly the largest size passes.
  WebSocketReader r(true);
  // Pairs with the case above that announces one byte more, fixing the limit as inclusive.
  ASSERT_TRUE(r.Push(EncodeWebSocketFrame(WSOpBinary, common::Bytes(MaxWebSocketMessageSize, 7), mask)));
  EXPECT_EQ(r.Buffered(), MaxWebSocketMessageSize);
}

}  // namespace
}  // namespace rivelka
