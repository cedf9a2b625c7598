/*
 * Reads and writes picture loss indications through the shared feedback helpers, which check
 * length, padding, type and format; the record is changed only once those checks have passed.
 */
#include "rtsplib/rtcp/picture_loss_indication.hpp"

#include "rtsplib/rtcp/header.hpp"

namespace rivelka::rtcp {

common::Status PictureLossIndication::Unmarshal(common::ByteView raw) {
  auto f =
      detail::SplitFeedback(raw, PacketType::PayloadSpecificFeedback, FormatPictureLoss, "picture loss indication");
  if (!f) return common::Fail(f.error());
  SenderSSRC = f->sender;
  MediaSSRC = f->media;
  return common::Ok();
}

common::Status PictureLossIndication::MarshalTo(common::Bytes& out) const {
  // With no control information the body is just the two SSRCs, so the length field is (4 + 8) / 4
  // - 1 = 2.
  return detail::AppendFeedbackHeader(out, FormatPictureLoss, PacketType::PayloadSpecificFeedback, SenderSSRC,
                                      MediaSSRC, 0);
}

common::Result<common::Bytes> PictureLossIndication::Marshal() const {
  common::Bytes out;
  if (auto st = MarshalTo(out); !st) return common::Fail(st.error());
  return out;
}

}  // namespace rivelka::rtcp
