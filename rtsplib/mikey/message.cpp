/*
 * Reads and writes a whole message by walking its payload chain, in which the first byte of every
 * payload names the type of the one after it. The header supplies or receives the first code, and
 * 0 ends the chain. Reading turns each code into a variant alternative that parses itself; writing
 * asks `TypeOf` for the code of each successor. Both directions keep a running offset `n` that
 * each payload's size advances.
 */
#include "rtsplib/mikey/message.hpp"

#include "common/format.hpp"

namespace rivelka::mikey {
namespace {

// Payload type codes (RFC 3830 section 6.1); 0 marks the last payload.
constexpr uint8_t payloadTypeLast = 0;
constexpr uint8_t payloadTypeKEMAC = 1;
constexpr uint8_t payloadTypeT = 5;
constexpr uint8_t payloadTypeSP = 10;
constexpr uint8_t payloadTypeRAND = 11;

// The visitor has one overload per alternative, so a type added to `Payload` needs its own here
// and a case in `Unmarshal`.
uint8_t TypeOf(const Payload& p) {
  struct Visitor {
    uint8_t operator()(const PayloadKEMAC&) const { return payloadTypeKEMAC; }
    uint8_t operator()(const PayloadT&) const { return payloadTypeT; }
    uint8_t operator()(const PayloadSP&) const { return payloadTypeSP; }
    uint8_t operator()(const PayloadRAND&) const { return payloadTypeRAND; }
  };
  return std::visit(Visitor{}, p);
}

}  // namespace

common::Status Message::Unmarshal(common::ByteView buf) {
  uint8_t next = 0;
  auto header_size = Header.Unmarshal(buf, next);
  if (!header_size) return common::Fail(header_size.error());
  // Offset of the next unread byte: 28 after a header with two map entries, then 38 once a 10-byte
  // T payload is read.
  size_t n = *header_size;

  // Every payload takes at least 2 bytes, so the list stays below the
  // input's size.
  Payloads.clear();
  while (next != payloadTypeLast) {
    Payload payload;
    switch (next) {
      case payloadTypeKEMAC: payload.emplace<PayloadKEMAC>(); break;
      case payloadTypeT: payload.emplace<PayloadT>(); break;
      case payloadTypeSP: payload.emplace<PayloadSP>(); break;
      case payloadTypeRAND: payload.emplace<PayloadRAND>(); break;
      default: return common::Fail(common::Sprintf("unsupported payload type: %d", next));
    }
    auto used = std::visit([&](auto& p) { return p.Unmarshal(buf.subspan(n)); }, payload);
    if (!used) return common::Fail(common::Errorf("unable to parse payload %d: %w", next, used.error()));
    // Taken only after the parse succeeded, because the error above reports the current code, and
    // before `n` moves past this payload's first byte.
    next = buf[n];
    n += *used;
    Payloads.push_back(std::move(payload));
  }

  const size_t rest = buf.size() - n;
  if (rest > 1 && buf[n] != 0) return common::Fail(common::Sprintf("detected %d unparsed bytes", rest));
  return common::Ok();
}

size_t Message::MarshalSize() const {
  size_t n = Header.MarshalSize();
  for (const auto& p : Payloads) n += std::visit([](const auto& v) { return v.MarshalSize(); }, p);
  return n;
}

common::Result<size_t> Message::MarshalTo(std::span<uint8_t> buf) const {
  const uint8_t first = Payloads.empty() ? payloadTypeLast : TypeOf(Payloads.front());
  if (auto ok = Header.MarshalTo(buf, first); !ok) return common::Fail(ok.error());
  size_t n = Header.MarshalSize();
  for (size_t i = 0; i < Payloads.size(); ++i) {
    const size_t size = std::visit([](const auto& v) { return v.MarshalSize(); }, Payloads[i]);
    const auto out = buf.subspan(n, size);
    // A payload does not know its successor, so the link is set here: T followed by RAND starts
    // with 11, the final payload with 0.
    out[0] = i + 1 < Payloads.size() ? TypeOf(Payloads[i + 1]) : payloadTypeLast;
    auto ok = std::visit([&](const auto& v) { return v.MarshalTo(out); }, Payloads[i]);
    if (!ok) return common::Fail(ok.error());
    n += size;
  }
  return n;
}

common::Result<common::Bytes> Message::Marshal() const {
  // `MarshalTo` does not check the buffer's size, so it is allocated in full first.
  common::Bytes out(MarshalSize());
  auto n = MarshalTo(out);
  if (!n) return common::Fail(n.error());
  return out;
}

}  // namespace rivelka::mikey
