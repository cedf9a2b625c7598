// Fuzz target: the HTTP header block that opens a tunnel, as the server
// reads a request (tunnel detection) and as the client reads the answer to
// its GET or WebSocket handshake. The first byte chooses the size of the
// pieces the rest arrives in; the second byte's low bit reads it as an
// answer instead of a request.
//
// Pieces must not matter: the outcome (more needed, an error, or the parsed
// block and the bytes behind it) is the one of the whole input at once. A
// parsed block is at most the cap, and block plus rest is the input. The
// tunnel checks then run on what was parsed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rtsplib/tunnel_http.hpp"
#include "rtsplib/tunnel_ws.hpp"

namespace {

using rivelka::HTTPRequest;
using rivelka::HTTPRequestReader;
using rivelka::HTTPResponse;
using rivelka::HTTPResponseReader;

struct Outcome {
  bool done = false;
  std::string error;
};

template <typename R>
Outcome Feed(R& r, std::string_view text, size_t piece) {
  Outcome o;
  for (size_t at = 0; at < text.size() && !o.done; at += piece) {
    const std::string_view p = text.substr(at, piece);
    auto st = r.Push(common::ByteView(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
    if (!st) {
      o.error = st.error().Message();
      return o;
    }
    o.done = *st;
    if (o.done) {
      // What follows the piece that completed the block.
      const std::string_view after = text.substr(std::min(text.size(), at + p.size()));
      if (!after.empty() && !r.Push(common::ByteView(reinterpret_cast<const uint8_t*>(after.data()), after.size()))) {
        std::abort();
      }
    }
  }
  return o;
}

void CheckRest(const common::Bytes& rest, std::string_view text) {
  if (rest.size() > text.size()) std::abort();
  const size_t block = text.size() - rest.size();
  if (block > rivelka::MaxHTTPHeaderSize) std::abort();
  if (text.substr(block) != std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size())) std::abort();
  if (text.substr(block - 4, 4) != "\r\n\r\n") std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t piece = 1 + data[0] % 64;
  const bool response = (data[1] & 1) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

  if (response) {
    HTTPResponseReader pieces;
    HTTPResponseReader whole;
    const Outcome a = Feed(pieces, text, piece);
    const Outcome b = Feed(whole, text, text.empty() ? 1 : text.size());
    if (a.done != b.done || a.error != b.error) std::abort();
    if (!a.done) return 0;
    const HTTPResponse& x = pieces.Response();
    const HTTPResponse& y = whole.Response();
    if (x.StatusCode != y.StatusCode || x.Reason != y.Reason || x.VersionMinor != y.VersionMinor ||
        x.Header != y.Header || x.Rest != y.Rest) {
      std::abort();
    }
    if (x.StatusCode < 100 || x.StatusCode > 999) std::abort();
    CheckRest(x.Rest, text);
    (void)rivelka::WebSocketCheckResponse(x, "dGhlIHNhbXBsZSBub25jZQ==");
    return 0;
  }

  HTTPRequestReader pieces;
  HTTPRequestReader whole;
  const Outcome a = Feed(pieces, text, piece);
  const Outcome b = Feed(whole, text, text.empty() ? 1 : text.size());
  if (a.done != b.done || a.error != b.error) std::abort();
  if (!a.done) return 0;
  const HTTPRequest& x = pieces.Request();
  const HTTPRequest& y = whole.Request();
  if (x.Method != y.Method || x.Target != y.Target || x.VersionMinor != y.VersionMinor || x.Header != y.Header ||
      x.Rest != y.Rest) {
    std::abort();
  }
  CheckRest(x.Rest, text);
  (void)rivelka::IsHTTPTunnel(x);
  if (rivelka::IsWebSocketTunnel(x)) {
    const auto answer = rivelka::WebSocketAccept(x);
    if (answer.Response.rfind("HTTP/1.", 0) != 0) std::abort();
    if (!answer.Error && answer.Response.rfind("HTTP/1.1 101 ", 0) != 0) std::abort();
  }
  return 0;
}
