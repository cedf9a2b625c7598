/*
 * Converts the metadata descriptor, the metadata STD descriptor and the access-unit cells between
 * bytes and records. Decoding a descriptor runs on a Cursor whose failure flag latches, so several
 * fields are read in a row and the flag is tested afterwards. Encoding first checks the lengths,
 * then sizes the output with MarshalSize, then writes through Put and PutBytes, which share a
 * running position and check no bounds. MarshalSize and Marshal must therefore branch on the same
 * conditions. Decoded byte strings point into the input buffer.
 */
#include "medialib/formats/mpegts/substructs/metadata.hpp"

#include <cstring>

#include "common/format.hpp"

namespace pelkora::mpegts::substructs {
namespace {

// The largest length that the single length byte in front of a string can hold.
constexpr size_t MaxPrefixedString = 255;
constexpr size_t MaxAUCellData = 0xFFFF;

// A reader of consecutive fields that fails once the buffer runs out.
struct Cursor {
  common::ByteView buf;
  size_t pos = 0;
  // Once false it stays false: later reads return 0 or an empty view and leave pos where it is.
  bool ok = true;

  uint64_t Uint(size_t n) {
    // The subtraction cannot wrap, because pos advances only after this check has passed and so
    // stays within buf.
    if (!ok || buf.size() - pos < n) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | buf[pos + i];
    pos += n;
    return v;
  }

