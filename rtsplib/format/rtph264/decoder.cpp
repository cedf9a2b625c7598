/*
 * Turns each packet into a list of NAL units, then gathers those lists into access units. The
 * first stage unpacks by packet type, joins fragments across calls and splits units that hold
 * start codes; the second ends an access unit at a marker or a change of timestamp and holds back
 * late SEI. An error in the first stage returns before the marker or timestamp is looked at, so
 * the units already collected stay and wait for a later packet. Fragment state, collected units
 * and the Annex B switch persist between calls, so packets must come in order.
 */
#include "rtsplib/format/rtph264/decoder.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/format.hpp"
#include "medialib/codecs/h264/framing.hpp"
#include "medialib/codecs/h264/nalu_type.hpp"

namespace rivelka::format::rtph264 {
namespace {

using pelkora::h264::NALUType;

// The sentinel answers a continuation when no NAL unit was ever received; once
// SetFirstPacketReceived or a start has been seen, the text on the next line is used instead.
constexpr rtppayload::FragmentRules kFragmentRules{
    &ErrNonStartingPacketAndNoPrevious,
    "invalid FU-A packet (non-starting)",
    "NALU size (%d) is too big, maximum is %d",
    MaxNALUSize,
};

constexpr rtppayload::UnitLimits kUnitLimits{
    MaxNALUsPerAccessUnit,
    "NALU count (%d) exceeds maximum allowed (%d)",
    MaxAccessUnitSize,
    "access unit size (%d) is too big, maximum is %d",
};

constexpr std::array<uint8_t, 4> kStartCode4 = {0, 0, 0, 1};

bool HasStartCode4(common::ByteView b) {
  return memmem(b.data(), b.size(), kStartCode4.data(), kStartCode4.size()) != nullptr;
}

// Reads the first byte of each unit, so none may be empty.
bool AllSEI(const AccessUnit& au) {
  return std::all_of(au.begin(), au.end(), [](const common::SharedBytes& n) {
    return pelkora::h264::TypeOf(n[0]) == NALUType::SEI;
  });
}

}  // namespace

Decoder::Decoder() : fragments_(kFragmentRules), frame_buffer_(kUnitLimits) {}

common::Status Decoder::Init() {
  if (PacketizationMode != 0 && PacketizationMode != 1) {
    return common::Fail(common::Errorf("unsupported packetization mode: %d", PacketizationMode));
  }
  return common::Ok();
}

common::Result<AccessUnit> Decoder::Decode(const rtp::Packet& pkt) {
  auto nalus = DecodeNALUs(pkt);
  if (!nalus) return common::Fail(std::move(nalus.error()));

  AccessUnit au;
  uint32_t timestamp = 0;
  if (!frame_buffer_.Empty() && frame_buffer_timestamp_ != pkt.Timestamp) {
    // A new timestamp ends the access unit collected so far, whatever the
    // marker: this packet's units wait for the next one.
    timestamp = frame_buffer_timestamp_;
    // The old units are taken out before the new ones go in; otherwise two timestamps would mix in
    // one access unit. Only one access unit leaves per call, so a marker on this packet does not
    // release its own units: they wait for the next packet.
    au = frame_buffer_.Take();
    if (auto st = AddToFrameBuffer(*nalus, pkt.Timestamp); !st) return common::Fail(std::move(st.error()));
  } else {
    if (auto st = AddToFrameBuffer(*nalus, pkt.Timestamp); !st) return common::Fail(std::move(st.error()));
    if (!pkt.Marker) return common::Fail(ErrMorePacketsNeeded);
    timestamp = frame_buffer_timestamp_;
    au = frame_buffer_.Take();
  }

  if (!AllSEI(au)) {
    last_non_sei_timestamp_ = timestamp;
    last_non_sei_received_ = true;
    timestamp_ = timestamp;
    return au;
  }
  // SEI that a sender sends after the access unit they belong to.
  if (last_non_sei_received_ && timestamp == last_non_sei_timestamp_) return common::Fail(ErrMorePacketsNeeded);
  // Once an access unit of SEI alone has gone out, further ones go out too, even at the same
  // timestamp, until one with another kind of NAL unit sets the flag again.
  last_non_sei_received_ = false;
  timestamp_ = timestamp;
  return au;
}

common::Result<Decoder::NALUs> Decoder::DecodeNALUs(const rtp::Packet& pkt) {
  const common::SharedBytes& payload = pkt.Payload;
  if (payload.empty()) {
    fragments_.Reset();
    return common::Fail("payload is too short");
  }

  NALUs nalus;
  const NALUType type = pelkora::h264::TypeOf(payload[0]);
  switch (type) {
    case NALUType::STAPA: {
      // Any packet that is not FU-A abandons a NAL unit still being joined, so a later
      // continuation cannot be appended to it.
      fragments_.Reset();
      auto r = DecodeSTAPA(payload);
      if (!r) return r;
      fragments_.SetFirstPacketReceived();
      nalus = std::move(*r);
      break;
    }

    case NALUType::STAPB:
    case NALUType::MTAP16:
    case NALUType::MTAP24:
    case NALUType::FUB:
      fragments_.Reset();
      fragments_.SetFirstPacketReceived();
      return common::Fail(common::Errorf("packet type not supported (%v)", type));

    case NALUType::FUA: {
      if (payload.size() < 2) return common::Fail("invalid FU-A packet (invalid size)");
      const bool start = (payload[1] & 0x80) != 0;
      const bool end = (payload[1] & 0x40) != 0;
      const common::ByteView data = payload.View().subspan(2);
      common::SharedBytes nalu;
      if (start) {
        // The NAL unit header: F 0, the indicator's NRI, the FU header's type.
        const uint8_t header = static_cast<uint8_t>((payload[0] & 0x60) | (payload[1] & 0x1F));
        fragments_.Start(pkt.SequenceNumber, {common::ByteView(&header, 1), data});
        if (!end) return common::Fail(ErrMorePacketsNeeded);
        // Start and end bits together mean that the whole NAL unit is in this packet.
        nalu = fragments_.Take();
      } else {
        auto r = fragments_.Continue(pkt.SequenceNumber, data, end);
        if (!r) return common::Fail(std::move(r.error()));
        if (!*r) return common::Fail(ErrMorePacketsNeeded);
        nalu = std::move(**r);
      }
      // The bound is one above the allowed count, so a unit that splits into too many still shows
      // as over the limit when it is added to the access unit.
      nalus = SplitNALUs(nalu, MaxNALUsPerAccessUnit + 1);
      break;
    }

    default:  // a single NAL unit (1 to 23; also 0, 30 and 31)
      fragments_.Reset();
      fragments_.SetFirstPacketReceived();
      nalus.NALUs.push_back(payload);
      nalus.Count = 1;
      break;
  }

  auto r = RemoveAnnexB(std::move(nalus));
  if (!r) return r;
  // Reached, for example, when the joined bytes are 0, 0, 0, 1 and nothing follows the start code.
  if (r->Count == 0) return common::Fail("fragmented NALU doesn't contain any NALU");
  return r;
}

common::Result<Decoder::NALUs> Decoder::DecodeSTAPA(const common::SharedBytes& payload) {
  static constexpr std::string_view kInvalidSize = "invalid STAP-A packet (invalid size)";
  NALUs nalus;
  size_t pos = 1;  // after the STAP-A header
  while (true) {
    // pos starts at 1 in a payload of at least one byte and never passes its end, so the
    // subtraction cannot wrap. A single stray byte after a unit ends here.
    if (payload.size() - pos < 2) return common::Fail(std::string(kInvalidSize));
    const size_t size = (size_t{payload[pos]} << 8) | payload[pos + 1];
    pos += 2;
    if (size == 0) {
      // Padding: only zeros may follow.
      const auto rest = payload.View().subspan(pos);
      if (std::any_of(rest.begin(), rest.end(), [](uint8_t b) { return b != 0; })) {
        return common::Fail(std::string(kInvalidSize));
      }
      break;
    }
    if (size > payload.size() - pos) return common::Fail(std::string(kInvalidSize));
    // At most 51 slices are kept however many units the packet lists, while Count goes on, so the
    // error can name the full number.
    if (nalus.Count <= MaxNALUsPerAccessUnit) nalus.NALUs.push_back(payload.Slice(pos, size));
    ++nalus.Count;
    pos += size;
    if (pos == payload.size()) break;
  }
  if (nalus.Count == 0) return common::Fail("STAP-A packet doesn't contain any NALU");
  return nalus;
}

// Looks only at a lone NAL unit. The first one with a 4-byte start code switches the mode on for
// good, and from then on 3-byte start codes split units too.
common::Result<Decoder::NALUs> Decoder::RemoveAnnexB(NALUs nalus) {
  if (nalus.Count != 1) return nalus;
  const common::SharedBytes& nalu = nalus.NALUs.front();
  if (!annex_b_mode_ && HasStartCode4(nalu)) annex_b_mode_ = true;
  if (!annex_b_mode_) return nalus;

  common::SharedBytes buf = nalu;
  // Annex B data has to begin with a start code, so one is put in front where it is missing, at
  // the cost of a copy. The size test keeps memcmp inside the unit.
  if (nalu.size() < 4 || std::memcmp(nalu.data(), kStartCode4.data(), 4) != 0) {
    common::Bytes prefixed(4 + nalu.size());
    std::memcpy(prefixed.data(), kStartCode4.data(), 4);
    std::memcpy(prefixed.data() + 4, nalu.data(), nalu.size());
    buf = common::SharedBytes(std::move(prefixed));
  }
  auto units = pelkora::h264::AnnexB::Unmarshal(buf);
  if (!units) return common::Fail(std::move(units.error()));
  NALUs out;
  out.Count = units->size();
  out.NALUs.reserve(units->size());
  for (auto u : *units) out.NALUs.push_back(buf.Sub(u));
  return out;
}

common::Status Decoder::AddToFrameBuffer(const NALUs& nalus, uint32_t timestamp) {
  if (auto st = frame_buffer_.Add(nalus.NALUs, nalus.Count); !st) return st;
  // Recorded only once the units are in; while the buffer is empty, Decode does not look at this
  // value.
  frame_buffer_timestamp_ = timestamp;
  return common::Ok();
}

}  // namespace rivelka::format::rtph264
