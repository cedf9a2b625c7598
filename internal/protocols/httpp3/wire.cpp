/*
 * Encodes and decodes the byte layouts of HTTP/3 frame headers, SETTINGS and WebTransport
 * capsules. Frame headers, settings entries and capsule headers are each two variable-length
 * integers back to back, so they all go through ReadVarint and AppendVarint. The readers of
 * integers and frame headers keep no state and return none when the input ends early, so a caller
 * can retry with a longer buffer. CapsuleReader does keep state: a partial header or payload is
 * carried from one Feed to the next, so the bytes of a stream must reach the same reader in order.
 */
#include "internal/protocols/httpp3/wire.hpp"

#include <algorithm>

#include "common/format.hpp"

namespace velm::protocols::httpp3 {

size_t VarintSize(uint64_t v) {
  if (v < 64) return 1;
  if (v < 16384) return 2;
  if (v < (uint64_t{1} << 30)) return 4;
  return 8;
}

uint8_t* PutVarint(uint8_t* p, uint64_t v) {
  const size_t n = VarintSize(v);
  // The two top bits of the first byte give the length (RFC 9000 16).
  const uint8_t prefix = n == 1 ? 0x00 : n == 2 ? 0x40 : n == 4 ? 0x80 : 0xc0;
  // Highest byte first: 15293 is 0x3bbd, written as 3b bd, and the prefix 0x40 then turns the
  // first byte into 7b.
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
  // The OR loses nothing because VarintSize picks a length that leaves the top two bits clear,
  // which holds up to kMaxVarint.
  p[0] |= prefix;
  return p + n;
}

void AppendVarint(common::Bytes& out, uint64_t v) {
  const size_t at = out.size();
  out.resize(at + VarintSize(v));
  PutVarint(out.data() + at, v);
}

std::optional<Varint> ReadVarint(common::ByteView in) {
  if (in.empty()) return std::nullopt;
  const size_t n = VarintSizeOf(in[0]);
  if (in.size() < n) return std::nullopt;
  uint64_t v = in[0] & 0x3f;
  // A value in more bytes than it needs is accepted: 40 00 reads as 0 with Size 2.
  for (size_t i = 1; i < n; ++i) v = (v << 8) | in[i];
  return Varint{v, n};
}

bool frame::IsReservedHTTP2(uint64_t type) { return type == 0x02 || type == 0x06 || type == 0x08 || type == 0x09; }

std::optional<FrameHeader> ReadFrameHeader(common::ByteView in) {
  auto type = ReadVarint(in);
  if (!type) return std::nullopt;
  auto length = ReadVarint(in.subspan(type->Size));
  if (!length) return std::nullopt;
  return FrameHeader{type->Value, length->Value, type->Size + length->Size};
}

void AppendFrameHeader(common::Bytes& out, uint64_t type, uint64_t length) {
  AppendVarint(out, type);
  AppendVarint(out, length);
}

common::Bytes EncodeSettings(const Settings& settings) {
  common::Bytes out;
  for (const auto& [id, value] : settings) {
    AppendVarint(out, id);
    AppendVarint(out, value);
  }
  return out;
}

Checked<Settings> ParseSettings(common::ByteView payload) {
  Settings out;
  while (!payload.empty()) {
    auto id = ReadVarint(payload);
    // Without an identifier the value is none too, so the one check below covers a cut in either
    // integer.
    auto value = id ? ReadVarint(payload.subspan(id->Size)) : std::nullopt;
    if (!value) return ConnectionError(h3error::kFrame, "truncated SETTINGS frame");
    payload = payload.subspan(id->Size + value->Size);
    // The identifiers of HTTP/2's settings that HTTP/3 has none of.
    if (id->Value >= 0x02 && id->Value <= 0x05) {
      return ConnectionError(h3error::kSettings, common::Sprintf("HTTP/2 setting 0x%x", id->Value));
    }
    const bool seen = std::any_of(out.begin(), out.end(), [&](const auto& s) { return s.first == id->Value; });
    if (seen) return ConnectionError(h3error::kSettings, common::Sprintf("setting 0x%x given twice", id->Value));
    // A peer may send many settings this side ignores; each costs 2 bytes
    // at least, so the frame's cap bounds them.
    out.emplace_back(id->Value, value->Value);
  }
  return out;
}

std::optional<uint64_t> SettingValue(const Settings& settings, uint64_t id) {
  for (const auto& [i, v] : settings) {
    if (i == id) return v;
  }
  return std::nullopt;
}

std::vector<Capsule> CapsuleReader::Feed(common::ByteView in) {
  std::vector<Capsule> out;
  while (!in.empty()) {
    if (!type_) {
      // The header: type and length, possibly split across calls.
      const size_t before = head_.size();
      // Sixteen bytes hold the longest header, two integers of 8 bytes. The copy may run into the
      // payload, so the input is advanced only once the header's size is known.
      head_.insert(head_.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(in.size(), 16)));
      auto type = ReadVarint(head_);
      auto length = type ? ReadVarint(common::ByteView(head_).subspan(type->Size)) : std::nullopt;
      if (!length) {
        in = in.subspan(head_.size() - before);
        continue;
      }
      // Bytes kept from earlier calls are no longer in the input: with 1 byte kept and a header of
      // 3, only 2 are taken here.
      const size_t used = type->Size + length->Size - before;
      in = in.subspan(used);
      head_.clear();
      type_ = type->Value;
      left_ = length->Value;
      skipping_ = left_ > max_payload_;
      payload_.clear();
    }
    // This is 0 when the header ended the input; a capsule of length 0 still completes below in
    // the same pass.
    const size_t take = static_cast<size_t>(std::min<uint64_t>(left_, in.size()));
    if (!skipping_) payload_.insert(payload_.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(take));
    in = in.subspan(take);
    left_ -= take;
    if (left_ == 0) {
      out.push_back(Capsule{*type_, skipping_ ? common::Bytes() : std::move(payload_)});
      type_.reset();
      payload_.clear();
    }
  }
  return out;
}

common::Bytes EncodeCloseSession(uint32_t code, std::string_view reason) {
  if (reason.size() > kMaxCloseReason) {
    // Cut at the start of a UTF-8 character.
    size_t n = kMaxCloseReason;
    while (n > 0 && (static_cast<uint8_t>(reason[n]) & 0xc0) == 0x80) --n;
    reason = reason.substr(0, n);
  }
  common::Bytes out;
  AppendVarint(out, capsule::kCloseSession);
  // Computed after the cut above, so the length matches the 4 code bytes and the reason bytes
  // really written.
  AppendVarint(out, 4 + reason.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(code >> shift));
  out.insert(out.end(), reason.begin(), reason.end());
  return out;
}

common::Result<CloseSession> ParseCloseSession(common::ByteView payload) {
  // Must come first: the size is unsigned, and the subtraction in the next check would wrap for a
  // shorter payload.
  if (payload.size() < 4) return common::Fail("CLOSE_WEBTRANSPORT_SESSION too short");
  if (payload.size() - 4 > kMaxCloseReason) return common::Fail("CLOSE_WEBTRANSPORT_SESSION reason too long");
  CloseSession c;
  c.Code = (uint32_t{payload[0]} << 24) | (uint32_t{payload[1]} << 16) | (uint32_t{payload[2]} << 8) | payload[3];
  c.Reason.assign(reinterpret_cast<const char*>(payload.data() + 4), payload.size() - 4);
  return c;
}

}  // namespace velm::protocols::httpp3
