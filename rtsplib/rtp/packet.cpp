/*
 * Converts RTP packets between wire bytes and the `Header` and `Packet` structs. Both
 * `Packet::Unmarshal` overloads go through `ParsePacket`, which lets `Header::Unmarshal` read the
 * header and report its size, then takes the padding off the end; the bytes in between become the
 * payload. Writing runs the other way: `Packet::MarshalTo` has `Header::MarshalTo` check and write
 * the header, then appends payload and padding. The size methods and the header writer share
 * `ExtensionDataSize`, so the announced and the written size agree.
 */
#include "rtsplib/rtp/packet.hpp"

#include <cstring>
#include <utility>

#include "common/big_endian.hpp"
#include "common/format.hpp"

namespace rivelka::rtp {
namespace {

using common::bigendian::Get16;
using common::bigendian::Get32;
using common::bigendian::Put16;
using common::bigendian::Put32;

// The low four bits are masked off before comparing, so 0x1000 through 0x100F all select the
// two-byte form.
bool IsTwoByteProfile(uint16_t profile) { return (profile & 0xFFF0) == ExtensionProfileTwoByte; }

// Size of the extension data (after the 4-byte extension header), before
// padding to 32 bits.
size_t ExtensionDataSize(const Header& h) {
  // An element costs one extra byte in the one-byte form, two in the two-byte form and none in the
  // generic form. One-byte elements of 1 and 3 bytes give 2 + 4 = 6, which the callers round up to
  // 8.
  size_t n = 0;
  if (h.ExtensionProfile == ExtensionProfileOneByte) {
    for (const auto& e : h.Extensions) n += 1 + e.Payload.size();
  } else if (IsTwoByteProfile(h.ExtensionProfile)) {
    for (const auto& e : h.Extensions) n += 2 + e.Payload.size();
  } else {
    for (const auto& e : h.Extensions) n += e.Payload.size();
  }
  return n;
}

// RFC 8285 section 4.2:
//    0
//    0 1 2 3 4 5 6 7
//   +-+-+-+-+-+-+-+-+
//   |  ID   |  len  |   len is the data size minus one; ID 0 is a padding
//   +-+-+-+-+-+-+-+-+   byte, ID 15 ends the parsing of the extension.
common::Status ParseOneByte(common::ByteView data, std::vector<HeaderExtension>& out) {
  size_t i = 0;
  while (i < data.size()) {
    const uint8_t id = data[i] >> 4;
    // The low four bits hold the size minus one: 0x10 announces 1 byte and 0x1F announces 16, so
    // this form cannot express an empty element.
    const size_t len = static_cast<size_t>(data[i] & 0x0F) + 1;
    if (id == 0) {  // padding byte
      ++i;
      continue;
    }
    // Elements read so far are kept and the rest is dropped without an error, so writing the
    // header again need not reproduce the input.
    if (id == 15) break;
    // The loop condition keeps `i` below the size, so the subtraction cannot wrap. For 0x13
    // followed by three bytes, `len` is 4 with 3 left, and the read fails.
    if (len > data.size() - i - 1) {
      return common::Fail(common::Error(ErrInvalidExtension,
                                        common::Sprintf("RTP header extension element %d exceeds the extension", id)));
    }
    out.push_back({id, common::Bytes(data.begin() + static_cast<ptrdiff_t>(i + 1),
                                     data.begin() + static_cast<ptrdiff_t>(i + 1 + len))});
    i += 1 + len;
  }
  return common::Ok();
}

// RFC 8285 section 4.3: ID byte (0 is a padding byte), length byte, data.
common::Status ParseTwoByte(common::ByteView data, std::vector<HeaderExtension>& out) {
  size_t i = 0;
  while (i < data.size()) {
    const uint8_t id = data[i];
    if (id == 0) {
      ++i;
      continue;
    }
    // A nonzero ID in the last byte has no length byte after it. This check also keeps the
    // subtraction of 2 below from wrapping.
    if (data.size() - i < 2) {
      return common::Fail(common::Error(ErrInvalidExtension, "RTP header extension element header is truncated"));
    }
    // Here the length is the plain size, so 0 is valid and gives an element with an empty payload.
    const size_t len = data[i + 1];
    if (len > data.size() - i - 2) {
      return common::Fail(common::Error(ErrInvalidExtension,
                                        common::Sprintf("RTP header extension element %d exceeds the extension", id)));
    }
    out.push_back({id, common::Bytes(data.begin() + static_cast<ptrdiff_t>(i + 2),
                                     data.begin() + static_cast<ptrdiff_t>(i + 2 + len))});
    i += 2 + len;
  }
  return common::Ok();
}

// Reads the header and the padding of a whole packet; returns the offset and
// the size of the payload.
common::Result<std::pair<size_t, size_t>> ParsePacket(Packet& p, common::ByteView buf) {
  // The call is qualified because `Packet` declares its own `Unmarshal`, which hides the one of
  // the header; unqualified, it would lead back here.
  auto n = p.Header::Unmarshal(buf);
  if (!n) return common::Fail(n.error());
  size_t end = buf.size();
  // Reset first, since the packet may be reused and the branch below runs only when the P bit is
  // set.
  p.PaddingSize = 0;
  if (p.Padding) {
    // The last byte counts the padding bytes, itself included (RFC 3550
    // section 5.1); the padding lies inside the packet, after the header.
    if (end <= *n) {
      return common::Fail(common::Error(ErrInvalidPadding, "RTP padding flag set without room for the padding"));
    }
    const uint8_t count = buf[end - 1];
    // The count may equal all the bytes after the header: a 14-byte packet with a 12-byte header
    // and count 2 has an empty payload.
    if (count == 0 || count > end - *n) {
      return common::Fail(common::Error(
          ErrInvalidPadding, common::Sprintf("invalid RTP padding size %d with %d bytes after the header", count,
                                             end - *n)));
    }
    p.PaddingSize = count;
    end -= count;
  }
  return std::pair<size_t, size_t>{*n, end - *n};
}

}  // namespace

// Fields are assigned as they are read, so after a failure the header can hold a mix of new and
// old values.
common::Result<size_t> Header::Unmarshal(common::ByteView buf) {
  //  0                   1                   2                   3
  //  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
  // +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
  // |V=2|P|X|  CC   |M|     PT      |       sequence number         |
  // |                           timestamp                           |
  // |           synchronization source (SSRC) identifier            |
  // |            contributing source (CSRC) identifiers             |
  // |                             ....                              |
  if (buf.size() < HeaderSize) {
    return common::Fail(
        common::Error(ErrHeaderTooShort, common::Sprintf("RTP header size insufficient: %d < %d", buf.size(), HeaderSize)));
  }
  Version = buf[0] >> 6;
  if (Version != 2) {
    return common::Fail(common::Error(ErrUnsupportedVersion, common::Sprintf("unsupported RTP version %d", Version)));
  }
  Padding = (buf[0] & 0x20) != 0;
  Extension = (buf[0] & 0x10) != 0;
  const size_t cc = buf[0] & 0x0F;
  Marker = (buf[1] & 0x80) != 0;
  PayloadType = buf[1] & 0x7F;
  SequenceNumber = Get16(&buf[2]);
  Timestamp = Get32(&buf[4]);
  SSRC = Get32(&buf[8]);

  // `cc` comes from four bits, so the fixed part and the CSRCs take at most 12 + 15 * 4 = 72
  // bytes.
  size_t n = HeaderSize + cc * 4;
  if (buf.size() < n) {
    return common::Fail(common::Error(
        ErrHeaderTooShort, common::Sprintf("RTP header size insufficient for %d CSRCs: %d < %d", cc, buf.size(), n)));
  }
  CSRC.clear();
  for (size_t i = 0; i < cc; ++i) CSRC.push_back(Get32(&buf[HeaderSize + i * 4]));

  // Cleared even when the X bit is off, so that a reused header keeps no elements of an earlier
  // packet.
  ExtensionProfile = 0;
  Extensions.clear();
  if (Extension) {
    //  0                   1                   2                   3
    // |      defined by profile       |           length              |
    // |                        header extension                       |
    if (buf.size() < n + 4) {
      return common::Fail(common::Error(ErrHeaderTooShort, "RTP header size insufficient for extension"));
    }
    ExtensionProfile = Get16(&buf[n]);
    // The wire counts 32-bit words without the 4-byte extension header: a value of 2 means 8 bytes
    // of data.
    const size_t len = static_cast<size_t>(Get16(&buf[n + 2])) * 4;
    n += 4;
    if (buf.size() - n < len) {
      return common::Fail(common::Error(
          ErrHeaderTooShort,
          common::Sprintf("RTP header size insufficient for extension: %d bytes left, %d needed", buf.size() - n, len)));
    }
    const common::ByteView data = buf.subspan(n, len);
    if (ExtensionProfile == ExtensionProfileOneByte) {
      if (auto st = ParseOneByte(data, Extensions); !st) return common::Fail(st.error());
    } else if (IsTwoByteProfile(ExtensionProfile)) {
      if (auto st = ParseTwoByte(data, Extensions); !st) return common::Fail(st.error());
    } else {
      // The data is kept whole, even when it is empty, because an unknown profile says nothing
      // about its structure.
      Extensions.push_back({0, common::Bytes(data.begin(), data.end())});
    }
    // Moves by the declared length, not by what the parser used, so padding and anything after ID
    // 15 still belong to the header.
    n += len;
  }
  return n;
}

size_t Header::MarshalSize() const {
  size_t n = HeaderSize + CSRC.size() * 4;
  // Rounds the data up to whole words and adds the extension header: 6 bytes of data give 4 + 8 =
  // 12.
  if (Extension) n += 4 + (ExtensionDataSize(*this) + 3) / 4 * 4;
  return n;
}

common::Result<size_t> Header::MarshalTo(std::span<uint8_t> buf) const {
  // All checks come before the first write, so a refused header leaves `buf` untouched. The
  // version only has to fit its two bits here, while `Unmarshal` accepts nothing but 2.
  if (Version > 3 || PayloadType > 127 || CSRC.size() > 15) {
    return common::Fail(common::Error(
        ErrInvalidField,
        common::Sprintf("RTP field out of range: version %d, payload type %d, %d CSRCs", Version, PayloadType,
                        CSRC.size())));
  }
  if (Extension) {
    for (const auto& e : Extensions) {
      bool ok = true;
      if (ExtensionProfile == ExtensionProfileOneByte) {
        // IDs 0 and 15 have special meanings when read, and the size minus one must fit four bits,
        // hence 1 to 16 bytes.
        ok = e.ID >= 1 && e.ID <= 14 && !e.Payload.empty() && e.Payload.size() <= 16;
      } else if (IsTwoByteProfile(ExtensionProfile)) {
        // An ID of 0 would be read back as padding, and the single length byte limits the data to
        // 255 bytes.
        ok = e.ID >= 1 && e.Payload.size() <= 255;
      } else {
        // The generic form stores no element sizes, so a reader could not tell padding or a second
        // element from data. The element's ID is not written.
        ok = Extensions.size() == 1 && e.Payload.size() % 4 == 0;
      }
      if (!ok) {
        return common::Fail(common::Error(
            ErrInvalidExtension,
            common::Sprintf("RTP header extension element %d of %d bytes does not fit profile 0x%04X", e.ID,
                            e.Payload.size(), ExtensionProfile)));
      }
    }
    // The length field holds at most 0xFFFF words, or 262140 bytes; a larger count would lose its
    // high bits in the cast below.
    if ((ExtensionDataSize(*this) + 3) / 4 > 0xFFFF) {
      return common::Fail(common::Error(ErrInvalidExtension, "RTP header extension too long"));
    }
  }
  const size_t size = MarshalSize();
  if (buf.size() < size) {
    return common::Fail(common::Error(ErrInvalidField, "RTP buffer too small for the header"));
  }

  uint8_t* p = buf.data();
  // The range checks above keep each value inside its own bits. Version 2 with padding, extension
  // and two CSRCs gives 0x80 | 0x20 | 0x10 | 2 = 0xB2.
  p[0] = static_cast<uint8_t>((Version << 6) | (Padding ? 0x20 : 0) | (Extension ? 0x10 : 0) | CSRC.size());
  p[1] = static_cast<uint8_t>((Marker ? 0x80 : 0) | PayloadType);
  Put16(p + 2, SequenceNumber);
  Put32(p + 4, Timestamp);
  Put32(p + 8, SSRC);
  size_t n = HeaderSize;
  for (uint32_t c : CSRC) {
    Put32(p + n, c);
    n += 4;
  }
  if (Extension) {
    const size_t data = ExtensionDataSize(*this);
    const size_t padded = (data + 3) / 4 * 4;
    Put16(p + n, ExtensionProfile);
    Put16(p + n + 2, static_cast<uint16_t>(padded / 4));
    n += 4;
    const size_t start = n;
    for (const auto& e : Extensions) {
      if (ExtensionProfile == ExtensionProfileOneByte) {
        // ID 2 with 3 bytes of data becomes 0x22.
        p[n++] = static_cast<uint8_t>((e.ID << 4) | (e.Payload.size() - 1));
      } else if (IsTwoByteProfile(ExtensionProfile)) {
        p[n++] = e.ID;
        p[n++] = static_cast<uint8_t>(e.Payload.size());
      }
      if (!e.Payload.empty()) std::memcpy(p + n, e.Payload.data(), e.Payload.size());
      n += e.Payload.size();
    }
    // Padding bytes (ID 0 in both RFC 8285 forms).
    std::memset(p + n, 0, start + padded - n);
    n = start + padded;
  }
  return n;
}

std::optional<common::ByteView> Header::GetExtension(uint8_t id) const {
  // ID 0 marks padding or, in the generic form, the whole data, so it cannot be looked up.
  if (!Extension || id == 0) return std::nullopt;
  if (ExtensionProfile != ExtensionProfileOneByte && !IsTwoByteProfile(ExtensionProfile)) return std::nullopt;
  for (const auto& e : Extensions) {
    // The first match wins when an ID repeats. The view points into this header's element, so it
    // must not outlive a change to `Extensions`.
    if (e.ID == id) return common::ByteView(e.Payload);
  }
  return std::nullopt;
}

common::Status Packet::Unmarshal(common::ByteView buf) {
  auto r = ParsePacket(*this, buf);
  // `Payload` is assigned only after a successful parse, so a failure leaves the former one in
  // place although header fields may have changed.
  if (!r) return common::Fail(r.error());
  Payload = common::SharedBytes::Copy(buf.subspan(r->first, r->second));
  return common::Ok();
}

common::Status Packet::Unmarshal(const common::SharedBytes& buf) {
  auto r = ParsePacket(*this, buf.View());
  if (!r) return common::Fail(r.error());
  Payload = buf.Slice(r->first, r->second);
  return common::Ok();
}

size_t Packet::MarshalSize() const { return Header::MarshalSize() + Payload.size() + PaddingSize; }

common::Result<size_t> Packet::MarshalTo(std::span<uint8_t> buf) const {
  // The P bit is written from `Padding` and the trailing bytes from `PaddingSize`. If they
  // disagreed, a reader would take padding for payload, or the last payload byte for a count.
  if (Padding != (PaddingSize != 0)) {
    return common::Fail(common::Error(
        ErrInvalidPadding, common::Sprintf("RTP padding flag %t does not match padding size %d", Padding, PaddingSize)));
  }
  // Checked for the whole packet before the header is written; the copies below do no checks of
  // their own.
  if (buf.size() < MarshalSize()) {
    return common::Fail(common::Error(ErrInvalidField, "RTP buffer too small for the packet"));
  }
  auto n = Header::MarshalTo(buf);
  if (!n) return n;
  size_t pos = *n;
  if (!Payload.empty()) std::memcpy(buf.data() + pos, Payload.data(), Payload.size());
  pos += Payload.size();
  if (PaddingSize != 0) {
    // All padding bytes but the last are zero, and the last holds the count: size 3 gives 0, 0, 3.
    std::memset(buf.data() + pos, 0, PaddingSize - 1);
    buf[pos + PaddingSize - 1] = PaddingSize;
    pos += PaddingSize;
  }
  return pos;
}

common::Result<common::Bytes> Packet::Marshal() const {
  // The buffer is sized before the fields are checked, as those checks happen in `MarshalTo`.
  common::Bytes out(MarshalSize());
  auto n = MarshalTo(out);
  if (!n) return common::Fail(n.error());
  return out;
}

}  // namespace rivelka::rtp
