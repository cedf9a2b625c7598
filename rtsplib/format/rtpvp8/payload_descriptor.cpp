#include "rtsplib/format/rtpvp8/payload_descriptor.hpp"

namespace rivelka::format::rtpvp8 {
namespace {

constexpr common::ErrorKind kErrShortPacket{"packet is not large enough"};

}  // namespace

common::Result<size_t> PayloadDescriptor::Unmarshal(common::ByteView payload) {
  if (payload.empty()) return common::Fail(kErrShortPacket);
  const uint8_t b0 = payload[0];
  X = (b0 & 0x80) != 0;
  N = (b0 & 0x20) != 0;
  S = (b0 & 0x10) != 0;
  PID = b0 & 0x07;
  size_t pos = 1;
  if (!X) return pos;

  if (payload.size() <= pos) return common::Fail(kErrShortPacket);
  const uint8_t ext = payload[pos++];
  I = (ext & 0x80) != 0;
  L = (ext & 0x40) != 0;
  T = (ext & 0x20) != 0;
  K = (ext & 0x10) != 0;

  if (I) {
    if (payload.size() <= pos) return common::Fail(kErrShortPacket);
    M = (payload[pos] & 0x80) != 0;
    if (M) {
      if (payload.size() - pos < 2) return common::Fail(kErrShortPacket);
      PictureID = static_cast<uint16_t>(((payload[pos] & 0x7F) << 8) | payload[pos + 1]);
      pos += 2;
    } else {
      PictureID = payload[pos] & 0x7F;
      pos += 1;
    }
  }
  if (L) {
    if (payload.size() <= pos) return common::Fail(kErrShortPacket);
    TL0PICIDX = payload[pos++];
  }
  if (T || K) {
    if (payload.size() <= pos) return common::Fail(kErrShortPacket);
    const uint8_t tk = payload[pos++];
    // TID and Y mean something only with T, KEYIDX only with K.
    if (T) {
      TID = tk >> 6;
      Y = (tk & 0x20) != 0;
    }
    if (K) KEYIDX = tk & 0x1F;
  }
  return pos;
}

size_t PayloadDescriptor::MarshalSize() const {
  if (!X && !I && !L && !T && !K) return 1;
  return 2 + (I ? (M ? 2 : 1) : 0) + (L ? 1 : 0) + (T || K ? 1 : 0);
}

size_t PayloadDescriptor::MarshalTo(std::span<uint8_t> buf) const {
  const bool x = X || I || L || T || K;
  buf[0] = static_cast<uint8_t>((x ? 0x80 : 0) | (N ? 0x20 : 0) | (S ? 0x10 : 0) | (PID & 0x07));
  size_t pos = 1;
  if (!x) return pos;
  buf[pos++] = static_cast<uint8_t>((I ? 0x80 : 0) | (L ? 0x40 : 0) | (T ? 0x20 : 0) | (K ? 0x10 : 0));
  if (I) {
    if (M) {
      buf[pos++] = static_cast<uint8_t>(0x80 | ((PictureID >> 8) & 0x7F));
      buf[pos++] = static_cast<uint8_t>(PictureID);
    } else {
      buf[pos++] = static_cast<uint8_t>(PictureID & 0x7F);
    }
  }
  if (L) buf[pos++] = TL0PICIDX;
  if (T || K) {
    buf[pos++] = static_cast<uint8_t>((T ? ((TID & 0x03) << 6) | (Y ? 0x20 : 0) : 0) | (K ? KEYIDX & 0x1F : 0));
  }
  return pos;
}

common::Bytes PayloadDescriptor::Marshal() const {
  common::Bytes out(MarshalSize());
  MarshalTo(out);
  return out;
}

}  // namespace rivelka::format::rtpvp8
