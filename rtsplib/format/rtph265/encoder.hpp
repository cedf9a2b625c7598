// The H.265 RTP packetiser (RFC 7798).
//
// NAL units are batched in order while they fit `PayloadMaxSize` together as
// an aggregation packet; a batch of one goes out as a single NAL unit packet
// (the caller's buffer, not copied), or as fragmentation units when it alone
// is `PayloadMaxSize` bytes or more. Only the last packet of the access unit
// has the marker bit. Timestamps are 0: the caller adds the access unit's RTP
// time.
//
//   rtph265::Encoder enc;
//   enc.PayloadType = 96;
//   if (auto st = enc.Init(); !st) ...
//   auto pkts = enc.Encode(au);
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "rtsplib/format/rtph265/rtph265.hpp"
#include "rtsplib/format/rtppayload/rtppayload.hpp"

namespace rivelka::format::rtph265 {

class Encoder : public rtppayload::EncoderBase {
 public:
  uint8_t PayloadType = 0;
  // sprop-max-don-diff; must be 0.
  int MaxDONDiff = 0;

  // Fails with "MaxDONDiff != 0 is not supported (yet)" (changing nothing),
  // then fills the defaults (rtppayload::EncoderBase::InitDefaults).
  [[nodiscard]] common::Status Init();

  // The packets of one access unit. Fails with "invalid NALU" when a NAL
  // unit shorter than its 2-byte header would go into an aggregation packet;
  // no packets are returned then.
  [[nodiscard]] common::Result<std::vector<rtp::Packet>> Encode(const AccessUnit& au);

 private:
  [[nodiscard]] common::Status WriteBatch(std::span<const common::SharedBytes> batch, bool marker,
                                          std::vector<rtp::Packet>& out);
  void WriteFragmentationUnits(const common::SharedBytes& nalu, bool marker, std::vector<rtp::Packet>& out);
  [[nodiscard]] common::Status WriteAggregationUnit(std::span<const common::SharedBytes> batch, bool marker,
                                                    std::vector<rtp::Packet>& out);
};

}  // namespace rivelka::format::rtph265
