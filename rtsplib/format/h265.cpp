#include "rtsplib/format/h265.hpp"

#include <mutex>

#include "common/encoding.hpp"
#include "common/format.hpp"
#include "medialib/codecs/h265/pps.hpp"
#include "rtsplib/format/text.hpp"

namespace rivelka::format {
namespace {

// NAL unit types of ITU-T H.265 table 7-1 and RFC 7798 section 4.4.
constexpr uint8_t kAggregation = 48, kFragmentation = 49;

// IDR_W_RADL, IDR_N_LP, CRA, VPS, SPS, PPS.
bool IsH265Anchor(uint8_t type) { return (type >= 19 && type <= 21) || (type >= 32 && type <= 34); }

uint8_t TypeOf(uint8_t first_byte) { return (first_byte >> 1) & 0x3F; }

}  // namespace

H265::H265(const H265& other) : FormatOf<H265>(other), PayloadTyp(other.PayloadTyp), MaxDONDiff(other.MaxDONDiff) {
  std::shared_lock lock(other.mutex_);
  vps_ = other.vps_;
  sps_ = other.sps_;
  pps_ = other.pps_;
}

std::tuple<H265::ParamSet, H265::ParamSet, H265::ParamSet> H265::SafeParams() const {
  std::shared_lock lock(mutex_);
  return {vps_, sps_, pps_};
}

void H265::SafeSetParams(ParamSet vps, ParamSet sps, ParamSet pps) {
  std::unique_lock lock(mutex_);
  vps_ = std::move(vps);
  sps_ = std::move(sps);
  pps_ = std::move(pps);
}

common::Status H265::unmarshal(const UnmarshalContext& ctx) {
  PayloadTyp = ctx.PayloadType;
  for (const auto& [key, val] : ctx.FMTP) {
    if (key == "sprop-vps" || key == "sprop-sps" || key == "sprop-pps") {
      auto set = common::Base64Decode(val);
      if (!set) return common::Fail(common::Sprintf("invalid %s (%v)", key, detail::MapString(ctx.FMTP)));
      H265::ParamSet stored = detail::StripStartCode(std::move(*set));
      if (key == "sprop-pps") {
        pelkora::h265::PPS pps;
        if (auto ok = pps.Unmarshal(*stored); !ok) return common::Fail(common::Errorf("invalid PPS: %w", ok.error()));
        pps_ = std::move(stored);
      } else if (key == "sprop-vps") {
        vps_ = std::move(stored);
      } else {
        sps_ = std::move(stored);
      }
    } else if (key == "sprop-max-don-diff") {
      auto v = detail::ParseInt31(val);
      if (!v) return common::Fail(common::Sprintf("invalid sprop-max-don-diff (%v)", detail::MapString(ctx.FMTP)));
      MaxDONDiff = *v;
    }
  }
  return common::Ok();
}

FMTPMap H265::FMTP() const {
  FMTPMap fmtp;
  {
    std::shared_lock lock(mutex_);
    if (vps_) fmtp["sprop-vps"] = common::Base64Encode(*vps_);
    if (sps_) fmtp["sprop-sps"] = common::Base64Encode(*sps_);
    if (pps_) fmtp["sprop-pps"] = common::Base64Encode(*pps_);
  }
  if (MaxDONDiff != 0) fmtp["sprop-max-don-diff"] = std::to_string(MaxDONDiff);
  return fmtp;
}

bool H265::PTSEqualsDTS(common::ByteView p) const {
  if (p.empty()) return false;
  const uint8_t type = TypeOf(p[0]);
  if (IsH265Anchor(type)) return true;

  if (type == kAggregation) {
    if (p.size() < 4) return false;
    p = p.subspan(2);
    while (true) {
      const size_t size = (size_t{p[0]} << 8) | p[1];
      p = p.subspan(2);
      if (size == 0 || size > p.size()) return false;
      if (IsH265Anchor(TypeOf(p[0]))) return true;
      p = p.subspan(size);
      if (p.size() < 2) return false;
    }
  }

  if (type == kFragmentation) {
    if (p.size() < 3) return false;
    return (p[2] & 0x80) != 0 && IsH265Anchor(p[2] & 0x3F);
  }
  return false;
}

}  // namespace rivelka::format
