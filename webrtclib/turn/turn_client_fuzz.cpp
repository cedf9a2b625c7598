// Fuzz target: a TURN allocation fed what a server (or someone in its place)
// sends.
//
// Input: one byte of settings (bit 0: over a stream, the bytes going
// through the stream framer), then records of a 3-byte header and a
// payload:
//   byte 0: bit 0: answer the client's last request (payload[0] chooses a
//           challenge, a stale nonce, a success carrying the rest of the
//           payload as its attributes, or an error), signed as the server
//           would; bit 1: send the payload to a peer (payload[0] picks it);
//           bit 2: let payload[0] seconds pass; otherwise the payload is
//           handed over as it is;
//   bytes 1-2: payload length.
// The client must never fail unexpectedly, nor grow without bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "webrtclib/turn/client.hpp"

namespace {

using namespace webrtclib;

const std::string kUser = "1700000000:abcdefghij0123456789";
const std::string kPassword = "secret";

common::Bytes Answer(const stun::Message& req, common::ByteView payload) {
  const uint8_t choice = payload.empty() ? 0 : payload[0];
  const common::Bytes key = stun::LongTermKey(kUser, "R", kPassword);
  switch (choice % 4) {
    case 0:
    case 1: {
      stun::Builder b(req.Method, stun::Class::ErrorResponse, req.TransactionID);
      b.AddErrorCode(choice % 4 == 0 ? 401 : 438, "x");
      b.AddString(stun::AttrRealm, "R");
      b.AddString(stun::AttrNonce, "nonce" + std::to_string(choice));
      return b.Take();
    }
    case 2: {
      stun::Builder b(req.Method, stun::Class::SuccessResponse, req.TransactionID);
      // The rest of the payload as attributes: type, length, value.
      size_t i = 1;
      while (i + 4 <= payload.size()) {
        const uint16_t type = static_cast<uint16_t>((payload[i] << 8) | payload[i + 1]);
        const size_t len = std::min<size_t>(payload[i + 3], payload.size() - i - 4);
        b.Add(type, payload.subspan(i + 4, len));
        i += 4 + len;
      }
      b.AddIntegrity(key);
      return b.Take();
    }
    default: {
      stun::Builder b(req.Method, stun::Class::ErrorResponse, req.TransactionID);
      b.AddErrorCode(300 + choice, "y");
      b.AddIntegrity(key);
      return b.Take();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool reliable = (data[0] & 1) != 0;
  turn::SteadyTime now{};
  turn::Config config;
  config.Username = kUser;
  config.Password = kPassword;
  config.Reliable = reliable;
  turn::Client client(config, now);
  turn::StreamFramer framer;
  std::optional<common::Bytes> last_request;
  size_t pos = 1;
  while (pos + 3 <= size) {
    const uint8_t flags = data[pos];
    const size_t len = std::min<size_t>((size_t{data[pos + 1]} << 8) | data[pos + 2], size - pos - 3);
    const common::ByteView payload(data + pos + 3, len);
    pos += 3 + len;
    if ((flags & 4) != 0) {
      now += std::chrono::seconds(payload.empty() ? 1 : payload[0]);
      client.HandleTimeout(now);
    } else if ((flags & 2) != 0) {
      const Address peer = *Address::Parse("192.0.2.1", static_cast<uint16_t>(payload.empty() ? 1 : payload[0]));
      client.Send(peer, payload, now);
    } else {
      common::Bytes bytes(payload.begin(), payload.end());
      if ((flags & 1) != 0 && last_request) {
        auto req = stun::Parse(*last_request);
        if (!req) std::abort();  // the client wrote it
        bytes = Answer(*req, payload);
      }
      if (reliable) {
        framer.Append(bytes);
        while (true) {
          auto m = framer.Next();
          if (!m || !*m) break;
          client.HandleMessage(**m, now);
        }
      } else {
        client.HandleMessage(bytes, now);
      }
    }
    size_t sent = 0;
    while (auto t = client.PollTransmit()) {
      if (++sent > 4 * turn::MaxPeers + turn::MaxPeers * turn::MaxQueuedPerPeer) std::abort();
      if (!t->empty() && (t->front() & 0xC0) == 0) last_request = *t;
    }
    while (client.PollEvent()) {
    }
    (void)client.NextDeadline();
  }
  return 0;
}
