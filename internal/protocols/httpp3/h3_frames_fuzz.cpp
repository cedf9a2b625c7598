// The bytes a peer sends on HTTP/3 streams that this layer parses itself:
// frame headers walked to the end, SETTINGS payloads, and a CONNECT
// stream's capsules fed in pieces of a size the first byte picks.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "internal/protocols/httpp3/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velm::protocols::httpp3;
  if (size == 0) return 0;
  const size_t piece = static_cast<size_t>(data[0] % 17) + 1;
  const common::ByteView in(data + 1, size - 1);

  common::ByteView rest = in;
  while (auto h = ReadFrameHeader(rest)) {
    rest = rest.subspan(h->Size);
    if (h->Length > rest.size()) break;
    const auto payload = rest.first(static_cast<size_t>(h->Length));
    if (h->Type == frame::kSettings) (void)ParseSettings(payload);
    (void)frame::IsReservedHTTP2(h->Type);
    rest = rest.subspan(payload.size());
  }

  CapsuleReader reader(64);
  for (size_t at = 0; at < in.size(); at += piece) {
    for (const Capsule& c : reader.Feed(in.subspan(at, std::min(piece, in.size() - at)))) {
      if (c.Type == capsule::kCloseSession) (void)ParseCloseSession(c.Payload);
    }
  }
  return 0;
}
