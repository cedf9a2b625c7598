/*
 * Recognises, reads and writes REMB messages. Is looks only at the format, type and identifier, so
 * that a caller can choose this record before parsing; Unmarshal then does the full checks and
 * assigns the fields last, so a failure leaves the record unchanged. The bitrate travels as an
 * 18-bit mantissa and a 6-bit exponent, which makes large values approximate.
 */
#include "rtsplib/rtcp/receiver_estimated_max_bitrate.hpp"

#include <cstring>

#include "common/format.hpp"
#include "rtsplib/rtcp/header.hpp"

namespace rivelka::rtcp {

namespace {
constexpr uint8_t kIdentifier[4] = {'R', 'E', 'M', 'B'};
constexpr uint32_t kMantissaBits = 18;
}  // namespace

bool ReceiverEstimatedMaxBitrate::Is(common::ByteView raw) {
  // The size test comes first because the identifier sits in bytes 12 to 15, after the header and
  // the two SSRCs.
  return raw.size() >= 16 && (raw[0] & 0x1F) == FormatApplicationLayer &&
         raw[1] == static_cast<uint8_t>(PacketType::PayloadSpecificFeedback) &&
         std::memcmp(&raw[12], kIdentifier, sizeof(kIdentifier)) == 0;
}

common::Status ReceiverEstimatedMaxBitrate::Unmarshal(common::ByteView raw) {
  auto f = detail::SplitFeedback(raw, PacketType::PayloadSpecificFeedback, FormatApplicationLayer, "REMB");
  if (!f) return common::Fail(f.error());
  const auto fci = f->fci;
  // Needed even after Is has accepted the packet: padding is removed by now and may have taken
  // some of these bytes.
  if (fci.size() < 8 || std::memcmp(fci.data(), kIdentifier, sizeof(kIdentifier)) != 0) {
    return common::Fail(common::Error(ErrInvalidPacket, "RTCP application-layer feedback is no REMB"));
  }
  const size_t count = fci[4];
  if (fci.size() != 8 + count * 4) {
    return common::Fail(
        common::Error(ErrInvalidLength, common::Sprintf("RTCP REMB of %d bytes for %d SSRCs", fci.size(), count)));
  }
  // The upper 6 bits of this byte are the exponent and the lower 2 the top of the mantissa. The
  // exponent is at most 63, so the shift below is defined for 64 bits.
  const unsigned exponent = fci[5] >> 2;
  const uint64_t mantissa =
      (static_cast<uint64_t>(fci[5] & 0x03) << 16) | (static_cast<uint64_t>(fci[6]) << 8) | fci[7];
  const uint64_t bitrate = mantissa << exponent;
  // Shifting back reveals bits lost at the top: mantissa 3 with exponent 63 comes back as 1.
  if ((bitrate >> exponent) != mantissa) {
    return common::Fail(common::Error(
        ErrFieldOutOfRange, common::Sprintf("RTCP REMB bitrate %d * 2^%d exceeds 64 bits", mantissa, exponent)));
  }
  SenderSSRC = f->sender;
  MediaSSRC = f->media;
  Bitrate = bitrate;
  SSRCs.clear();
  SSRCs.reserve(count);
  for (size_t i = 0; i < count; ++i) SSRCs.push_back(detail::Get32(&fci[8 + i * 4]));
  return common::Ok();
}

common::Status ReceiverEstimatedMaxBitrate::MarshalTo(common::Bytes& out) const {
  if (SSRCs.size() > 255) {
    return common::Fail(
        common::Error(ErrFieldOutOfRange, common::Sprintf("RTCP REMB with %d SSRCs exceeds 255", SSRCs.size())));
  }
  // Finds the smallest exponent that brings the value below 2^18 = 262144. 1000000 becomes 250000
  // * 2^2 exactly, while 1000001 gives the same pair and loses the 1. The exponent never passes
  // 46, so it fits in 6 bits.
  unsigned exponent = 0;
  while ((Bitrate >> exponent) >= (1u << kMantissaBits)) ++exponent;
  const auto mantissa = static_cast<uint32_t>(Bitrate >> exponent);
  if (auto st = detail::AppendFeedbackHeader(out, FormatApplicationLayer, PacketType::PayloadSpecificFeedback,
                                             SenderSSRC, MediaSSRC, 8 + SSRCs.size() * 4);
      !st) {
    return st;
  }
  out.insert(out.end(), std::begin(kIdentifier), std::end(kIdentifier));
  // One word holds 8 bits of count, 6 of exponent and 18 of mantissa; the limits above keep them
  // from overlapping.
  detail::Append32(out, (static_cast<uint32_t>(SSRCs.size()) << 24) | (exponent << kMantissaBits) | mantissa);
  for (uint32_t ssrc : SSRCs) detail::Append32(out, ssrc);
  return common::Ok();
}

common::Result<common::Bytes> ReceiverEstimatedMaxBitrate::Marshal() const {
  common::Bytes out;
  if (auto st = MarshalTo(out); !st) return common::Fail(st.error());
  return out;
}

}  // namespace rivelka::rtcp
