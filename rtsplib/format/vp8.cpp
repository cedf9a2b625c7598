/*
 * Reads max-fr and max-fs into optional fields and writes back those that are set.
 */
#include "rtsplib/format/vp8.hpp"

#include "rtsplib/format/text.hpp"

namespace rivelka::format {

common::Status VP8::unmarshal(const UnmarshalContext& ctx) {
  PayloadTyp = ctx.PayloadType;
  for (const auto& [key, val] : ctx.FMTP) {
    // Points at the member to fill. Other keys are skipped before any parsing, so their values
    // cannot fail the read.
    std::optional<int>* field = nullptr;
    if (key == "max-fr") field = &MaxFR;
    else if (key == "max-fs") field = &MaxFS;
    else continue;
    if (auto ok = detail::ReadOptionalInt(key, val, *field); !ok) return ok;
  }
  return common::Ok();
}

FMTPMap VP8::FMTP() const {
  FMTPMap fmtp;
  if (MaxFR) fmtp["max-fr"] = std::to_string(*MaxFR);
  if (MaxFS) fmtp["max-fs"] = std::to_string(*MaxFS);
  return fmtp;
}

}  // namespace rivelka::format
