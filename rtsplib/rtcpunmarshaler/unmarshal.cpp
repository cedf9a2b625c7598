#include "rtsplib/rtcpunmarshaler/unmarshal.hpp"

#include <optional>
#include <string>

namespace rivelka::rtcpunmarshaler {
namespace {

uint32_t Get32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// One SDES packet with exactly one chunk, whose item list may end at the end
// of the packet instead of with a null item. The padding bit is not looked at.
std::optional<rtcp::SourceDescription> ReadSDES(common::ByteView pkt) {
  if ((pkt[0] & 0x1F) != 1 || pkt.size() < 8) return std::nullopt;
  rtcp::SourceDescriptionChunk chunk;
  chunk.Source = Get32(&pkt[4]);
  size_t pos = 8;
  while (true) {
    if (pos >= pkt.size()) return std::nullopt;
    if (pkt[pos] == 0) {
      // The null item and every zero byte after it.
      while (pos < pkt.size() && pkt[pos] == 0) ++pos;
      break;
    }
    if (pkt.size() - pos < 2) return std::nullopt;
    const size_t len = pkt[pos + 1];
    if (len > pkt.size() - pos - 2) return std::nullopt;
    chunk.Items.push_back({static_cast<rtcp::SDESType>(pkt[pos]),
                           std::string(reinterpret_cast<const char*>(&pkt[pos + 2]), len)});
    pos += 2 + len;
    if (pos == pkt.size()) break;  // the item list ends with the packet
  }
  if (pos != pkt.size()) return std::nullopt;
  rtcp::SourceDescription sdes;
  sdes.Chunks.push_back(std::move(chunk));
  return sdes;
}

std::optional<std::vector<rtcp::Packet>> ReadTolerant(common::ByteView buf) {
  std::vector<rtcp::Packet> out;
  while (!buf.empty()) {
    if (buf.size() < rtcp::HeaderSize || (buf[0] >> 6) != 2) return std::nullopt;
    const size_t size = (static_cast<size_t>((buf[2] << 8) | buf[3]) + 1) * 4;
    if (size > buf.size()) return std::nullopt;
    const auto pkt = buf.first(size);
    if (static_cast<rtcp::PacketType>(pkt[1]) == rtcp::PacketType::SourceDescription) {
      auto sdes = ReadSDES(pkt);
      if (!sdes) return std::nullopt;
      out.emplace_back(std::move(*sdes));
    } else {
      auto p = rtcp::UnmarshalPacket(pkt);
      if (!p) return std::nullopt;
      out.push_back(std::move(*p));
    }
    buf = buf.subspan(size);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

common::Result<std::vector<rtcp::Packet>> Unmarshal(common::ByteView buf) {
  auto strict = rtcp::Unmarshal(buf);
  if (strict) return strict;
  if (auto tolerant = ReadTolerant(buf)) return std::move(*tolerant);
  return strict;
}

}  // namespace rivelka::rtcpunmarshaler
