#include "rtsplib/format/rtpav1/decoder.hpp"

#include "medialib/codecs/av1/obu.hpp"

namespace rivelka::format::rtpav1 {
namespace {

constexpr rtppayload::FragmentRules kFragmentRules{
    &ErrNonStartingPacketAndNoPrevious,
    "received a subsequent fragment without previous fragments",
    "temporal unit size (%d) is too big, maximum is %d",
    MaxOBUSize,
};

constexpr rtppayload::UnitLimits kUnitLimits{
    MaxOBUsPerTemporalUnit,
    "OBU count (%d) exceeds maximum allowed (%d)",
    MaxTemporalUnitSize,
    "temporal unit size (%d) is too big, maximum is %d",
};

// Elements of one packet kept as slices: enough for the first
// MaxOBUsPerTemporalUnit + 1 complete OBUs whatever Z and Y say. The others
// are only counted, so that a packet of many tiny elements costs no memory
// beyond what the count limit allows.
constexpr size_t kKeptElements = MaxOBUsPerTemporalUnit + 2;

}  // namespace

Decoder::Decoder() : fragments_(kFragmentRules), frame_buffer_(kUnitLimits) {}

common::Status Decoder::Init() { return common::Ok(); }

common::Result<TemporalUnit> Decoder::Decode(const rtp::Packet& pkt) {
  auto obus = DecodeOBUs(pkt);
  if (!obus) return common::Fail(std::move(obus.error()));
  if (auto st = frame_buffer_.Add(obus->List, obus->Count); !st) return common::Fail(std::move(st.error()));
  if (!pkt.Marker) return common::Fail(ErrMorePacketsNeeded);
  return frame_buffer_.Take();
}

common::Result<Decoder::OBUs> Decoder::DecodeOBUs(const rtp::Packet& pkt) {
  const common::SharedBytes& payload = pkt.Payload;
  if (payload.size() < 2) return common::Fail("invalid payload size");
  const uint8_t header = payload[0];
  const bool z = (header & 0x80) != 0;
  const bool y = (header & 0x40) != 0;
  const size_t w = (header >> 4) & 0x03;

  // The elements: each with a LEB128 length, except the one that W counts
  // last, which takes the rest of the payload.
  OBUs obus;
  obus.List.reserve(kKeptElements);
  common::SharedBytes last;
  size_t n = 0;
  for (size_t pos = 1; pos < payload.size();) {
    size_t len = payload.size() - pos;
    if (w == 0 || n < w - 1) {
      pelkora::av1::LEB128 l;
      auto r = l.Unmarshal(payload.View().subspan(pos));
      if (!r) {
        fragments_.Reset();
        return common::Fail(std::move(r.error()));
      }
      pos += *r;
      if (l.Value == 0 || l.Value > payload.size() - pos) {
        fragments_.Reset();
        return common::Fail("invalid OBU size");
      }
      len = l.Value;
    }
    last = payload.Slice(pos, len);
    if (n < kKeptElements) obus.List.push_back(last);
    ++n;
    pos += len;
  }
  if (w != 0 && n != w) return common::Fail("invalid W field");

  if (z) {
    // The first element continues the OBU in progress; it goes on further
    // when it is also the last and Y is set.
    const bool goes_on = n == 1 && y;
    auto joined = fragments_.Continue(pkt.SequenceNumber, obus.List.front(), !goes_on);
    if (!joined) return common::Fail(std::move(joined.error()));
    if (goes_on) return common::Fail(ErrMorePacketsNeeded);
    obus.List.front() = std::move(**joined);
  } else {
    fragments_.SetFirstPacketReceived();
  }

  if (y) {
    // The last element begins an OBU that goes on in the next packet.
    fragments_.Start(pkt.SequenceNumber, {last});
    if (n == 1) return common::Fail(ErrMorePacketsNeeded);
    if (n <= kKeptElements) obus.List.pop_back();
    --n;
  }
  obus.Count = n;
  return obus;
}

}  // namespace rivelka::format::rtpav1
