#include "rtsplib/format/rtpav1/encoder.hpp"

#include <algorithm>

#include "medialib/codecs/av1/bitstream.hpp"
#include "medialib/codecs/av1/obu.hpp"

namespace rivelka::format::rtpav1 {
namespace {

constexpr uint8_t kZ = 0x80;
constexpr uint8_t kY = 0x40;
constexpr uint8_t kN = 0x08;
constexpr size_t kMaxW = 3;
// A header and an element of one length byte and one data byte.
constexpr size_t kMinPayloadSize = 3;

uint8_t WBits(size_t w) { return static_cast<uint8_t>(w << 4); }

void AppendLength(common::Bytes& out, size_t len) {
  const pelkora::av1::LEB128 l{static_cast<uint32_t>(len)};
  const size_t at = out.size();
  out.resize(at + l.MarshalSize());
  l.MarshalTo(std::span<uint8_t>(out).subspan(at));
}

void Append(common::Bytes& out, common::ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

}  // namespace

common::Status Encoder::Init() { return InitDefaults(); }

common::Result<std::vector<rtp::Packet>> Encoder::Encode(const TemporalUnit& tu) {
  std::vector<const common::SharedBytes*> obus;
  for (const auto& obu : tu) {
    if (!obu.empty()) obus.push_back(&obu);
  }
  if (obus.empty()) return std::vector<rtp::Packet>();

  const size_t max = std::max(MaxPayload(), kMinPayloadSize);
  // The size of the length of a piece that fills a packet.
  const size_t s = pelkora::av1::LEB128{static_cast<uint32_t>(max)}.MarshalSize();

  std::vector<common::Bytes> payloads;
  const auto open = [&](uint8_t header) {
    payloads.emplace_back();
    payloads.back().reserve(max);
    payloads.back().push_back(header);
  };
  open(0);
  size_t k = 0;  // elements in the current packet

  for (size_t i = 0; i < obus.size(); ++i) {
    common::ByteView rest = *obus[i];
    const bool last_obu = i + 1 == obus.size();
    while (true) {
      common::Bytes& p = payloads.back();
      const size_t avail = max - p.size();
      // The unit's last OBU goes without a length while W can count it.
      const bool no_length = last_obu && k < kMaxW;
      if (no_length) {
        if (rest.size() <= avail) {
          p[0] |= WBits(k + 1);
          Append(p, rest);
          break;
        }
      } else if (rest.size() + pelkora::av1::LEB128{static_cast<uint32_t>(rest.size())}.MarshalSize() <= avail) {
        AppendLength(p, rest.size());
        Append(p, rest);
        ++k;
        break;
      }

      // Cut a piece that fills this packet, when there is room for one.
      bool piece = false;
      if (no_length) {
        if (avail >= 1) {
          p[0] |= WBits(k + 1);
          Append(p, rest.first(avail));
          rest = rest.subspan(avail);
          piece = true;
        }
      } else if (avail > s) {
        const size_t len = avail - s;
        AppendLength(p, len);
        Append(p, rest.first(len));
        rest = rest.subspan(len);
        piece = true;
      }
      if (piece) p[0] |= kY;
      open(piece ? kZ : 0);
      k = 0;
    }
  }

  if (pelkora::av1::IsRandomAccess2(tu)) payloads.front()[0] |= kN;

  std::vector<rtp::Packet> out;
  out.reserve(payloads.size());
  for (size_t i = 0; i < payloads.size(); ++i) {
    out.push_back(NewPacket(PayloadType, i + 1 == payloads.size(), common::SharedBytes(std::move(payloads[i]))));
  }
  return out;
}

}  // namespace rivelka::format::rtpav1
