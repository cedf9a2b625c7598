// Decode timestamps of an H.264 track from its presentation timestamps.
//
// RTSP, WebRTC and RTP deliver access units with a PTS only; MPEG-TS, fMP4 and
// RTMP also need a DTS that never decreases and is not later than the PTS.
// The extractor derives it from the PTS and the picture order count of each
// slice header (ISO/IEC 14496-10 8.2.1), learning as it goes how many frames
// the stream holds back for reordering.
//
// One extractor per track: create it on the first random-access access unit,
// call `Initialize` once, then `Extract` for every access unit in decode
// order. Timestamps are signed 64-bit counts of the 90 kHz clock. Every error
// is returned and the extractor stays usable for the next access unit; a
// changed SPS restarts the learning but not the DTS sequence. Not safe for
// concurrent use.
//
// Interlaced streams are timed like progressive ones: a frame picture
// (field_pic_flag 0, with or without macroblock-adaptive frame/field coding)
// by the lower picture order count of its two fields, a pair of field
// pictures as the two halves of one frame (the second field gets the DTS of
// the first). Before their first random access, and with
// pic_order_cnt_type 1, they get DTS = PTS. Streams with pic_order_cnt_type
// 2 get DTS = PTS; progressive ones with pic_order_cnt_type 1 are refused.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "medialib/codecs/h264/framing.hpp"
#include "medialib/codecs/h264/sps.hpp"

namespace pelkora::h264 {

// The largest reorder depth (frames) the extractor accepts.
inline constexpr int MaxReorderedFrames = 10;

class DTSExtractor {
 public:
  void Initialize();

  // The DTS of an access unit (its NAL units in decode order) with this PTS.
  [[nodiscard]] common::Result<int64_t> Extract(const NALUs& au, int64_t pts);

  // Whether two extractors are in the same state: from here on they give
  // the same results for the same access units.
  [[nodiscard]] bool SameState(const DTSExtractor& o) const;

 private:
  struct Timestamp {
    int64_t dts;
    bool skip_checks;  // the DTS may be above the PTS
  };

  [[nodiscard]] common::Result<Timestamp> ExtractInner(const NALUs& au, int64_t pts);
  [[nodiscard]] common::Status ApplySPS(common::ByteView nalu);
  // Starts over from a random-access picture with this POC.
  void Resync(uint32_t poc);
  // Learns the POC step from the POC of a regular (non random access) frame.
  [[nodiscard]] common::Status LearnPOCIncrement(uint32_t poc);

  common::Bytes sps_;
  std::optional<SPS> spsp_;
  bool prevDTSFilled_ = false;
  int64_t prevDTS_ = 0;
  bool randomReceived_ = false;
  uint32_t expectedPOC_ = 0;  // modulo MaxPicOrderCntLsb
  int reorderedFrames_ = 0;
  int pause_ = 0;  // coming access units that get the previous DTS + 1 ms
  int auCount_ = 0;
  int pocIncrement_ = 2;
  uint32_t prevPOC_ = 0;
  uint32_t prevPrevPOC_ = 0;
  // bottom_field_pic_order_in_frame_present_flag of each picture parameter
  // set seen, by id (false until seen).
  std::bitset<256> pps_bottom_poc_;
  // The first field of a field pair, while its second is awaited.
  struct FirstField {
    uint32_t frame_num;
    bool bottom;
    friend bool operator==(const FirstField&, const FirstField&) = default;
  };
  std::optional<FirstField> first_field_;
};

}  // namespace pelkora::h264
