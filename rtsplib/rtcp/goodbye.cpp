/*
 * Converts a goodbye between its record and its wire form: the source list, whose length is the
 * header's count, then an optional reason with a length byte in front. Marshal is MarshalTo on an
 * empty buffer.
 */
#include "rtsplib/rtcp/goodbye.hpp"

#include "common/format.hpp"
#include "rtsplib/rtcp/header.hpp"

namespace rivelka::rtcp {

common::Status Goodbye::Unmarshal(common::ByteView raw) {
  auto s = detail::SplitPacket(raw, PacketType::Goodbye);
  if (!s) return common::Fail(s.error());
  const auto body = s->body;
  const size_t need = s->header.Count * 4;
  if (body.size() < need) {
    return common::Fail(common::Error(
        ErrPacketTooShort,
        common::Sprintf("RTCP goodbye too short: %d bytes for %d sources", body.size(), s->header.Count)));
  }
  Sources.clear();
  for (size_t i = 0; i < s->header.Count; ++i) Sources.push_back(detail::Get32(&body[i * 4]));
  Reason.clear();
  if (body.size() > need) {
    const size_t len = body[need];
    // The body is longer than `need` here, so the subtraction cannot wrap below zero. A length
    // byte of 0 passes and gives an empty reason.
    if (len > body.size() - need - 1) {
      return common::Fail(common::Error(ErrPacketTooShort, "RTCP goodbye reason exceeds the packet"));
    }
    Reason.assign(reinterpret_cast<const char*>(&body[need + 1]), len);
    // What follows the reason is padding up to the 32-bit boundary.
  }
  return common::Ok();
}

common::Status Goodbye::MarshalTo(common::Bytes& out) const {
  if (Reason.size() > 255) {
    return common::Fail(common::Error(ErrFieldOutOfRange,
                                      common::Sprintf("RTCP goodbye reason of %d bytes exceeds 255", Reason.size())));
  }
  size_t body = Sources.size() * 4;
  // Rounds length byte and text up to whole words: a reason of 5 bytes takes 6, so 8 are reserved.
  if (!Reason.empty()) body += (1 + Reason.size() + 3) / 4 * 4;
  if (auto st = detail::AppendHeader(out, Sources.size(), PacketType::Goodbye, body); !st) return st;
  // Taken after the header, as `out` may already hold earlier packets; the resize below then fills
  // only this body with zeros.
  const size_t start = out.size();
  for (uint32_t src : Sources) detail::Append32(out, src);
  if (!Reason.empty()) {
    out.push_back(static_cast<uint8_t>(Reason.size()));
    out.insert(out.end(), Reason.begin(), Reason.end());
    out.resize(start + body, 0);
  }
  return common::Ok();
}

common::Result<common::Bytes> Goodbye::Marshal() const {
  common::Bytes out;
  if (auto st = MarshalTo(out); !st) return common::Fail(st.error());
  return out;
}

}  // namespace rivelka::rtcp
