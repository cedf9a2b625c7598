/*
 * Splits one RTCP packet at a time into header and body, and writes headers for the records. The
 * untyped SplitPacket parses the header, matches its length against the input and strips padding;
 * the typed overload and SplitFeedback build on it with checks of type, format and room for the
 * SSRCs. Bodies are views into the caller's bytes, which must outlive them. The append functions
 * check sizes before writing, so a failure leaves the output as it was.
 */
#include "rtsplib/rtcp/header.hpp"

#include "common/format.hpp"

namespace rivelka::rtcp {

common::Status Header::Unmarshal(common::ByteView buf) {
  if (buf.size() < HeaderSize) {
    return common::Fail(common::Error(ErrPacketTooShort,
                                      common::Sprintf("RTCP packet too short: %d bytes, header needs %d", buf.size(), HeaderSize)));
  }
  const int version = buf[0] >> 6;
  if (version != 2) {
    return common::Fail(common::Error(ErrInvalidVersion, common::Sprintf("invalid RTCP version %d", version)));
  }
  // No field is assigned before both checks pass, so a failed call leaves the header unchanged.
  Padding = (buf[0] & 0x20) != 0;
  Count = buf[0] & 0x1F;
  Type = static_cast<PacketType>(buf[1]);
  Length = detail::Get16(&buf[2]);
  return common::Ok();
}

namespace detail {

common::Result<Split> SplitPacket(common::ByteView raw) {
  Split s;
  if (auto st = s.header.Unmarshal(raw); !st) return common::Fail(st.error());
  // Bytes after the packet are refused as well as missing ones. The match also puts the last byte
  // of `raw` where the padding count belongs.
  if (s.header.PacketSize() != raw.size()) {
    return common::Fail(common::Error(
        ErrInvalidLength,
        common::Sprintf("invalid RTCP length: header gives %d bytes, packet has %d", s.header.PacketSize(), raw.size())));
  }
  size_t end = raw.size();
  if (s.header.Padding) {
    const uint8_t count = raw[end - 1];
    // The count includes its own byte, so 0 is impossible, and it must not reach into the header.
    // In a 12-byte packet 8 is the largest valid count and leaves an empty body.
    if (count == 0 || count > end - HeaderSize) {
      return common::Fail(common::Error(
          ErrInvalidPadding,
          common::Sprintf("invalid RTCP padding size %d with %d bytes after the header", count, end - HeaderSize)));
    }
    end -= count;
  }
  s.body = raw.subspan(HeaderSize, end - HeaderSize);
  return s;
}

common::Result<Split> SplitPacket(common::ByteView raw, PacketType type) {
  auto s = SplitPacket(raw);
  if (!s) return s;
  if (s->header.Type != type) {
    return common::Fail(common::Error(
        ErrWrongType, common::Sprintf("wrong RTCP packet type %d, expected %d", static_cast<int>(s->header.Type),
                                      static_cast<int>(type))));
  }
  return s;
}

common::Status AppendHeader(common::Bytes& out, size_t count, PacketType type, size_t body_size) {
  if (count > 31) {
    return common::Fail(common::Error(ErrFieldOutOfRange, common::Sprintf("RTCP count %d exceeds 31", count)));
  }
  // A 28-byte body gives (4 + 28) / 4 - 1 = 7. The division drops a remainder, so the multiple of
  // 4 is tested on its own below.
  const size_t words = (HeaderSize + body_size) / 4 - 1;
  if (body_size % 4 != 0 || words > 0xFFFF) {
    return common::Fail(
        common::Error(ErrFieldOutOfRange, common::Sprintf("RTCP packet body of %d bytes cannot be written", body_size)));
  }
  out.push_back(static_cast<uint8_t>(0x80 | count));
  out.push_back(static_cast<uint8_t>(type));
  Append16(out, static_cast<uint16_t>(words));
  return common::Ok();
}

common::Result<FeedbackSplit> SplitFeedback(common::ByteView raw, PacketType type, uint8_t format, const char* name) {
  auto s = SplitPacket(raw, type);
  if (!s) return common::Fail(s.error());
  // Feedback messages carry their format in the 5 bits that hold a count in other packets.
  if (s->header.Count != format) {
    return common::Fail(common::Error(
        ErrWrongType, common::Sprintf("wrong RTCP feedback format %d, expected %d", s->header.Count, format)));
  }
  if (s->body.size() < 8) {
    return common::Fail(
        common::Error(ErrPacketTooShort, common::Sprintf("RTCP %s too short: %d bytes", name, s->body.size())));
  }
  return FeedbackSplit{Get32(&s->body[0]), Get32(&s->body[4]), s->body.subspan(8)};
}

common::Status AppendFeedbackHeader(common::Bytes& out, uint8_t format, PacketType type, uint32_t sender,
                                    uint32_t media, size_t fci_size) {
  // The 8 covers the two SSRCs, which belong to the body that the length field counts.
  if (auto st = AppendHeader(out, format, type, 8 + fci_size); !st) return st;
  Append32(out, sender);
  Append32(out, media);
  return common::Ok();
}

}  // namespace detail
}  // namespace rivelka::rtcp
