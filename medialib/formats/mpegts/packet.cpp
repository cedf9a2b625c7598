/*
 * Converts transport packets between wire bytes and plain records with shifts and masks. Reading
 * runs top down: Packet::Unmarshal checks the size, has the header decode the first 4 bytes, then
 * uses the header's flags to decide whether an adaptation field follows and whether the remainder
 * is payload. When writing, the header and the adaptation field are marshalled separately, into
 * spans sized by the caller. Payload and private data are views, so the input bytes must outlive
 * the records that refer to them.
 */
#include "medialib/formats/mpegts/packet.hpp"

#include <cstring>

#include "common/format.hpp"
#include "medialib/formats/mpegts/time_decoder.hpp"

namespace pelkora::mpegts {
namespace {

constexpr size_t PCRSize = 6;

// 33-bit base, 6 reserved bits set to 1, 9-bit extension (2.4.3.5).
void WritePCR(uint8_t* p, const PCR& pcr) {
  const uint64_t base = static_cast<uint64_t>(pcr.Base) & Mask33;
  // The base sits on top of the 48 bits: base 1 with extension 0 gives 0xFE00, written as 00 00 00
  // 00 FE 00.
  const uint64_t v = (base << 15) | (uint64_t{0x3F} << 9) | (pcr.Extension & 0x1FFu);
  for (int i = 0; i < 6; ++i) p[i] = static_cast<uint8_t>(v >> (40 - 8 * i));
}

PCR ReadPCR(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 6; ++i) v = (v << 8) | p[i];
  // Shifting by 15 drops the extension together with the 6 reserved bits, whose values are not
  // checked.
  return PCR{static_cast<int64_t>(v >> 15), static_cast<uint16_t>(v & 0x1FF)};
}

}  // namespace

void PacketHeader::MarshalTo(std::span<uint8_t, PacketHeaderSize> buf) const {
  buf[0] = SyncByte;
  // The PID mask keeps a value above 0x1FFF from spilling into the three flags. PID 256 puts 0x01
  // here and 0x00 in the next byte.
  buf[1] = static_cast<uint8_t>((TransportErrorIndicator ? 0x80 : 0) | (PayloadUnitStartIndicator ? 0x40 : 0) |
                                (TransportPriority ? 0x20 : 0) | ((PID >> 8) & 0x1F));
  buf[2] = static_cast<uint8_t>(PID);
  buf[3] = static_cast<uint8_t>(((TransportScramblingControl & 0x3) << 6) | (HasAdaptationField ? 0x20 : 0) |
                                (HasPayload ? 0x10 : 0) | (ContinuityCounter & 0xF));
}

common::Status PacketHeader::Unmarshal(std::span<const uint8_t, PacketHeaderSize> buf) {
  if (buf[0] != SyncByte) return common::Fail("invalid sync byte");
  TransportErrorIndicator = (buf[1] & 0x80) != 0;
  PayloadUnitStartIndicator = (buf[1] & 0x40) != 0;
  TransportPriority = (buf[1] & 0x20) != 0;
  PID = static_cast<uint16_t>(((buf[1] & 0x1F) << 8) | buf[2]);
  TransportScramblingControl = static_cast<uint8_t>(buf[3] >> 6);
  HasAdaptationField = (buf[3] & 0x20) != 0;
  HasPayload = (buf[3] & 0x10) != 0;
  ContinuityCounter = buf[3] & 0xF;
  return common::Ok();
}

size_t AdaptationField::MinSize() const {
  const bool empty = !DiscontinuityIndicator && !RandomAccessIndicator && !ElementaryStreamPriorityIndicator &&
                     !PCR && !OPCR && !SpliceCountdown;
  if (empty) return 1;
  // A lone indicator already needs the flags byte and so takes 2 bytes; PCR, OPCR and splice
  // countdown together take 2 + 6 + 6 + 1 = 15.
  return 2 + (PCR ? PCRSize : 0) + (OPCR ? PCRSize : 0) + (SpliceCountdown ? 1 : 0);
}

