// Decode timestamps for H.265 access units that arrive with a presentation
// timestamp only (RTSP, WebRTC, RTP), as MPEG-TS, fMP4 and RTMP need them.
//
//   h265::DTSExtractor ex;
//   ex.Initialize();
//   for each access unit in decode order, from the first random-access one:
//     auto dts = ex.Extract(nalus, pts);   // 90 kHz timestamps
//
// The reorder depth comes from the SPS (sps_max_num_reorder_pics of a stream
// with one sub-layer); each picture's PTS-DTS distance in frames is estimated
// from the reference picture set in its first slice header. The DTS never
// exceeds the PTS and never decreases, also across SPS changes; an access
// unit that would break either rule fails and the extractor stays usable for
// the next one. One extractor serves one track and is not safe for
// concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "medialib/codecs/h265/pps.hpp"
#include "medialib/codecs/h265/sps.hpp"

namespace pelkora::h265 {

// The largest reorder depth accepted from an SPS. H.265 bounds
// sps_max_num_reorder_pics by the DPB size (at most 16 pictures).
inline constexpr uint32_t MaxReorderedFrames = 16;

class DTSExtractor {
 public:
  // Kept for symmetry with the H.264 extractor; does nothing.
  void Initialize() {}

  // The DTS of one access unit (its NAL units in decode order) given its PTS.
  [[nodiscard]] common::Result<int64_t> Extract(std::span<const common::ByteView> au, int64_t pts);

  // Whether two extractors are in the same state: from here on they give
  // the same results for the same access units.
  [[nodiscard]] bool SameState(const DTSExtractor& o) const {
    // The parsed parameter sets follow from their bytes.
    return sps_ == o.sps_ && pps_ == o.pps_ && prevDTSFilled_ == o.prevDTSFilled_ && prevDTS_ == o.prevDTS_ &&
           randomReceived_ == o.randomReceived_ && reorderedFrames_ == o.reorderedFrames_ && pause_ == o.pause_;
  }

 private:
  [[nodiscard]] common::Result<int64_t> ExtractInner(std::span<const common::ByteView> au, int64_t pts);
  [[nodiscard]] common::Status TakeSPS(common::ByteView nalu);
  [[nodiscard]] common::Status TakePPS(common::ByteView nalu);

  common::Bytes sps_;
  std::optional<SPS> spsp_;
  common::Bytes pps_;
  std::optional<PPS> ppsp_;
  bool prevDTSFilled_ = false;
  int64_t prevDTS_ = 0;
  bool randomReceived_ = false;
  int reorderedFrames_ = 0;
  int pause_ = 0;
};

}  // namespace pelkora::h265
