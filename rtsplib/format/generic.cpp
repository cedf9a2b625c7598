#include "rtsplib/format/generic.hpp"

#include "rtsplib/format/text.hpp"

namespace rivelka::format {
namespace {

// The clock rate of a payload type: fixed for the static types of RFC 3551
// tables 4 and 5, else the second "/"-separated piece of the rtpmap.
common::Result<int> FindClockRate(uint8_t payload_type, std::string_view rtpmap, bool is_application) {
  switch (payload_type) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 7: case 8: case 9:
    case 12: case 13: case 15: case 18:
      return 8000;
    case 6:
      return 16000;
    case 10: case 11:
      return 44100;
    case 14: case 25: case 26: case 28: case 31: case 32: case 33: case 34:
      return 90000;
    case 16:
      return 11025;
    case 17:
      return 22050;
    default:
      break;
  }

  const auto cut = detail::CutAt(rtpmap, '/');
  if (cut.After) {
    auto rate = detail::ParseUint(detail::CutAt(*cut.After, '/').Before, 31);
    if (!rate) return common::Fail(rate.error());
    return static_cast<int>(*rate);
  }
  // Application medias (data, control) may have no clock at all.
  if (is_application || !rtpmap.empty()) return 0;
  return common::Fail("clock rate not found");
}

}  // namespace

common::Status Generic::Init() {
  auto rate = FindClockRate(PayloadTyp, RTPMa, true);
  if (!rate) return common::Fail(rate.error());
  ClockRat = *rate;
  return common::Ok();
}

common::Status Generic::unmarshal(const UnmarshalContext& ctx) {
  PayloadTyp = ctx.PayloadType;
  RTPMa = ctx.RTPMap;
  FMT = ctx.FMTP;
  auto rate = FindClockRate(PayloadTyp, RTPMa, ctx.MediaType == "application");
  if (!rate) return common::Fail(rate.error());
  ClockRat = *rate;
  return common::Ok();
}

}  // namespace rivelka::format