void AdaptationField::MarshalTo(std::span<uint8_t> buf) const {
  // The length byte does not count itself: a span of 184 bytes stores 183. The span must hold at
  // least this one byte.
  buf[0] = static_cast<uint8_t>(buf.size() - 1);
  if (buf.size() == 1) return;
  buf[1] = static_cast<uint8_t>((DiscontinuityIndicator ? 0x80 : 0) | (RandomAccessIndicator ? 0x40 : 0) |
                                (ElementaryStreamPriorityIndicator ? 0x20 : 0) | (PCR ? 0x10 : 0) |
                                (OPCR ? 0x08 : 0) | (SpliceCountdown ? 0x04 : 0));
  // The optional values must follow in the order of their flag bits, because the reader finds each
  // one only by walking past those before it.
  size_t pos = 2;
  if (PCR) {
    WritePCR(&buf[pos], *PCR);
    pos += PCRSize;
  }
  if (OPCR) {
    WritePCR(&buf[pos], *OPCR);
    pos += PCRSize;
  }
  if (SpliceCountdown) buf[pos++] = static_cast<uint8_t>(*SpliceCountdown);
  std::memset(buf.data() + pos, 0xFF, buf.size() - pos);
}

common::Result<size_t> AdaptationField::Unmarshal(common::ByteView buf) {
  if (buf.empty()) return common::Fail("adaptation field is too short");
  const size_t length = buf[0];
  // At most 183, which fills the packet body and leaves no payload. The empty check above keeps
  // buf.size() - 1 from wrapping.
  if (length > PacketBodySize - 1 || length > buf.size() - 1) {
    return common::Fail(common::Errorf("adaptation field length %d is too big", length));
  }
  // A field of length 0 has no flags byte, so field[0] below would be out of range.
  if (length == 0) return size_t{1};
  const common::ByteView field = buf.subspan(1, length);
  const uint8_t flags = field[0];
  DiscontinuityIndicator = (flags & 0x80) != 0;
  RandomAccessIndicator = (flags & 0x40) != 0;
  ElementaryStreamPriorityIndicator = (flags & 0x20) != 0;
  size_t pos = 1;
  // pos moves only after a successful check, so it never passes field.size() and the subtraction
  // cannot wrap. With length 7 and a PCR, 7 - 1 = 6 bytes remain, just enough.
  auto need = [&](size_t n) { return field.size() - pos >= n; };
  if ((flags & 0x10) != 0) {
    if (!need(PCRSize)) return common::Fail("adaptation field is too short");
    PCR = ReadPCR(&field[pos]);
    pos += PCRSize;
  }
  if ((flags & 0x08) != 0) {
    if (!need(PCRSize)) return common::Fail("adaptation field is too short");
    OPCR = ReadPCR(&field[pos]);
    pos += PCRSize;
  }
  if ((flags & 0x04) != 0) {
    if (!need(1)) return common::Fail("adaptation field is too short");
    SpliceCountdown = static_cast<int8_t>(field[pos++]);
  }
  if ((flags & 0x02) != 0) {
    if (!need(1)) return common::Fail("adaptation field is too short");
    const size_t n = field[pos++];
    if (!need(n)) return common::Fail("adaptation field is too short");
    TransportPrivateData = field.subspan(pos, n);
    pos += n;
  }
  // The adaptation field extension and the stuffing after it are skipped.
  return 1 + length;
}

common::Status Packet::Unmarshal(common::ByteView buf) {
  if (buf.size() != PacketSize) return common::Fail(common::Errorf("packet must be 188 bytes, got %d", buf.size()));
  if (auto ok = Header.Unmarshal(buf.first<PacketHeaderSize>()); !ok) return ok;
  common::ByteView rest = buf.subspan(PacketHeaderSize);
  if (Header.HasAdaptationField) {
    // Decoded into a local first, so a field that fails to parse is not stored in the packet.
    mpegts::AdaptationField af;
    auto n = af.Unmarshal(rest);
    if (!n) return common::Fail(n.error());
    AdaptationField = af;
    // n lies between 1 and 184, so the subspan is valid and may be empty.
    rest = rest.subspan(*n);
  }
  Payload = Header.HasPayload ? rest : common::ByteView{};
  return common::Ok();
}

}  // namespace pelkora::mpegts
