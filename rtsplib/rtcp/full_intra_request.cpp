/*
 * Converts a full intra request between its record and its wire form. The shared feedback helpers
 * handle the header and the two SSRCs; the code here checks and converts the 8-byte entries behind
 * them. Marshal is MarshalTo on an empty buffer.
 */
#include "rtsplib/rtcp/full_intra_request.hpp"

#include "common/format.hpp"
#include "rtsplib/rtcp/header.hpp"

namespace rivelka::rtcp {

namespace {
constexpr size_t kEntrySize = 8;
}

common::Status FullIntraRequest::Unmarshal(common::ByteView raw) {
  auto f =
      detail::SplitFeedback(raw, PacketType::PayloadSpecificFeedback, FormatFullIntraRequest, "full intra request");
  if (!f) return common::Fail(f.error());
  // Empty needs its own test, since 0 % 8 is 0. Both checks come before the first assignment, so a
  // refused packet leaves the record unchanged.
  if (f->fci.empty() || f->fci.size() % kEntrySize != 0) {
    return common::Fail(
        common::Error(ErrInvalidLength,
                      common::Sprintf("RTCP full intra request of %d bytes holds no whole entries", f->fci.size())));
  }
  SenderSSRC = f->sender;
  MediaSSRC = f->media;
  Entries.clear();
  Entries.reserve(f->fci.size() / kEntrySize);
  for (size_t i = 0; i < f->fci.size(); i += kEntrySize) {
    Entries.push_back({detail::Get32(&f->fci[i]), f->fci[i + 4]});
  }
  return common::Ok();
}

common::Status FullIntraRequest::MarshalTo(common::Bytes& out) const {
  if (Entries.empty())
    return common::Fail(common::Error(ErrFieldOutOfRange, "RTCP full intra request without entries"));
  if (auto st = detail::AppendFeedbackHeader(out, FormatFullIntraRequest, PacketType::PayloadSpecificFeedback,
                                             SenderSSRC, MediaSSRC, Entries.size() * kEntrySize);
      !st) {
    return st;
  }
  for (const auto& e : Entries) {
    detail::Append32(out, e.SSRC);
    // The number belongs in the top byte and the reserved 24 bits stay zero: 7 is written as 07 00
    // 00 00.
    detail::Append32(out, static_cast<uint32_t>(e.SequenceNumber) << 24);
  }
  return common::Ok();
}

common::Result<common::Bytes> FullIntraRequest::Marshal() const {
  common::Bytes out;
  if (auto st = MarshalTo(out); !st) return common::Fail(st.error());
  return out;
}

}  // namespace rivelka::rtcp
