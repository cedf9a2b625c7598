/*
 * Reads and writes the descriptor in front of each VP9 payload. Unmarshal walks the bytes with a
 * Cursor, lets the flag bits of the first byte decide which parts follow, and hands the
 * scalability structure to UnmarshalSS. In the other direction MarshalSize computes the length and
 * MarshalTo writes the same parts in the same order. These two must apply identical conditions and
 * limits, because Marshal allocates exactly what MarshalSize returns.
 */
#include "rtsplib/format/rtpvp9/payload_descriptor.hpp"

#include <algorithm>

namespace rivelka::format::rtpvp9 {
namespace {

constexpr common::ErrorKind kErrShortPacket{"packet is not large enough"};
constexpr common::ErrorKind kErrTooManyPDiff{"too many PDiff"};
constexpr common::ErrorKind kErrTooManySpatialLayers{"too many spatial layers"};

// A reader that checks every byte it takes against the payload's end.
struct Cursor {
  common::ByteView buf;
  size_t pos = 0;

  // pos never passes the end, as each Next follows a Has that covers it, so the subtraction cannot
  // wrap. Next itself checks nothing.
  [[nodiscard]] bool Has(size_t n) const { return buf.size() - pos >= n; }
  uint8_t Next() { return buf[pos++]; }
};

common::Status UnmarshalSS(Cursor& c, PayloadDescriptor_ScalabilityStructure& ss) {
  if (!c.Has(1)) return common::Fail(kErrShortPacket);
  const uint8_t b = c.Next();
  ss.NS = b >> 5;
  ss.Y = (b & 0x10) != 0;
  ss.G = (b & 0x08) != 0;
  const size_t layers = size_t{ss.NS} + 1;
  // NS has 3 bits and can announce up to 8 layers. Refusing more than 5 here comes before the
  // length check, so six layers give this error even if their sizes are cut off.
  if (layers > MaxSpatialLayers) return common::Fail(kErrTooManySpatialLayers);

  if (ss.Y) {
    if (!c.Has(4 * layers)) return common::Fail(kErrShortPacket);
    ss.Width.resize(layers);
    ss.Height.resize(layers);
    for (size_t i = 0; i < layers; ++i) {
      // The high byte comes first: 0x01, 0x40 gives 320. Two statements fix the order of the
      // reads; two Next calls in one expression could run in either order.
      ss.Width[i] = static_cast<uint16_t>(c.Next() << 8);
      ss.Width[i] |= c.Next();
      ss.Height[i] = static_cast<uint16_t>(c.Next() << 8);
      ss.Height[i] |= c.Next();
    }
  }

  if (ss.G) {
    if (!c.Has(1)) return common::Fail(kErrShortPacket);
    const size_t ng = c.Next();
    // Each picture takes at least one byte: the check bounds the allocation.
    if (!c.Has(ng)) return common::Fail(kErrShortPacket);
    ss.PictureGroups.resize(ng);
    for (auto& pg : ss.PictureGroups) {
      // The check on ng counted one byte per picture, but earlier pictures may have used more for
      // their references, so each header needs its own check.
      if (!c.Has(1)) return common::Fail(kErrShortPacket);
      const uint8_t h = c.Next();
      pg.TID = h >> 5;
      pg.U = (h & 0x10) != 0;
      // R is two bits, so at most 3: 0x14 gives TID 0, U set and R 1.
      const size_t r = (h >> 2) & 0x03;
      if (!c.Has(r)) return common::Fail(kErrShortPacket);
      pg.PDiff.resize(r);
      for (auto& d : pg.PDiff) d = c.Next();
    }
  }
  return common::Ok();
}

}  // namespace

common::Result<size_t> PayloadDescriptor::Unmarshal(common::ByteView payload) {
  Cursor c{payload};
  if (!c.Has(1)) return common::Fail(kErrShortPacket);
  const uint8_t b0 = c.Next();
  I = (b0 & 0x80) != 0;
  P = (b0 & 0x40) != 0;
  L = (b0 & 0x20) != 0;
  F = (b0 & 0x10) != 0;
  B = (b0 & 0x08) != 0;
  E = (b0 & 0x04) != 0;
  const bool v = (b0 & 0x02) != 0;
  Z = (b0 & 0x01) != 0;

  if (I) {
    if (!c.Has(1)) return common::Fail(kErrShortPacket);
    const uint8_t b = c.Next();
    M = (b & 0x80) != 0;
    PictureID = b & 0x7F;
    if (M) {
      if (!c.Has(1)) return common::Fail(kErrShortPacket);
      // The 7 bits already read become the high part: 0x92, 0x34 gives 0x12 and then 0x1234, or
      // 4660.
      PictureID = static_cast<uint16_t>((PictureID << 8) | c.Next());
    }
  }

  if (L) {
    if (!c.Has(1)) return common::Fail(kErrShortPacket);
    const uint8_t b = c.Next();
    TID = b >> 5;
    U = (b & 0x10) != 0;
    SID = (b >> 1) & 0x07;
    D = (b & 0x01) != 0;
    if (!F) {
      if (!c.Has(1)) return common::Fail(kErrShortPacket);
      TL0PICIDX = c.Next();
    }
  }

  if (F && P) {
    while (true) {
      // Tested before the next read, so a third entry with its low bit set fails here even when
      // the payload ends right after it. PDiff is empty in a fresh descriptor, so its size counts
      // the entries read.
      if (PDiff.size() == MaxPDiffs) return common::Fail(kErrTooManyPDiff);
      if (!c.Has(1)) return common::Fail(kErrShortPacket);
      const uint8_t b = c.Next();
      PDiff.push_back(b >> 1);
      if ((b & 0x01) == 0) break;
    }
  }

  if (v) {
    SS.emplace();
    if (auto st = UnmarshalSS(c, *SS); !st) return common::Fail(std::move(st.error()));
  }
  return c.pos;
}

// A key frame's first packet from the encoder comes to 1 + 2 for the picture ID, 1 + 4 for the
// structure and one resolution, and 1 + 2 for the group count and its one entry: 11 bytes.
size_t PayloadDescriptor::MarshalSize() const {
  size_t n = 1;
  if (I) n += M ? 2 : 1;
  if (L) n += F ? 1 : 2;
  if (F && P) n += std::min(PDiff.size(), MaxPDiffs);
  if (SS) {
    n += 1;
    if (SS->Y) n += 4 * (size_t{SS->NS & 0x07u} + 1);
    if (SS->G) {
      n += 1;
      // The count is written as a single byte, so entries past 255 are left out here and in
      // MarshalTo alike.
      for (size_t i = 0; i < std::min<size_t>(SS->PictureGroups.size(), 255); ++i) {
        n += 1 + std::min(SS->PictureGroups[i].PDiff.size(), MaxPDiffs);
      }
    }
  }
  return n;
}

size_t PayloadDescriptor::MarshalTo(std::span<uint8_t> buf) const {
  size_t pos = 0;
  buf[pos++] = static_cast<uint8_t>((I ? 0x80 : 0) | (P ? 0x40 : 0) | (L ? 0x20 : 0) | (F ? 0x10 : 0) |
                                    (B ? 0x08 : 0) | (E ? 0x04 : 0) | (SS ? 0x02 : 0) | (Z ? 0x01 : 0));
  if (I) {
    if (M) {
      buf[pos++] = static_cast<uint8_t>(0x80 | ((PictureID >> 8) & 0x7F));
      buf[pos++] = static_cast<uint8_t>(PictureID);
    } else {
      buf[pos++] = static_cast<uint8_t>(PictureID & 0x7F);
    }
  }
  if (L) {
    buf[pos++] = static_cast<uint8_t>(((TID & 0x07) << 5) | (U ? 0x10 : 0) | ((SID & 0x07) << 1) | (D ? 0x01 : 0));
    if (!F) buf[pos++] = TL0PICIDX;
  }
  if (F && P) {
    const size_t n = std::min(PDiff.size(), MaxPDiffs);
    for (size_t i = 0; i < n; ++i) {
      // The low bit tells the reader that another entry follows, so the last one has it clear: 1,
      // 2, 4 becomes 0x03, 0x05, 0x08.
      buf[pos++] = static_cast<uint8_t>((PDiff[i] << 1) | (i + 1 < n ? 0x01 : 0));
    }
  }
  if (SS) {
    buf[pos++] = static_cast<uint8_t>(((SS->NS & 0x07) << 5) | (SS->Y ? 0x10 : 0) | (SS->G ? 0x08 : 0));
    if (SS->Y) {
      const size_t layers = size_t{SS->NS & 0x07u} + 1;
      for (size_t i = 0; i < layers; ++i) {
        // The reader expects a resolution for every layer that NS announces, so missing entries
        // are written as 0 rather than skipped.
        const uint16_t w = i < SS->Width.size() ? SS->Width[i] : 0;
        const uint16_t h = i < SS->Height.size() ? SS->Height[i] : 0;
        buf[pos++] = static_cast<uint8_t>(w >> 8);
        buf[pos++] = static_cast<uint8_t>(w);
        buf[pos++] = static_cast<uint8_t>(h >> 8);
        buf[pos++] = static_cast<uint8_t>(h);
      }
    }
    if (SS->G) {
      const size_t ng = std::min<size_t>(SS->PictureGroups.size(), 255);
      buf[pos++] = static_cast<uint8_t>(ng);
      for (size_t i = 0; i < ng; ++i) {
        const auto& pg = SS->PictureGroups[i];
        const size_t r = std::min(pg.PDiff.size(), MaxPDiffs);
        buf[pos++] = static_cast<uint8_t>(((pg.TID & 0x07) << 5) | (pg.U ? 0x10 : 0) | (r << 2));
        for (size_t j = 0; j < r; ++j) buf[pos++] = pg.PDiff[j];
      }
    }
  }
  return pos;
}

common::Bytes PayloadDescriptor::Marshal() const {
  common::Bytes out(MarshalSize());
  MarshalTo(out);
  return out;
}

}  // namespace rivelka::format::rtpvp9
