/*
 * Converts a sender report between its wire form and the record. Reading splits off the header,
 * checks the body against the header's block count, then hands each block to ReceptionReport.
 * Writing computes the body size first because the header comes before the body, and leaves the
 * blocks and extensions to AppendReportBlocks.
 */
#include "rtsplib/rtcp/sender_report.hpp"

#include "common/format.hpp"
#include "rtsplib/rtcp/header.hpp"

namespace rivelka::rtcp {

using detail::Append32;
using detail::Get32;

namespace {
constexpr size_t SenderInfoSize = 24;  // SSRC, NTP time, RTP time, counts
}  // namespace

common::Status SenderReport::Unmarshal(common::ByteView raw) {
  auto s = detail::SplitPacket(raw, PacketType::SenderReport);
  if (!s) return common::Fail(s.error());
  const auto body = s->body;
  // Two blocks need 24 + 2 * 24 = 72 bytes; checking this once covers every fixed offset and block
  // subspan below.
  const size_t need = SenderInfoSize + s->header.Count * ReceptionReportSize;
  if (body.size() < need) {
    return common::Fail(common::Error(
        ErrPacketTooShort, common::Sprintf("RTCP sender report too short: %d bytes for %d report blocks, %d needed",
                                           body.size(), s->header.Count, need)));
  }
  SSRC = Get32(&body[0]);
  NTPTime = (static_cast<uint64_t>(Get32(&body[4])) << 32) | Get32(&body[8]);
  RTPTime = Get32(&body[12]);
  PacketCount = Get32(&body[16]);
  OctetCount = Get32(&body[20]);
  // Drops the blocks of an earlier read, so a record can be reused.
  Reports.clear();
  for (size_t i = 0; i < s->header.Count; ++i) {
    ReceptionReport r;
    if (auto st = r.Unmarshal(body.subspan(SenderInfoSize + i * ReceptionReportSize)); !st) return st;
    Reports.push_back(r);
  }
  // Whatever lies past the announced blocks is the extension, possibly empty.
  ProfileExtensions.assign(body.begin() + static_cast<ptrdiff_t>(need), body.end());
  return common::Ok();
}

common::Status SenderReport::MarshalTo(common::Bytes& out) const {
  const size_t body = SenderInfoSize + Reports.size() * ReceptionReportSize + ProfileExtensions.size();
  // Taken before the header is appended, so that a failing block removes the header as well.
  const size_t start = out.size();
  if (auto st = detail::AppendHeader(out, Reports.size(), PacketType::SenderReport, body); !st) return st;
  Append32(out, SSRC);
  Append32(out, static_cast<uint32_t>(NTPTime >> 32));
  Append32(out, static_cast<uint32_t>(NTPTime));
  Append32(out, RTPTime);
  Append32(out, PacketCount);
  Append32(out, OctetCount);
  return AppendReportBlocks(out, start, Reports, ProfileExtensions);
}

common::Result<common::Bytes> SenderReport::Marshal() const {
  common::Bytes out;
  if (auto st = MarshalTo(out); !st) return common::Fail(st.error());
  return out;
}

}  // namespace rivelka::rtcp
