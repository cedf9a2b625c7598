// For tests, test tools and benchmarks that feed the muxer access units
// with presentation times only: their decode times as a stream's reader
// gets them, worked out here by an extractor of the track's own that
// starts at its first random-access unit (an IDR picture for H.264, an IRAP
// picture for H.265).
#pragma once

#include <optional>
#include <span>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/format.hpp"
#include "medialib/codecs/h264/dts_extractor.hpp"
#include "medialib/codecs/h264/framing.hpp"
#include "medialib/codecs/h265/dts_extractor.hpp"

namespace sundrel::testing {

class DecodeTimes {
 public:
  // The decode time of an H.264 access unit: none before the first IDR
  // picture and for a unit without a picture. Fails with "unable to
  // extract DTS: ..." when the extractor refuses the unit.
  common::Result<std::optional<int64_t>> H264(std::span<const common::ByteView> au, int64_t pts) {
    bool idr = false;
    bool picture = false;
    for (const auto& n : au) {
      if (n.empty()) continue;
      idr = idr || (n[0] & 0x1F) == 5;
      picture = picture || (n[0] & 0x1F) == 5 || (n[0] & 0x1F) == 1;
    }
    if (!picture) return std::nullopt;
    if (!h264_) {
      if (!idr) return std::nullopt;
      h264_.emplace().Initialize();
    }
    return Checked(h264_->Extract(pelkora::h264::NALUs(au.begin(), au.end()), pts));
  }

  // The same for H.265: none before the first IDR or CRA picture.
  common::Result<std::optional<int64_t>> H265(std::span<const common::ByteView> au, int64_t pts) {
    if (!h265_) {
      bool irap = false;
      for (const auto& n : au) irap = irap || (!n.empty() && ((n[0] >> 1) & 0x3F) >= 19 && ((n[0] >> 1) & 0x3F) <= 21);
      if (!irap) return std::nullopt;
      h265_.emplace().Initialize();
    }
    return Checked(h265_->Extract(au, pts));
  }

 private:
  static common::Result<std::optional<int64_t>> Checked(common::Result<int64_t> dts) {
    if (!dts) return common::Fail(common::Errorf("unable to extract DTS: %w", dts.error()));
    return std::optional<int64_t>(*dts);
  }

  std::optional<pelkora::h264::DTSExtractor> h264_;
  std::optional<pelkora::h265::DTSExtractor> h265_;
};

}  // namespace sundrel::testing
