/*
 * Rebuilds H.265 access units from RTP packets. Decode has DecodeNALUs turn one packet into zero
 * or more finished NAL units, collects them in `frame_buffer_`, and takes them out when the marker
 * bit is set. `fragments_` carries a partly received NAL unit from one call to the next, so the
 * result depends on the packets that came before.
 */
#include "rtsplib/format/rtph265/decoder.hpp"

#include <algorithm>

#include "common/format.hpp"
#include "medialib/codecs/h265/nalu_type.hpp"

namespace rivelka::format::rtph265 {
namespace {

using pelkora::h265::NALUType;

// PACI packets (RFC 7798 section 4.4.4); not a NAL unit type of H.265 itself.
constexpr uint8_t kTypePACI = 50;

// Passing this namespace's sentinel lets callers match it as an rtph265 error.
constexpr rtppayload::FragmentRules kFragmentRules{
    &ErrNonStartingPacketAndNoPrevious,
    "invalid fragmentation unit (non-starting)",
    "NALU size (%d) is too big, maximum is %d",
    MaxNALUSize,
};

constexpr rtppayload::UnitLimits kUnitLimits{
    MaxNALUsPerAccessUnit,
    "NALU count (%d) exceeds maximum allowed (%d)",
    MaxAccessUnitSize,
    "access unit size (%d) is too big, maximum is %d",
};

// Reads the first byte of each unit, so none may be empty: short payloads and zero sizes are
// refused earlier, and SplitNALUs yields no empty unit.
bool AllSEI(const AccessUnit& au) {
  return std::all_of(au.begin(), au.end(), [](const common::SharedBytes& n) {
    const NALUType t = pelkora::h265::TypeOf(n[0]);
    return t == NALUType::PREFIX_SEI_NUT || t == NALUType::SUFFIX_SEI_NUT;
  });
}

}  // namespace

Decoder::Decoder() : fragments_(kFragmentRules), frame_buffer_(kUnitLimits) {}

common::Status Decoder::Init() {
  if (MaxDONDiff != 0) return common::Fail("MaxDONDiff != 0 is not supported (yet)");
  return common::Ok();
}

common::Result<AccessUnit> Decoder::Decode(const rtp::Packet& pkt) {
  auto nalus = DecodeNALUs(pkt);
  // Returns before `frame_buffer_` is touched, so units already collected survive a bad packet,
  // even one with the marker.
  if (!nalus) return common::Fail(std::move(nalus.error()));
  // The list may be cut short, so the full count goes along for the limit check.
  if (auto st = frame_buffer_.Add(nalus->NALUs, nalus->Count); !st) return common::Fail(std::move(st.error()));
  if (!pkt.Marker) return common::Fail(ErrMorePacketsNeeded);

  AccessUnit au = frame_buffer_.Take();
  if (!AllSEI(au)) {
    last_non_sei_timestamp_ = pkt.Timestamp;
    last_non_sei_received_ = true;
    return au;
  }
  // SEI that a sender sends after the access unit they belong to.
  if (last_non_sei_received_ && pkt.Timestamp == last_non_sei_timestamp_) {
    return common::Fail(ErrMorePacketsNeeded);
  }
  // Clearing this lets further SEI-only access units through, even with a repeated timestamp,
  // until one with other NAL units arrives.
  last_non_sei_received_ = false;
  return au;
}

common::Result<Decoder::NALUs> Decoder::DecodeNALUs(const rtp::Packet& pkt) {
  const common::SharedBytes& payload = pkt.Payload;
  if (payload.size() < 2) {
    fragments_.Reset();
    return common::Fail("payload is too short");
  }

  // The type is the six bits below F: 0x62 gives 49, a fragmentation unit. Any other kind of
  // packet drops a partly rebuilt NAL unit.
  const uint8_t type = (payload[0] >> 1) & 0x3F;
  NALUs nalus;
  if (type == static_cast<uint8_t>(NALUType::AggregationUnit)) {
    fragments_.Reset();
    auto r = DecodeAggregationUnit(payload);
    if (!r) return r;
    // Set only once the whole packet has parsed. A later fragment without a start is then reported
    // as invalid instead of as ErrNonStartingPacketAndNoPrevious.
    fragments_.SetFirstPacketReceived();
    nalus = std::move(*r);
  } else if (type == static_cast<uint8_t>(NALUType::FragmentationUnit)) {
    auto r = DecodeFragmentationUnit(pkt);
    if (!r) return r;
    nalus = std::move(*r);
  } else if (type == kTypePACI) {
    fragments_.Reset();
    return common::Fail("PACI packets are not supported (yet)");
  } else {
    fragments_.Reset();
    nalus.NALUs.push_back(payload);
    nalus.Count = 1;
  }

  // Only a rebuilt unit made up of nothing but start codes gets here with a count of 0.
  if (nalus.Count == 0) return common::Fail("fragmented NALU doesn't contain any NALU");
  return nalus;
}

common::Result<Decoder::NALUs> Decoder::DecodeAggregationUnit(const common::SharedBytes& payload) {
  static constexpr std::string_view kInvalidSize = "invalid aggregation unit (invalid size)";
  NALUs nalus;
  size_t pos = 2;  // after the payload header
  // `pos` stays within the payload, so the subtraction can't wrap: the caller ensures 2 bytes, and
  // each size is checked before it is added.
  while (payload.size() - pos >= 2) {
    const size_t size = (size_t{payload[pos]} << 8) | payload[pos + 1];
    pos += 2;
    if (size == 0 || size > payload.size() - pos) return common::Fail(std::string(kInvalidSize));
    // Keeps one slice more than the limit allows; beyond that, units are only counted.
    if (nalus.Count <= MaxNALUsPerAccessUnit) nalus.NALUs.push_back(payload.Slice(pos, size));
    ++nalus.Count;
    pos += size;
    if (pos == payload.size()) return nalus;
  }
  // A stray byte, or no NAL unit at all.
  return common::Fail(std::string(kInvalidSize));
}

common::Result<Decoder::NALUs> Decoder::DecodeFragmentationUnit(const rtp::Packet& pkt) {
  const common::SharedBytes& payload = pkt.Payload;
  if (payload.size() < 3) {
    fragments_.Reset();
    return common::Fail("payload is too short");
  }
  const bool start = (payload[2] & 0x80) != 0;
  const bool end = (payload[2] & 0x40) != 0;
  const common::ByteView data = payload.View().subspan(3);

  common::SharedBytes nalu;
  if (start) {
    fragments_.Reset();
    if (end) return common::Fail("invalid fragmentation unit (can't contain both a start and end bit)");
    // The NAL unit header: F and the LayerId bit of the payload header, the
    // FU header's type, then the payload header's second byte.
    const uint8_t header[2] = {static_cast<uint8_t>((payload[0] & 0x81) | ((payload[2] & 0x3F) << 1)), payload[1]};
    // With payload[0] 0x62 and FU header 0x93, the first rebuilt byte is 19 << 1, or 0x26.
    fragments_.Start(pkt.SequenceNumber, {common::ByteView(header, 2), data});
    return common::Fail(ErrMorePacketsNeeded);
  }
  // Three outcomes: an error, no unit yet, or the finished NAL unit.
  auto r = fragments_.Continue(pkt.SequenceNumber, data, end);
  if (!r) return common::Fail(std::move(r.error()));
  if (!*r) return common::Fail(ErrMorePacketsNeeded);
  return rtph264::SplitNALUs(**r, MaxNALUsPerAccessUnit + 1);
}

}  // namespace rivelka::format::rtph265
