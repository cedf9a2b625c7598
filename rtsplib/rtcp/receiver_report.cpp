/*
 * Reads and writes receiver reports: the sender's SSRC, up to 31 report blocks and any profile
 * extension bytes. The block count comes from the header, and SplitPacket has already removed
 * padding, so what follows the last block is the extension.
 */
#include "rtsplib/rtcp/receiver_report.hpp"

#include "common/format.hpp"
#include "rtsplib/rtcp/header.hpp"

namespace rivelka::rtcp {

common::Status ReceiverReport::Unmarshal(common::ByteView raw) {
  auto s = detail::SplitPacket(raw, PacketType::ReceiverReport);
  if (!s) return common::Fail(s.error());
  const auto body = s->body;
  // One block needs 4 + 24 = 28 bytes. Checking the total here keeps the SSRC and block reads
  // below within the body.
  const size_t need = 4 + s->header.Count * ReceptionReportSize;
  if (body.size() < need) {
    return common::Fail(common::Error(
        ErrPacketTooShort, common::Sprintf("RTCP receiver report too short: %d bytes for %d report blocks, %d needed",
                                           body.size(), s->header.Count, need)));
  }
  SSRC = detail::Get32(&body[0]);
  Reports.clear();
  for (size_t i = 0; i < s->header.Count; ++i) {
    ReceptionReport r;
    if (auto st = r.Unmarshal(body.subspan(4 + i * ReceptionReportSize)); !st) return st;
    Reports.push_back(r);
  }
  // Empty when the blocks fill the body exactly.
  ProfileExtensions.assign(body.begin() + static_cast<ptrdiff_t>(need), body.end());
  return common::Ok();
}

common::Status ReceiverReport::MarshalTo(common::Bytes& out) const {
  const size_t body = 4 + Reports.size() * ReceptionReportSize + ProfileExtensions.size();
  // Taken before the header is appended, so it marks where this record begins in a buffer that may
  // already hold other packets.
  const size_t start = out.size();
  // Also refuses more than 31 blocks and extensions that do not end on a word boundary.
  if (auto st = detail::AppendHeader(out, Reports.size(), PacketType::ReceiverReport, body); !st) return st;
  detail::Append32(out, SSRC);
  return AppendReportBlocks(out, start, Reports, ProfileExtensions);
}

common::Result<common::Bytes> ReceiverReport::Marshal() const {
  common::Bytes out;
  if (auto st = MarshalTo(out); !st) return common::Fail(st.error());
  return out;
}

}  // namespace rivelka::rtcp
