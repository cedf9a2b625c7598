#include "rtsplib/format/h264.hpp"

#include <mutex>

#include "common/encoding.hpp"
#include "common/format.hpp"
#include "rtsplib/format/text.hpp"

namespace rivelka::format {
namespace {

// NAL unit types of ISO/IEC 14496-10 table 7-1 and RFC 6184 section 5.4.
constexpr uint8_t kIDR = 5, kSPS = 7, kPPS = 8, kSTAPA = 24, kFUA = 28;

bool IsAnchor(uint8_t type) { return type == kIDR || type == kSPS || type == kPPS; }

}  // namespace

H264::H264(const H264& other) : FormatOf<H264>(other), PayloadTyp(other.PayloadTyp), PacketizationMode(other.PacketizationMode) {
  std::shared_lock lock(other.mutex_);
  sps_ = other.sps_;
  pps_ = other.pps_;
}

std::pair<H264::ParamSet, H264::ParamSet> H264::SafeParams() const {
  std::shared_lock lock(mutex_);
  return {sps_, pps_};
}

void H264::SafeSetParams(ParamSet sps, ParamSet pps) {
  std::unique_lock lock(mutex_);
  sps_ = std::move(sps);
  pps_ = std::move(pps);
}

common::Status H264::unmarshal(const UnmarshalContext& ctx) {
  PayloadTyp = ctx.PayloadType;
  for (const auto& [key, val] : ctx.FMTP) {
    if (key == "packetization-mode") {
      auto mode = detail::ParseInt31(val);
      if (!mode) return common::Fail(common::Sprintf("invalid packetization-mode (%v)", val));
      PacketizationMode = *mode;
    } else if (key == "sprop-parameter-sets") {
      const auto first = detail::CutAt(val, ',');
      if (!first.After) continue;  // a single element is ignored
      const auto second = detail::CutAt(*first.After, ',');
      auto sps = common::Base64Decode(first.Before);
      auto pps = common::Base64Decode(second.Before);
      if (!sps || !pps) return common::Fail(common::Sprintf("invalid sprop-parameter-sets (%v)", val));
      sps_ = detail::StripStartCode(std::move(*sps));
      pps_ = detail::StripStartCode(std::move(*pps));
    }
  }
  return common::Ok();
}

FMTPMap H264::FMTP() const {
  FMTPMap fmtp;
  if (PacketizationMode != 0) fmtp["packetization-mode"] = std::to_string(PacketizationMode);

  std::shared_lock lock(mutex_);
  std::string sets;
  if (sps_) sets = common::Base64Encode(*sps_);
  if (pps_) {
    if (sps_) sets += ',';
    sets += common::Base64Encode(*pps_);
  }
  if (sps_ || pps_) fmtp["sprop-parameter-sets"] = std::move(sets);
  if (sps_ && sps_->size() >= 4) fmtp["profile-level-id"] = detail::HexUpper(sps_->View().subspan(1, 3));
  return fmtp;
}

bool H264::PTSEqualsDTS(common::ByteView p) const {
  if (p.empty()) return false;
  switch (p[0] & 0x1F) {
    case kIDR:
    case kSPS:
    case kPPS:
      return true;

    case kSTAPA: {
      p = p.subspan(1);
      while (p.size() >= 2) {
        const size_t size = (size_t{p[0]} << 8) | p[1];
        p = p.subspan(2);
        if (size == 0 || size > p.size()) return false;
        if (IsAnchor(p[0] & 0x1F)) return true;
        p = p.subspan(size);
        if (p.empty()) return false;
      }
      return false;
    }

    case kFUA:
      if (p.size() < 2) return false;
      return (p[1] & 0x80) != 0 && IsAnchor(p[1] & 0x1F);

    default:
      return false;
  }
}

}  // namespace rivelka::format
