/*
 * Reads a Speex clock and its vbr parameter into the format, and writes vbr back from the same
 * field.
 */
#include "rtsplib/format/speex.hpp"

#include "common/format.hpp"
#include "rtsplib/format/text.hpp"

namespace rivelka::format {

common::Status Speex::unmarshal(const UnmarshalContext& ctx) {
  PayloadTyp = ctx.PayloadType;
  auto rate = detail::ParseInt31(ctx.Clock);
  if (!rate || *rate == 0) return common::Fail(common::Sprintf("invalid sample rate: '%s'", ctx.Clock));
  SampleRate = *rate;

  // Without the key the field stays unset and FMTP() returns an empty map. The match is exact, so
  // "ON" fails.
  if (const auto vbr = ctx.FMTP.find("vbr"); vbr != ctx.FMTP.end()) {
    if (vbr->second == "on") VBR = true;
    else if (vbr->second == "off") VBR = false;
    else return common::Fail(common::Sprintf("invalid vbr value: %v", vbr->second));
  }
  return common::Ok();
}

FMTPMap Speex::FMTP() const {
  if (!VBR) return {};
  return {{"vbr", *VBR ? "on" : "off"}};
}

}  // namespace rivelka::format
