#include "internal/protocols/quic/routing.hpp"

namespace velm::protocols::quic {

std::optional<DatagramHeader> ParseHeader(common::ByteView d, size_t short_id_length) {
  if (d.empty()) return std::nullopt;
  DatagramHeader h;
  const uint8_t first = d[0];
  if ((first & 0x80) == 0) {
    // Short header: 1 byte, then the id of a length only we know.
    if (d.size() < 1 + short_id_length) return std::nullopt;
    h.DestinationID = d.subspan(1, short_id_length);
    return h;
  }
  // Long header: first byte, version, id lengths and ids (RFC 8999 5.1).
  // The fixed bit is not looked at: peers may grease it (RFC 9287).
  if (d.size() < 7) return std::nullopt;
  h.Long = true;
  h.Version = (uint32_t{d[1]} << 24) | (uint32_t{d[2]} << 16) | (uint32_t{d[3]} << 8) | d[4];
  size_t at = 5;
  const size_t dlen = d[at++];
  if (h.Version == kVersion1 && dlen > 20) return std::nullopt;
  if (d.size() < at + dlen + 1) return std::nullopt;
  h.DestinationID = d.subspan(at, dlen);
  at += dlen;
  const size_t slen = d[at++];
  if (h.Version == kVersion1 && slen > 20) return std::nullopt;
  if (d.size() < at + slen) return std::nullopt;
  h.SourceID = d.subspan(at, slen);
  h.Type = static_cast<uint8_t>((first & 0x30) >> 4);
  return h;
}

Route Classify(const std::optional<DatagramHeader>& h, size_t size, bool known, bool accepting) {
  if (!h) return Route::Drop;
  if (known) return Route::Deliver;
  if (!h->Long) return Route::Drop;         // an unknown connection (no stateless reset sent)
  if (h->Version == 0) return Route::Drop;  // a Version Negotiation packet is never answered
  if (h->Version != kVersion1) return size >= kMinInitialSize ? Route::NegotiateVersion : Route::Drop;
  if (h->Type != 0 || size < kMinInitialSize || h->DestinationID.size() < 8) return Route::Drop;
  return accepting ? Route::Accept : Route::Drop;
}

}  // namespace velm::protocols::quic
