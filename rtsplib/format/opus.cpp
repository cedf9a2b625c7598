/*
 * Reads an Opus track's clock and fmtp into `ChannelCount` and writes both texts back from that
 * number alone. Reading goes by the codec name and insists on 48000 in either form. Writing goes
 * by the count: up to 2 channels give "opus" with sprop-stereo, more give "multiopus" with a row
 * of `kMultistream`.
 */
#include "rtsplib/format/opus.hpp"

#include <algorithm>

#include "common/format.hpp"
#include "rtsplib/format/text.hpp"

namespace rivelka::format {
namespace {

// Streams, coupled streams and channel mapping of channel mapping family 1
// (RFC 7845 section 5.1.1.2) by channel count; the last row serves 8 and
// more channels.
struct Multistream {
  const char* NumStreams;
  const char* CoupledStreams;
  const char* ChannelMapping;
};
// A coupled stream carries two channels, so the first two numbers of a row add up to its channel
// count, as in 4 + 2 = 6, and the mapping has one entry per channel.
constexpr Multistream kMultistream[] = {
    {"2", "1", "0,2,1"},              // 3
    {"2", "2", "0,1,2,3"},            // 4
    {"3", "2", "0,4,1,2,3"},          // 5
    {"4", "2", "0,4,1,2,3,5"},        // 6
    {"4", "3", "0,4,1,2,3,5,6"},      // 7
    {"5", "3", "0,6,1,4,5,2,3,7"},    // 8 or more
};

}  // namespace

common::Status Opus::unmarshal(const UnmarshalContext& ctx) {
  PayloadTyp = ctx.PayloadType;
  const auto cut = detail::CutAt(ctx.Clock, '/');
  // The channel part is compulsory: "48000" without a slash fails here.
  if (!cut.After) return common::Fail(common::Sprintf("invalid clock (%v)", ctx.Clock));

  if (ctx.Codec == "opus") {
    // RFC 7587 section 7: always "opus/48000/2"; the stream's channel count
    // is in sprop-stereo.
    if (cut.Before != "48000") return common::Fail(common::Sprintf("invalid sample rate: '%s", cut.Before));
    if (*cut.After != "2") return common::Fail(common::Sprintf("invalid channel count: '%s'", *cut.After));
    const auto stereo = ctx.FMTP.find("sprop-stereo");
    // A missing sprop-stereo, or any value but "1", means mono.
    ChannelCount = stereo != ctx.FMTP.end() && stereo->second == "1" ? 2 : 1;
    return common::Ok();
  }

  if (cut.Before != "48000") return common::Fail(common::Sprintf("invalid sample rate: '%s'", cut.Before));
  auto channels = detail::ParseInt31(*cut.After);
  if (!channels || *channels == 0) return common::Fail(common::Sprintf("invalid channel count: '%s'", *cut.After));
  // Counts of 1 and 2 are accepted here too; `RTPMap` then writes the plain "opus" form.
  ChannelCount = *channels;
  return common::Ok();
}

std::string Opus::RTPMap() const {
  if (ChannelCount <= 2) return "opus/48000/2";
  return "multiopus/48000/" + std::to_string(ChannelCount);
}

FMTPMap Opus::FMTP() const {
  if (ChannelCount <= 2) return {{"sprop-stereo", ChannelCount == 2 ? "1" : "0"}};
  // Row 0 is for 3 channels, so 6 channels use row 3, and 12 are capped to 8 and use row 5. The
  // return above keeps the index from going negative.
  const auto& m = kMultistream[std::min(ChannelCount, 8) - 3];
  return {
      {"num_streams", m.NumStreams},
      {"coupled_streams", m.CoupledStreams},
      {"channel_mapping", m.ChannelMapping},
      {"sprop-maxcapturerate", "48000"},
  };
}

}  // namespace rivelka::format
