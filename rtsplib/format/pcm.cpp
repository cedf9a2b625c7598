// Readers and rtpmaps of the formats whose rtpmap clock holds rate and
// channels: AC-3, G.711, G.726 and linear PCM.
#include "rtsplib/format/ac3.hpp"
#include "rtsplib/format/g711.hpp"
#include "rtsplib/format/g726.hpp"
#include "rtsplib/format/lpcm.hpp"
#include "rtsplib/format/text.hpp"

namespace rivelka::format {

common::Status AC3::unmarshal(const UnmarshalContext& ctx) {
  PayloadTyp = ctx.PayloadType;
  // Without a channel count, the full 5.1 layout (RFC 4184 section 4.1.1).
  auto rc = detail::ParseRateAndChannels(ctx.Clock, 6);
  if (!rc) return common::Fail(rc.error());
  SampleRate = rc->SampleRate;
  ChannelCount = rc->ChannelCount;
  return common::Ok();
}

common::Status G711::unmarshal(const UnmarshalContext& ctx) {
  PayloadTyp = ctx.PayloadType;
  // The static payload types fix everything (RFC 3551 table 4).
  if (ctx.PayloadType == 0 || ctx.PayloadType == 8) {
    MULaw = ctx.PayloadType == 0;
    SampleRate = 8000;
    ChannelCount = 1;
    return common::Ok();
  }
  MULaw = ctx.Codec == "pcmu";
  auto rc = detail::ParseRateAndChannels(ctx.Clock, 1);
  if (!rc) return common::Fail(rc.error());
  SampleRate = rc->SampleRate;
  ChannelCount = rc->ChannelCount;
  return common::Ok();
}

std::string G711::RTPMap() const {
  std::string out = MULaw ? "PCMU/" : "PCMA/";
  out += std::to_string(SampleRate);
  if (ChannelCount != 1) {
    out += '/';
    out += std::to_string(ChannelCount);
  }
  return out;
}

common::Status G726::unmarshal(const UnmarshalContext& ctx) {
  PayloadTyp = ctx.PayloadType;
  const std::string_view name = ctx.Codec;
  BigEndian = name.starts_with("aal2-");
  if (name.ends_with("-16")) BitRate = 16;
  else if (name.ends_with("-24")) BitRate = 24;
  else if (name.ends_with("-32")) BitRate = 32;
  else BitRate = 40;
  return common::Ok();
}

common::Status LPCM::unmarshal(const UnmarshalContext& ctx) {
  PayloadTyp = ctx.PayloadType;
  // The static payload types L16 stereo and mono at 44100 Hz (RFC 3551 table 4).
  if (ctx.PayloadType == 10 || ctx.PayloadType == 11) {
    BitDepth = 16;
    SampleRate = 44100;
    ChannelCount = ctx.PayloadType == 10 ? 2 : 1;
    return common::Ok();
  }
  if (ctx.Codec == "l8") BitDepth = 8;
  else if (ctx.Codec == "l16") BitDepth = 16;
  else BitDepth = 24;
  auto rc = detail::ParseRateAndChannels(ctx.Clock, 1);
  if (!rc) return common::Fail(rc.error());
  SampleRate = rc->SampleRate;
  ChannelCount = rc->ChannelCount;
  return common::Ok();
}

std::string LPCM::RTPMap() const {
  std::string out;
  if (BitDepth == 8) out = "L8";
  else if (BitDepth == 16) out = "L16";
  else if (BitDepth == 24) out = "L24";
  return out + "/" + std::to_string(SampleRate) + "/" + std::to_string(ChannelCount);
}

}  // namespace rivelka::format
