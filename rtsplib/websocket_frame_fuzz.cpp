// Fuzz target: the WebSocket frames of an RTSP-over-WebSocket tunnel, read
// by either end. The first byte chooses the size of the pieces the rest
// arrives in; the second byte's low bit reads as the server (frames must be
// masked) instead of the client (frames must not be).
//
// Pieces must not matter: the payload bytes delivered, the error and the
// close are those of the whole input at once, and never more payload than
// input. Then the same bytes, cut into messages (a length byte, then up to
// that many bytes) and framed the way the other end frames them, must read
// back as the messages joined, whatever the pieces.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "rtsplib/tunnel_ws.hpp"

namespace {

using rivelka::WebSocketReader;

struct Outcome {
  std::string data;
  std::string error;
  bool closed = false;
};

Outcome Feed(bool server, std::string_view text, size_t piece) {
  WebSocketReader r(server);
  Outcome o;
  for (size_t at = 0; at < text.size(); at += piece) {
    const std::string_view p = text.substr(at, piece);
    auto st = r.Push(common::ByteView(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
    uint8_t buf[512];
    while (size_t n = r.TakeData(buf)) o.data.append(reinterpret_cast<const char*>(buf), n);
    if (r.Buffered() != 0) std::abort();
    (void)r.TakePongs();
    if (!st) {
      o.error = st.error().Message();
      break;
    }
  }
  o.closed = r.Closed();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t piece = 1 + data[0] % 64;
  const bool server = (data[1] & 1) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

  const Outcome a = Feed(server, text, piece);
  const Outcome b = Feed(server, text, text.empty() ? 1 : text.size());
  if (a.data != b.data || a.error != b.error || a.closed != b.closed) std::abort();
  if (a.data.size() > text.size()) std::abort();

  // The same bytes as the other end's messages.
  std::string wire;
  std::string want;
  uint8_t key = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t n = std::min<size_t>(static_cast<uint8_t>(text[at]), text.size() - at - 1);
    const std::string_view m = text.substr(at + 1, n);
    at += 1 + n;
    std::optional<std::array<uint8_t, 4>> mask;
    if (server) mask = std::array<uint8_t, 4>{key, static_cast<uint8_t>(key + 1), 0x5a, 0xa5};
    ++key;
    const common::Bytes f = rivelka::EncodeWebSocketFrame(
        rivelka::WSOpBinary, common::ByteView(reinterpret_cast<const uint8_t*>(m.data()), m.size()), mask);
    wire.append(f.begin(), f.end());
    want += m;
  }
  const Outcome c = Feed(server, wire, piece);
  if (!c.error.empty() || c.closed || c.data != want) std::abort();
  return 0;
}
