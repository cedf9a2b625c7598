/*
 * Converts a generic NACK between its record and its wire form, and packs a list of lost sequence
 * numbers into pairs. The shared feedback helpers handle the header and SSRCs, leaving the 4-byte
 * pairs to the code here.
 */
#include "rtsplib/rtcp/generic_nack.hpp"

#include "common/format.hpp"
#include "rtsplib/rtcp/header.hpp"

namespace rivelka::rtcp {

std::vector<NackPair> GenericNack::PairsFor(std::span<const uint16_t> lost) {
  std::vector<NackPair> pairs;
  for (uint16_t seq : lost) {
    if (!pairs.empty()) {
      auto& last = pairs.back();
      // The cast keeps the distance modulo 2^16, so a wrap does not split a pair: from 65530 to 0
      // is 6, which sets bit 5. A distance of 0, a repeat of the packet id, or one above 16 starts
      // a new pair.
      const auto diff = static_cast<uint16_t>(seq - last.PacketID);
      if (diff >= 1 && diff <= 16) {
        last.LostPackets = static_cast<uint16_t>(last.LostPackets | (1u << (diff - 1)));
        continue;
      }
    }
    pairs.push_back({seq, 0});
  }
  return pairs;
}

common::Status GenericNack::Unmarshal(common::ByteView raw) {
  auto f = detail::SplitFeedback(raw, PacketType::TransportSpecificFeedback, FormatGenericNack, "generic NACK");
  if (!f) return common::Fail(f.error());
  // The loop below reads 4 bytes at a time, so a partial pair would take it past the end.
  if (f->fci.empty() || f->fci.size() % 4 != 0) {
    return common::Fail(common::Error(
        ErrInvalidLength, common::Sprintf("RTCP generic NACK of %d bytes holds no whole pairs", f->fci.size())));
  }
  SenderSSRC = f->sender;
  MediaSSRC = f->media;
  Nacks.clear();
  Nacks.reserve(f->fci.size() / 4);
  for (size_t i = 0; i < f->fci.size(); i += 4) {
    Nacks.push_back({detail::Get16(&f->fci[i]), detail::Get16(&f->fci[i + 2])});
  }
  return common::Ok();
}

common::Status GenericNack::MarshalTo(common::Bytes& out) const {
  if (Nacks.empty()) return common::Fail(common::Error(ErrFieldOutOfRange, "RTCP generic NACK without pairs"));
  if (auto st = detail::AppendFeedbackHeader(out, FormatGenericNack, PacketType::TransportSpecificFeedback, SenderSSRC,
                                             MediaSSRC, Nacks.size() * 4);
      !st) {
    return st;
  }
  for (const auto& p : Nacks) {
    detail::Append16(out, p.PacketID);
    detail::Append16(out, p.LostPackets);
  }
  return common::Ok();
}

common::Result<common::Bytes> GenericNack::Marshal() const {
  common::Bytes out;
  if (auto st = MarshalTo(out); !st) return common::Fail(st.error());
  return out;
}

}  // namespace rivelka::rtcp
