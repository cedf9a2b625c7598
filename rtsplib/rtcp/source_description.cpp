/*
 * Converts source descriptions between wire bytes and chunks of text items. Reading moves one
 * position through the body, and each chunk must end on its null item before the next may start.
 * Writing makes two passes, one to check the items and compute the length for the header, one to
 * append; both must round chunks the same way.
 */
#include "rtsplib/rtcp/source_description.hpp"

#include "common/format.hpp"
#include "rtsplib/rtcp/header.hpp"

namespace rivelka::rtcp {

common::Status SourceDescription::Unmarshal(common::ByteView raw) {
  auto s = detail::SplitPacket(raw, PacketType::SourceDescription);
  if (!s) return common::Fail(s.error());
  const auto body = s->body;
  // Chunks is filled as the body is read, so a failed read leaves the chunks completed before the
  // error.
  Chunks.clear();
  size_t pos = 0;
  for (size_t c = 0; c < s->header.Count; ++c) {
    // pos never exceeds the body size here, which keeps the unsigned subtraction from wrapping.
    if (body.size() - pos < 4) {
      return common::Fail(common::Error(
          ErrPacketTooShort, common::Sprintf("RTCP source description too short for chunk %d of %d", c + 1,
                                             s->header.Count)));
    }
    SourceDescriptionChunk chunk;
    chunk.Source = detail::Get32(&body[pos]);
    pos += 4;
    bool ended = false;
    while (pos < body.size()) {
      // A null at offset 4 and one at offset 7 both move pos to 8, so a null already on a boundary
      // takes a whole word.
      if (body[pos] == 0) {
        // The null item, then null octets up to the next 32-bit boundary
        // (chunks start on one, since the header has 4 bytes).
        pos = (pos + 4) / 4 * 4;
        if (pos > body.size()) {
          return common::Fail(common::Error(ErrInvalidPacket, "RTCP source description chunk padding is truncated"));
        }
        ended = true;
        break;
      }
      // The order matters: the first test proves that the length byte exists and that the second
      // subtraction cannot wrap.
      if (body.size() - pos < 2 || body[pos + 1] > body.size() - pos - 2) {
        return common::Fail(common::Error(
            ErrPacketTooShort, common::Sprintf("RTCP source description item of type %d exceeds the packet", body[pos])));
      }
      const size_t len = body[pos + 1];
      const auto* text = reinterpret_cast<const char*>(&body[pos + 2]);
      chunk.Items.push_back({static_cast<SDESType>(body[pos]), std::string(text, len)});
      pos += 2 + len;
    }
    // Reached without the flag when the items run exactly to the end of the body.
    if (!ended) {
      return common::Fail(common::Error(ErrInvalidPacket, "RTCP source description chunk without end item"));
    }
    Chunks.push_back(std::move(chunk));
  }
  if (pos != body.size()) {
    return common::Fail(common::Error(
        ErrInvalidPacket, common::Sprintf("RTCP source description has %d bytes after its %d chunks", body.size() - pos,
                                          s->header.Count)));
  }
  return common::Ok();
}

common::Status SourceDescription::MarshalTo(common::Bytes& out) const {
  size_t body = 0;
  for (const auto& c : Chunks) {
    size_t n = 4;
    for (const auto& item : c.Items) {
      // An End item would be read back as the end of the list, and the length field is one byte.
      // Refusing here, before the header, leaves `out` unchanged.
      if (item.Type == SDESType::End || item.Text.size() > 255) {
        return common::Fail(common::Error(
            ErrFieldOutOfRange, common::Sprintf("RTCP source description item of type %d with %d bytes of text",
                                                static_cast<int>(item.Type), item.Text.size())));
      }
      n += 2 + item.Text.size();
    }
    // A chunk of 11 bytes becomes 12, and one of 12 becomes 16, since the null octet must still
    // fit.
    body += (n + 4) / 4 * 4;  // at least one null octet
  }
  if (auto st = detail::AppendHeader(out, Chunks.size(), PacketType::SourceDescription, body); !st) return st;
  for (const auto& c : Chunks) {
    const size_t start = out.size();
    detail::Append32(out, c.Source);
    for (const auto& item : c.Items) {
      out.push_back(static_cast<uint8_t>(item.Type));
      out.push_back(static_cast<uint8_t>(item.Text.size()));
      out.insert(out.end(), item.Text.begin(), item.Text.end());
    }
    // Rounds the chunk's own length, not that of `out`, which may hold earlier data of any size.
    out.resize(start + (out.size() - start + 4) / 4 * 4, 0);
  }
  return common::Ok();
}

common::Result<common::Bytes> SourceDescription::Marshal() const {
  common::Bytes out;
  if (auto st = MarshalTo(out); !st) return common::Fail(st.error());
  return out;
}

}  // namespace rivelka::rtcp
