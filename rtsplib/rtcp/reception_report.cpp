/*
 * Reads and writes the fixed 24-byte reception block, and writes the tail that follows a report's
 * own fields. Reading takes a prefix of its input, so a caller walks a list of blocks by passing
 * successive subspans, while writing appends to the caller's buffer.
 */
#include "rtsplib/rtcp/reception_report.hpp"

#include "common/format.hpp"
#include "rtsplib/rtcp/header.hpp"

namespace rivelka::rtcp {

using detail::Append32;
using detail::Get32;

common::Status ReceptionReport::Unmarshal(common::ByteView buf) {
  if (buf.size() < ReceptionReportSize) {
    return common::Fail(common::Error(
        ErrPacketTooShort, common::Sprintf("RTCP reception report too short: %d < %d", buf.size(), ReceptionReportSize)));
  }
  SSRC = Get32(&buf[0]);
  FractionLost = buf[4];
  // This word shares its top byte with FractionLost, hence the mask: bytes 05 00 00 0A give a
  // fraction of 5 and a total of 10.
  TotalLost = Get32(&buf[4]) & 0xFFFFFF;
  LastSequenceNumber = Get32(&buf[8]);
  Jitter = Get32(&buf[12]);
  LastSenderReport = Get32(&buf[16]);
  Delay = Get32(&buf[20]);
  return common::Ok();
}

common::Status ReceptionReport::MarshalTo(common::Bytes& out) const {
  // Checked before the first append, so a refused block adds nothing; a larger total would also
  // spill into the FractionLost byte.
  if (TotalLost > 0xFFFFFF) {
    return common::Fail(
        common::Error(ErrFieldOutOfRange, common::Sprintf("RTCP cumulative loss %d exceeds 24 bits", TotalLost)));
  }
  Append32(out, SSRC);
  Append32(out, (static_cast<uint32_t>(FractionLost) << 24) | TotalLost);
  Append32(out, LastSequenceNumber);
  Append32(out, Jitter);
  Append32(out, LastSenderReport);
  Append32(out, Delay);
  return common::Ok();
}

common::Status AppendReportBlocks(common::Bytes& out, size_t start, std::span<const ReceptionReport> reports,
                                  common::ByteView profile_extensions) {
  for (const auto& r : reports) {
    if (auto st = r.MarshalTo(out); !st) {
      out.resize(start);
      return st;
    }
  }
  out.insert(out.end(), profile_extensions.begin(), profile_extensions.end());
  return common::Ok();
}

}  // namespace rivelka::rtcp
