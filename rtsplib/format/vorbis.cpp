/*
 * Reads a Vorbis clock and configuration into the format and writes both back. The clock must name
 * the channel count and the configuration must be present, or reading fails.
 */
#include "rtsplib/format/vorbis.hpp"

#include "common/encoding.hpp"
#include "common/format.hpp"
#include "rtsplib/format/text.hpp"

namespace rivelka::format {

common::Status Vorbis::unmarshal(const UnmarshalContext& ctx) {
  PayloadTyp = ctx.PayloadType;
  const auto cut = detail::CutAt(ctx.Clock, '/');
  // "44100" stops here, while "44100/" gets past and fails below on its empty channel count.
  if (!cut.After) return common::Fail(common::Sprintf("invalid clock (%v)", ctx.Clock));
  auto rate = detail::ParseInt31(cut.Before);
  if (!rate || *rate == 0) return common::Fail(common::Sprintf("invalid sample rate: '%s'", cut.Before));
  auto channels = detail::ParseInt31(*cut.After);
  if (!channels || *channels == 0) return common::Fail(common::Sprintf("invalid channel count: '%s'", *cut.After));
  // Both numbers are stored only once both are valid.
  SampleRate = *rate;
  ChannelCount = *channels;

  const auto config = ctx.FMTP.find("configuration");
  if (config == ctx.FMTP.end()) return common::Fail("config is missing");
  auto bytes = common::Base64Decode(config->second);
  if (!bytes) return common::Fail(common::Sprintf("invalid config: %v", config->second));
  Configuration = std::move(*bytes);
  return common::Ok();
}

std::string Vorbis::RTPMap() const {
  return "VORBIS/" + std::to_string(SampleRate) + "/" + std::to_string(ChannelCount);
}

// The key is written even for an empty Configuration.
FMTPMap Vorbis::FMTP() const { return {{"configuration", common::Base64Encode(Configuration)}}; }

}  // namespace rivelka::format
