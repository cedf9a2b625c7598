#include "medialib/formats/mpegts/time_decoder.hpp"

namespace pelkora::mpegts {

int64_t TimeDecoder::Decode(int64_t ts) {
  if (!initialized_) {
    initialized_ = true;
    prev_ = ts;
  }
  // Unsigned arithmetic: any input is defined, and wraps as the clock does.
  const uint64_t forward = (static_cast<uint64_t>(ts) - static_cast<uint64_t>(prev_)) & Mask33;
  uint64_t overall = static_cast<uint64_t>(overall_);
  if (forward > 0xFFFFFFFFu) {
    overall -= (static_cast<uint64_t>(prev_) - static_cast<uint64_t>(ts)) & Mask33;
  } else {
    overall += forward;
  }
  overall_ = static_cast<int64_t>(overall);
  prev_ = ts;
  return overall_;
}

}  // namespace pelkora::mpegts
