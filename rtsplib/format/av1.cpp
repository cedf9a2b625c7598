/*
 * Reads the AV1 fmtp parameters into optional fields and writes back just those that hold a value,
 * so an absent parameter stays absent.
 */
#include "rtsplib/format/av1.hpp"

#include "rtsplib/format/text.hpp"

namespace rivelka::format {

common::Status AV1::unmarshal(const UnmarshalContext& ctx) {
  PayloadTyp = ctx.PayloadType;
  for (const auto& [key, val] : ctx.FMTP) {
    std::optional<int>* field = nullptr;
    if (key == "level-idx") field = &LevelIdx;
    else if (key == "profile") field = &Profile;
    else if (key == "tier") field = &Tier;
    else continue;
    // The first value that fails to parse ends the read; unknown keys were skipped before this.
    if (auto ok = detail::ReadOptionalInt(key, val, *field); !ok) return ok;
  }
  return common::Ok();
}

FMTPMap AV1::FMTP() const {
  FMTPMap fmtp;
  if (LevelIdx) fmtp["level-idx"] = std::to_string(*LevelIdx);
  if (Profile) fmtp["profile"] = std::to_string(*Profile);
  if (Tier) fmtp["tier"] = std::to_string(*Tier);
  return fmtp;
}

}  // namespace rivelka::format
