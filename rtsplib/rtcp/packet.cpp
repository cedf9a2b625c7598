/*
 * Converts between RTCP bytes and the Packet variant. Unmarshal walks a compound packet by the
 * sizes in its headers and passes each slice to UnmarshalPacket, which picks a record by type and,
 * for feedback, by format, with RawPacket for the rest. Writing goes through MarshalTo, which
 * visits the record held and appends to a shared buffer. The first error ends a read or a write,
 * and no partial list of packets is returned.
 */
#include "rtsplib/rtcp/packet.hpp"

#include "common/format.hpp"

namespace rivelka::rtcp {

common::Status RawPacket::Unmarshal(common::ByteView raw) {
  if (auto s = detail::SplitPacket(raw); !s) return common::Fail(s.error());
  // The bytes are copied with any padding still in place, so a raw packet is written back exactly
  // as it came.
  Data.assign(raw.begin(), raw.end());
  return common::Ok();
}

common::Status RawPacket::MarshalTo(common::Bytes& out) const {
  // Data is public and can be set without Unmarshal, so it is checked again before it is written.
  if (auto s = detail::SplitPacket(Data); !s) return common::Fail(s.error());
  out.insert(out.end(), Data.begin(), Data.end());
  return common::Ok();
}

Header RawPacket::GetHeader() const {
  // When Data holds no valid header the result is a default Header, since a failed Unmarshal
  // assigns nothing.
  Header h;
  (void)h.Unmarshal(Data);
  return h;
}

common::Result<Packet> UnmarshalPacket(common::ByteView raw) {
  Header h;
  if (auto st = h.Unmarshal(raw); !st) return common::Fail(st.error());
  // Takes an empty record by value, fills it and moves it into the variant. A record that fails to
  // parse is an error; it does not fall back to RawPacket.
  auto read = [raw](auto record) -> common::Result<Packet> {
    if (auto st = record.Unmarshal(raw); !st) return common::Fail(st.error());
    return Packet(std::move(record));
  };
  switch (h.Type) {
    case PacketType::SenderReport:
      return read(SenderReport{});
    case PacketType::ReceiverReport:
      return read(ReceiverReport{});
    case PacketType::SourceDescription:
      return read(SourceDescription{});
    case PacketType::Goodbye:
      return read(Goodbye{});
    case PacketType::TransportSpecificFeedback:
      if (h.Count == FormatGenericNack) return read(GenericNack{});
      if (h.Count == FormatTransportWideCC) return read(TransportWideFeedback{});
      return read(RawPacket{});
    case PacketType::PayloadSpecificFeedback:
      if (h.Count == FormatPictureLoss) return read(PictureLossIndication{});
      if (h.Count == FormatFullIntraRequest) return read(FullIntraRequest{});
      // Format 15 is shared by several applications, so the identifier in the payload decides, not
      // the format alone.
      if (ReceiverEstimatedMaxBitrate::Is(raw)) return read(ReceiverEstimatedMaxBitrate{});
      return read(RawPacket{});
    default:
      return read(RawPacket{});
  }
}

common::Result<std::vector<Packet>> Unmarshal(common::ByteView buf) {
  if (buf.empty()) return common::Fail(common::Error(ErrPacketTooShort, "RTCP packet is empty"));
  std::vector<Packet> out;
  while (!buf.empty()) {
    Header h;
    if (auto st = h.Unmarshal(buf); !st) return common::Fail(st.error());
    // Must come before the call to first() below, which requires that many bytes to be present.
    if (h.PacketSize() > buf.size()) {
      return common::Fail(common::Error(
          ErrInvalidLength,
          common::Sprintf("invalid RTCP length: header gives %d bytes, %d left", h.PacketSize(), buf.size())));
    }
    auto pkt = UnmarshalPacket(buf.first(h.PacketSize()));
    if (!pkt) return common::Fail(pkt.error());
    out.push_back(std::move(*pkt));
    // PacketSize is at least 4, even for a Length of 0, so each pass shortens the buffer and the
    // loop ends.
    buf = buf.subspan(h.PacketSize());
  }
  return out;
}

common::Status MarshalTo(const Packet& pkt, common::Bytes& out) {
  return std::visit([&out](const auto& p) { return p.MarshalTo(out); }, pkt);
}

common::Result<common::Bytes> Marshal(const Packet& pkt) {
  common::Bytes out;
  if (auto st = MarshalTo(pkt, out); !st) return common::Fail(st.error());
  return out;
}

common::Result<common::Bytes> Marshal(std::span<const Packet> pkts) {
  common::Bytes out;
  for (const auto& p : pkts) {
    if (auto st = MarshalTo(p, out); !st) return common::Fail(st.error());
  }
  return out;
}

}  // namespace rivelka::rtcp
