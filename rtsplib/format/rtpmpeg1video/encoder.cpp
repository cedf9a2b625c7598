#include "rtsplib/format/rtpmpeg1video/encoder.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace rivelka::format::rtpmpeg1video {
namespace {

// Start code values (ISO/IEC 13818-2 table 6-1).
constexpr uint8_t kPictureStartCode = 0x00;
constexpr uint8_t kGroupStartCode = 0xB8;

// The pieces of a frame: from each start code to the next one found at
// least 4 bytes after it; the first piece starts at byte 0.
std::vector<common::ByteView> Pieces(common::ByteView frame) {
  static constexpr std::array<uint8_t, 3> kStartCode = {0, 0, 1};
  std::vector<common::ByteView> pieces;
  size_t start = 0;
  while (true) {
    const size_t from = start + HeaderSize;
    const void* hit = from < frame.size()
                          ? memmem(frame.data() + from, frame.size() - from, kStartCode.data(), kStartCode.size())
                          : nullptr;
    if (hit == nullptr) {
      pieces.push_back(frame.subspan(start));
      return pieces;
    }
    const size_t next = static_cast<size_t>(static_cast<const uint8_t*>(hit) - frame.data());
    pieces.push_back(frame.subspan(start, next - start));
    start = next;
  }
}

}  // namespace

common::Status Encoder::Init() { return InitDefaults(); }

common::Result<std::vector<rtp::Packet>> Encoder::Encode(common::ByteView frame) {
  if (auto st = ValidateFrame(frame); !st) return common::Fail(std::move(st.error()));

  // Checked before any packet is numbered, so that a failed call uses no
  // sequence numbers.
  const auto pieces = Pieces(frame);
  for (const auto& p : pieces) {
    if (p[3] == kPictureStartCode && p.size() < 6) return common::Fail("invalid slice");
  }

  std::vector<rtp::Packet> out;
  std::vector<common::ByteView> batch;
  size_t batch_size = HeaderSize;
  Flags flags;
  for (const auto& piece : pieces) {
    if (batch_size + piece.size() > MaxPayload()) {
      if (!batch.empty()) {
        WriteBatch(batch, flags, false, out);
        flags.SequenceHeader = false;
      }
      batch.assign(1, piece);
      batch_size = HeaderSize + piece.size();
    } else {
      batch.push_back(piece);
      batch_size += piece.size();
    }

    switch (piece[3]) {
      case kPictureStartCode:
        // temporal_reference (10 bits), picture_coding_type (3 bits).
        flags.TemporalReference = static_cast<uint16_t>((piece[4] << 2) | (piece[5] >> 6));
        flags.PictureType = (piece[5] >> 3) & 0x07;
        break;
      case kGroupStartCode:
        flags.SequenceHeader = true;
        break;
      default:
        break;
    }
  }
  WriteBatch(batch, flags, true, out);
  return out;
}

void Encoder::WriteBatch(const std::vector<common::ByteView>& batch, const Flags& flags, bool marker,
                         std::vector<rtp::Packet>& out) {
  if (batch.size() == 1 && HeaderSize + batch.front().size() >= MaxPayload()) {
    WriteFragmented(batch.front(), flags, marker, out);
  } else {
    WriteAggregated(batch, flags, marker, out);
  }
}

namespace {

// The MPEG video-specific header (RFC 2250 section 3.4): MBZ, T, AN and N
// are 0, and so are FBV, BFC, FFV and FFC.
void PutHeader(uint8_t* p, uint16_t temporal_reference, bool s, bool b, bool e, uint8_t picture_type) {
  p[0] = static_cast<uint8_t>((temporal_reference >> 8) & 0x03);
  p[1] = static_cast<uint8_t>(temporal_reference);
  p[2] = static_cast<uint8_t>((s ? 0x20 : 0) | (b ? 0x10 : 0) | (e ? 0x08 : 0) | (picture_type & 0x07));
  p[3] = 0;
}

}  // namespace

void Encoder::WriteFragmented(common::ByteView piece, const Flags& flags, bool marker,
                              std::vector<rtp::Packet>& out) {
  // Below 5 bytes PayloadMaxSize leaves no room for data: one byte per packet.
  const size_t room = std::max(MaxPayload(), HeaderSize + 1) - HeaderSize;
  const size_t count = (piece.size() + room - 1) / room;
  for (size_t i = 0; i < count; ++i) {
    const size_t offset = i * room;
    const size_t len = std::min(room, piece.size() - offset);
    const bool first = i == 0;
    const bool last = i == count - 1;
    common::Bytes payload(HeaderSize + len);
    PutHeader(payload.data(), flags.TemporalReference, first && flags.SequenceHeader, first, last,
              flags.PictureType);
    std::memcpy(payload.data() + HeaderSize, piece.data() + offset, len);
    out.push_back(NewPacket(PayloadType, marker && last, common::SharedBytes(std::move(payload))));
  }
}

void Encoder::WriteAggregated(const std::vector<common::ByteView>& batch, const Flags& flags, bool marker,
                              std::vector<rtp::Packet>& out) {
  size_t size = HeaderSize;
  for (const auto& p : batch) size += p.size();
  common::Bytes payload(size);
  PutHeader(payload.data(), flags.TemporalReference, flags.SequenceHeader, true, true, flags.PictureType);
  size_t pos = HeaderSize;
  for (const auto& p : batch) {
    std::memcpy(payload.data() + pos, p.data(), p.size());
    pos += p.size();
  }
  out.push_back(NewPacket(PayloadType, marker, common::SharedBytes(std::move(payload))));
}

}  // namespace rivelka::format::rtpmpeg1video
