#include "rtsplib/format/rtpfragmented/decoder.hpp"

namespace rivelka::format::rtpfragmented {
namespace {

constexpr rtppayload::FragmentRules kFragmentRules{
    // Continuations without a start never reach the reassembly: every
    // packet in sync either starts or continues a frame.
    &ErrMorePacketsNeeded,
    "",
    "frame size (%d) is too big, maximum is %d",
    MaxFrameSize,
};

}  // namespace

Decoder::Decoder() : fragments_(kFragmentRules) {}

common::Status Decoder::Init() { return common::Ok(); }

common::Result<common::SharedBytes> Decoder::Decode(const rtp::Packet& pkt) {
  if (pkt.Payload.empty()) return common::Fail("payload is too short");

  const bool gap = last_seq_num_valid_ && pkt.SequenceNumber != static_cast<uint16_t>(last_seq_num_ + 1);
  last_seq_num_ = pkt.SequenceNumber;
  last_seq_num_valid_ = true;

  if (!in_sync_) {
    // Joined in the middle of a stream, or lost part of a frame: this packet
    // may belong to a frame whose beginning is gone. The frame after the
    // next marker starts clean.
    in_sync_ = pkt.Marker;
    return common::Fail(ErrMorePacketsNeeded);
  }
  if (gap) {
    fragments_.Reset();
    in_sync_ = pkt.Marker;
    return common::Fail(rtppayload::ErrPacketMissing);
  }

  if (!fragments_.InProgress()) {
    if (pkt.Marker) return pkt.Payload;
    fragments_.Start(pkt.SequenceNumber, {pkt.Payload});
    return common::Fail(ErrMorePacketsNeeded);
  }
  auto frame = fragments_.Continue(pkt.SequenceNumber, pkt.Payload, pkt.Marker);
  if (!frame) {
    // Too big: the rest of the frame follows up to its marker.
    in_sync_ = pkt.Marker;
    return common::Fail(std::move(frame.error()));
  }
  if (!*frame) return common::Fail(ErrMorePacketsNeeded);
  return std::move(**frame);
}

}  // namespace rivelka::format::rtpfragmented