  common::ByteView Prefixed() {
    // If the length byte itself is missing, Uint returns 0 and clears ok, so ok has to be tested
    // along with the size.
    const size_t n = static_cast<size_t>(Uint(1));
    if (!ok || buf.size() - pos < n) {
      ok = false;
      return {};
    }
    const common::ByteView v = buf.subspan(pos, n);
    pos += n;
    return v;
  }
};

// Writes the low n bytes of v, highest byte first, and advances pos: 0x0100 with n = 2 gives 01
// 00. The caller guarantees that out has n bytes left.
void Put(std::span<uint8_t> out, size_t& pos, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out[pos + i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
  pos += n;
}

void PutBytes(std::span<uint8_t> out, size_t& pos, common::ByteView v) {
  // An empty string may come last, when pos equals the size of out and there is no element to take
  // the address of.
  if (!v.empty()) std::memcpy(&out[pos], v.data(), v.size());
  pos += v.size();
}

}  // namespace

// Fields that the input does not carry keep their earlier values, so decode into a fresh record.
// After an error the record may be partly filled.
common::Status MetadataDescriptor::Unmarshal(common::ByteView buf) {
  const common::Error too_short("buffer too short");
  Cursor c{buf};
  MetadataApplicationFormat = static_cast<uint16_t>(c.Uint(2));
  if (c.ok && MetadataApplicationFormat == 0xFFFF) MetadataApplicationFormatIdentifier = static_cast<uint32_t>(c.Uint(4));
  MetadataFormat = static_cast<uint8_t>(c.Uint(1));
  if (c.ok && MetadataFormat == 0xFF) MetadataFormatIdentifier = static_cast<uint32_t>(c.Uint(4));
  MetadataServiceID = static_cast<uint8_t>(c.Uint(1));
  const auto flags = static_cast<uint8_t>(c.Uint(1));
  // One test covers the reads above. It must come before flags is used, since a failed read yields
  // 0, which would pass for a valid flags byte.
  if (!c.ok) return common::Fail(too_short);
  DecoderConfigFlags = flags >> 5;
  DSMCCFlag = (flags & 0x10) != 0;
  // The service identification precedes the decoder configuration on the wire, so this read cannot
  // move below the switch.
  if (DSMCCFlag) ServiceIdentification = c.Prefixed();
  if (!c.ok) return common::Fail(too_short);
  switch (DecoderConfigFlags) {
    case 1:
      DecoderConfig = c.Prefixed();
      break;
    case 3:
      DecConfigIdentification = c.Prefixed();
      break;
    case 4:
      DecoderConfigMetadataServiceID = static_cast<uint8_t>(c.Uint(1));
      break;
    case 5:
    case 6:
      return common::Fail(common::Errorf("DecoderConfigFlags %v is unsupported", DecoderConfigFlags));
    // Values 0, 2 and 7 add no field here; the bytes that follow them fall into PrivateData.
    default:
      break;
  }
  if (!c.ok) return common::Fail(too_short);
  PrivateData = buf.subspan(c.pos);
  return common::Ok();
}

size_t MetadataDescriptor::MarshalSize() const {
  // Two bytes of application format and one each for format, service id and flags. A format of
  // 0xFF adds its 4-byte identifier, giving 9 with no other optional part.
  size_t n = 5;
  if (MetadataApplicationFormat == 0xFFFF) n += 4;
  if (MetadataFormat == 0xFF) n += 4;
  if (DSMCCFlag) n += 1 + ServiceIdentification.size();
  switch (DecoderConfigFlags & 0x7) {
    case 1:
      n += 1 + DecoderConfig.size();
      break;
    case 3:
      n += 1 + DecConfigIdentification.size();
      break;
    case 4:
      n += 1;
      break;
    default:
      break;
  }
  return n + PrivateData.size();
}

common::Result<common::Bytes> MetadataDescriptor::Marshal() const {
  const uint8_t flags = DecoderConfigFlags & 0x7;
  // Only strings that the flags select are checked, as the others are not written. Without the
  // limit, a size of 256 would be stored as length byte 0.
  auto check = [](const char* name, common::ByteView v) -> common::Status {
    if (v.size() > MaxPrefixedString) return common::Fail(common::Errorf("%s is too long (%d bytes)", name, v.size()));
    return common::Ok();
  };
  if (DSMCCFlag) {
    if (auto ok = check("ServiceIdentification", ServiceIdentification); !ok) return common::Fail(ok.error());
  }
  if (flags == 1) {
    if (auto ok = check("DecoderConfig", DecoderConfig); !ok) return common::Fail(ok.error());
  }
  if (flags == 3) {
    if (auto ok = check("DecConfigIdentification", DecConfigIdentification); !ok) return common::Fail(ok.error());
  }

  common::Bytes out(MarshalSize());
  size_t pos = 0;
  Put(out, pos, MetadataApplicationFormat, 2);
  if (MetadataApplicationFormat == 0xFFFF) Put(out, pos, MetadataApplicationFormatIdentifier, 4);
  Put(out, pos, MetadataFormat, 1);
  if (MetadataFormat == 0xFF) Put(out, pos, MetadataFormatIdentifier, 4);
  Put(out, pos, MetadataServiceID, 1);
  // Three bits of flags, the DSM-CC bit, then four reserved bits set to 1: flags 1 without DSM-CC
  // gives 0x2F.
  Put(out, pos, static_cast<uint8_t>((flags << 5) | (DSMCCFlag ? 0x10 : 0) | 0x0F), 1);
  if (DSMCCFlag) {
    Put(out, pos, ServiceIdentification.size(), 1);
    PutBytes(out, pos, ServiceIdentification);
  }
  if (flags == 1) {
    Put(out, pos, DecoderConfig.size(), 1);
    PutBytes(out, pos, DecoderConfig);
  } else if (flags == 3) {
    Put(out, pos, DecConfigIdentification.size(), 1);
    PutBytes(out, pos, DecConfigIdentification);
  } else if (flags == 4) {
    Put(out, pos, DecoderConfigMetadataServiceID, 1);
  }
  PutBytes(out, pos, PrivateData);
  return out;
}

std::array<uint8_t, 9> MetadataSTDDescriptor::Marshal() const {
  std::array<uint8_t, 9> out{};
  size_t pos = 0;
  for (uint32_t v : {MetadataInputLeakRate, MetadataBufferSize, MetadataOutputLeakRate}) {
    // 0x123456 becomes D2 34 56. Bits above the 22nd are dropped, so an oversized value cannot
    // disturb the reserved bits.
    Put(out, pos, 0xC00000 | (v & 0x3FFFFF), 3);  // two reserved bits set, then 22 bits
  }
  return out;
}

common::Result<size_t> MetadataAUCell::Unmarshal(common::ByteView buf) {
  if (buf.size() < 5) return common::Fail("buffer is too small");
  MetadataServiceID = buf[0];
  SequenceNumber = buf[1];
  CellFragmentIndication = buf[2] >> 6;
  DecoderConfigFlag = (buf[2] & 0x20) != 0;
  RandomAccessIndicator = (buf[2] & 0x10) != 0;
  const size_t length = (size_t{buf[3]} << 8) | buf[4];
  if (length == 0) return common::Fail("AUCellData length is zero");
  // The size check at the top keeps this subtraction from wrapping. Bytes beyond the cell are left
  // for the caller, who continues at the returned offset.
  if (buf.size() - 5 < length) return common::Fail("buffer is too small");
  AUCellData = buf.subspan(5, length);
  return 5 + length;
}

common::Result<size_t> MetadataAUCell::MarshalTo(std::span<uint8_t> buf) const {
  // Zero is refused because Unmarshal rejects such a cell; a larger size would not fit the two
  // length bytes.
  if (AUCellData.empty() || AUCellData.size() > MaxAUCellData) {
    return common::Fail(common::Errorf("invalid AUCellData length %d", AUCellData.size()));
  }
  if (buf.size() < MarshalSize()) return common::Fail("buffer is too small");
  size_t pos = 0;
  Put(buf, pos, MetadataServiceID, 1);
  Put(buf, pos, SequenceNumber, 1);
  // A first cell (2) with random access gives 0x80 | 0x10 | 0x0F = 0x9F.
  Put(buf, pos,
      static_cast<uint8_t>(((CellFragmentIndication & 0x3) << 6) | (DecoderConfigFlag ? 0x20 : 0) |
                           (RandomAccessIndicator ? 0x10 : 0) | 0x0F),
      1);
  Put(buf, pos, AUCellData.size(), 2);
  PutBytes(buf, pos, AUCellData);
  return pos;
}

}  // namespace pelkora::mpegts::substructs
