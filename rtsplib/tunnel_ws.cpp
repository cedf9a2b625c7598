/*
 * Builds and checks the opening handshake of WebSocket for both ends, and turns payloads into
 * frames and back, working only on buffers in memory. A server asks IsWebSocketTunnel first and
 * then WebSocketAccept; a client sends WebSocketClientRequest and passes the same key to
 * WebSocketCheckResponse. After that, EncodeWebSocketFrame makes outgoing frames and
 * WebSocketReader takes incoming bytes. Its Push keeps an incomplete frame for the next call and
 * queues payloads that TakeData and TakePongs hand out. The first error sticks.
 */
#include "rtsplib/tunnel_ws.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/encoding.hpp"
#include "common/format.hpp"

namespace rivelka {

namespace {

// Compares whole items of a comma-separated list, without regard to case. For "keep-alive,
// Upgrade" and the token "upgrade", the first item differs, and the second matches once its
// leading blank is cut. An empty list has no match.
bool HasTokenWS(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.size() == token.size() &&
        std::equal(item.begin(), item.end(), token.begin(), [](char a, char b) {
          // std::tolower is undefined for negative values, which a plain char above 0x7F can have,
          // hence the casts.
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return true;
    }
    // Without this exit the last item would loop forever: npos + 1 wraps to 0 and nothing would be
    // removed from the list.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// `extra` is pasted into the header block as it stands, so each line in it must bring its own
// CRLF.
std::string WSRefusal(int minor, int status, std::string_view reason, std::string_view extra = {}) {
  return common::Sprintf("HTTP/1.%d %d %s\r\n%sContent-Length: 0\r\n\r\n", minor, status, std::string(reason).c_str(),
                         std::string(extra).c_str());
}

}  // namespace

// The values are compared whole and with case, stricter than the token search in WebSocketAccept:
// "keep-alive, Upgrade" passes there but is no tunnel here.
bool IsWebSocketTunnel(const HTTPRequest& req) {
  return req.Method == "GET" && req.First("Connection") == "Upgrade" && req.First("Upgrade") == "websocket" &&
         req.First("Sec-WebSocket-Protocol") == WebSocketSubprotocol;
}

// The hash covers the key's base64 text as sent, not the 16 bytes it decodes to, followed by the
// fixed GUID of RFC 6455. The 20-byte digest becomes 28 characters.
std::string WebSocketAcceptKey(std::string_view key) {
  const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const uint8_t*>(text.data()), text.size(), digest);
  return common::Base64Encode(common::ByteView(digest, sizeof(digest)));
}

// The checks run in order and the first failure decides the response. The subprotocol is not among
// them; that is left to IsWebSocketTunnel.
WebSocketHandshake WebSocketAccept(const HTTPRequest& req) {
  const int minor = req.VersionMinor;
  if (req.Method != "GET" || minor < 1) {
    return {WSRefusal(minor, 400, "Bad Request"), common::Error("websocket: the handshake must be a GET of HTTP/1.1")};
  }
  if (!HasTokenWS(req.First("Connection"), "upgrade")) {
    return {WSRefusal(minor, 400, "Bad Request"),
            common::Error("websocket: 'upgrade' token not found in 'Connection' header")};
  }
  if (!HasTokenWS(req.First("Upgrade"), "websocket")) {
    return {WSRefusal(minor, 400, "Bad Request"),
            common::Error("websocket: 'websocket' token not found in 'Upgrade' header")};
  }
  if (req.First("Sec-WebSocket-Version") != "13") {
    return {WSRefusal(minor, 426, "Upgrade Required", "Sec-WebSocket-Version: 13\r\n"),
            common::Error("websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header")};
  }
  const std::string_view key = req.First("Sec-WebSocket-Key");
  auto raw = common::Base64Decode(key);
  // The decoded size is what counts: "YWJj" is valid base64 but gives 3 bytes, so it is refused.
  if (key.empty() || !raw || raw->size() != 16) {
    return {WSRefusal(minor, 400, "Bad Request"), common::Error("websocket: not a websocket handshake: "
                                                                "'Sec-WebSocket-Key' header must be Base64 encoded "
                                                                "value of 16-byte length")};
  }
  // A client must wait for the 101 before sending frames, and the returned handshake has no place
  // to pass early bytes on.
  if (!req.Rest.empty()) {
    return {WSRefusal(minor, 400, "Bad Request"),
            common::Error("websocket: client sent data before handshake is complete")};
  }
  return {common::Sprintf("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Accept: %s\r\n\r\n",
                          WebSocketAcceptKey(key).c_str()),
          std::nullopt};
}

std::string WebSocketClientRequest(std::string_view host, std::string_view key) {
  return common::Sprintf(
      "GET / HTTP/1.1\r\n"
      "Host: %s\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Key: %s\r\n"
      "Sec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Protocol: %s\r\n"
      "\r\n",
      std::string(host).c_str(), std::string(key).c_str(), std::string(WebSocketSubprotocol).c_str());
}

common::Status WebSocketCheckResponse(const HTTPResponse& res, std::string_view key) {
  // An absent header gives an empty value, which is accepted because a server may answer without
  // selecting a subprotocol.
  const std::string_view protocol = res.First("Sec-WebSocket-Protocol");
  if (res.StatusCode != 101 || !HasTokenWS(res.First("Upgrade"), "websocket") ||
      !HasTokenWS(res.First("Connection"), "upgrade") || res.First("Sec-WebSocket-Accept") != WebSocketAcceptKey(key) ||
      (!protocol.empty() && protocol != WebSocketSubprotocol)) {
    return common::Fail("websocket: bad handshake");
  }
  return common::Ok();
}

common::Bytes EncodeWebSocketFrame(uint8_t opcode, common::ByteView payload,
                                   std::optional<std::array<uint8_t, 4>> mask) {
  common::Bytes out;
  // 14 is the largest header: 2 fixed bytes, 8 of extended length and 4 of mask.
  out.reserve(payload.size() + 14);
  out.push_back(static_cast<uint8_t>(0x80 | opcode));
  const uint8_t m = mask ? 0x80 : 0;
  const uint64_t n = payload.size();
  // The shortest length form is used, big-endian. 5 fits the second byte itself; 300 becomes 126,
  // 0x01, 0x2C; 70000 becomes 127 and eight bytes ending in 0x01, 0x11, 0x70.
  if (n < 126) {
    out.push_back(static_cast<uint8_t>(m | n));
  } else if (n <= 0xFFFF) {
    out.insert(out.end(), {static_cast<uint8_t>(m | 126), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  } else {
    out.push_back(static_cast<uint8_t>(m | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
  }
  if (mask) out.insert(out.end(), mask->begin(), mask->end());
  const size_t start = out.size();
  out.insert(out.end(), payload.begin(), payload.end());
  if (mask) {
    // The mask index counts from the start of the payload, not of the frame, which is why `start`
    // is taken after the header and mask are written.
    for (size_t i = 0; i < payload.size(); ++i) out[start + i] ^= (*mask)[i % 4];
  }
  return out;
}

// Stores the error for later calls and drops the unparsed input. Payloads already in data_ stay,
// so TakeData can still deliver what came before the error.
common::Status WebSocketReader::Fail(common::Error e) {
  err_ = e;
  in_.clear();
  return common::Fail(std::move(e));
}

common::Status WebSocketReader::Push(common::ByteView in) {
  if (err_) return common::Fail(*err_);
  if (closed_) return common::Ok();
  in_.insert(in_.end(), in.begin(), in.end());
  if (data_pos_ == data_.size()) {
    data_.clear();
    data_pos_ = 0;
  }
  size_t pos = 0;
  while (!closed_) {
    // `b` points into in_, so in_ must stay unchanged while frames are parsed. `pos` marks what is
    // consumed, and the erase happens once, after the loop.
    const common::ByteView b(in_.data() + pos, in_.size() - pos);
    // Each break for lack of bytes leaves `pos` at the start of the frame, so the next Push parses
    // its header again from the beginning.
    if (b.size() < 2) break;
    const bool fin = (b[0] & 0x80) != 0;
    if ((b[0] & 0x70) != 0) return Fail(common::Error("websocket: reserved bits set"));
    const uint8_t op = b[0] & 0x0F;
    const bool masked = (b[1] & 0x80) != 0;
    if (masked != server_) {
      return Fail(common::Error(server_ ? "websocket: received unmasked frame" : "websocket: received masked frame"));
    }
    uint64_t len = b[1] & 0x7F;
    size_t head = 2;
    if (len == 126) {
      if (b.size() < 4) break;
      len = (uint64_t{b[2]} << 8) | b[3];
      head = 4;
    } else if (len == 127) {
      if (b.size() < 10) break;
      len = 0;
      for (size_t i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
      head = 10;
    }
    const bool control = (op & 0x08) != 0;
    if (control && (len > 125 || !fin)) return Fail(common::Error("websocket: invalid control frame"));
    if (op == WSOpText || (op == WSOpContinuation && !in_message_ && !control)) {
      if (op == WSOpText) return Fail(common::Errorf("unxpected message type %v", int{op}));
      return Fail(common::Error("websocket: continuation frame without a message"));
    }
    if (op != WSOpContinuation && op != WSOpBinary && !control) {
      return Fail(common::Error(common::Sprintf("websocket: unknown opcode %d", int{op})));
    }
    if (op == WSOpBinary && in_message_) return Fail(common::Error("websocket: message interrupted"));
    // Tested on the announced length, before the payload has arrived. A binary frame may use the
    // whole limit; a continuation gets only what its message has left, so after a first fragment
    // of 1 MiB a single further byte fails.
    if (!control && len > MaxWebSocketMessageSize - (op == WSOpBinary ? 0 : message_size_)) {
      return Fail(common::Error("message is too large"));
    }
    if (masked) head += 4;
    // Subtracting after the first test avoids adding a 64-bit length to `head`, which could
    // overflow.
    if (b.size() < head || b.size() - head < len) break;
    common::Bytes payload(b.begin() + static_cast<ptrdiff_t>(head), b.begin() + static_cast<ptrdiff_t>(head + len));
    if (masked) {
      const uint8_t* key = b.data() + head - 4;
      for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= key[i % 4];
    }
    pos += head + static_cast<size_t>(len);
    switch (op) {
      case WSOpPing:
        // in_message_ is untouched here, so a ping may sit between the fragments of a message.
        pongs_.push_back(std::move(payload));
        break;
      case WSOpPong:
        break;
      case WSOpClose:
        // Ends the loop; later pushes return Ok without reading their bytes.
        closed_ = true;
        break;
      default:
        if (op == WSOpBinary) message_size_ = 0;
        message_size_ += payload.size();
        // With FIN clear the message stays open. Its payload goes to data_ at once all the same,
        // so readers get fragments before the message is complete.
        in_message_ = !fin;
        data_.insert(data_.end(), payload.begin(), payload.end());
        break;
    }
  }
  in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(pos));
  // A frame header announcing more than a message may hold was refused
  // above, so an incomplete frame stays below the cap plus its header.
  return common::Ok();
}

// Returns 0 when nothing is buffered or `buf` is empty. With 5 bytes waiting and room for 2,
// successive calls give 2, 2, 1 and 0. Storage is reset only once all of it is taken.
size_t WebSocketReader::TakeData(std::span<uint8_t> buf) {
  const size_t n = std::min(buf.size(), Buffered());
  if (n > 0) std::memcpy(buf.data(), data_.data() + data_pos_, n);
  data_pos_ += n;
  if (data_pos_ == data_.size()) {
    data_.clear();
    data_pos_ = 0;
  }
  return n;
}

}  // namespace rivelka
