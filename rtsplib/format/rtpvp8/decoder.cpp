#include "rtsplib/format/rtpvp8/decoder.hpp"

#include "rtsplib/format/rtpvp8/payload_descriptor.hpp"

namespace rivelka::format::rtpvp8 {
namespace {

constexpr rtppayload::FragmentRules kFragmentRules{
    &ErrNonStartingPacketAndNoPrevious,
    "received a non-starting fragment",
    "frame size (%d) is too big, maximum is %d",
    MaxFrameSize,
};

}  // namespace

Decoder::Decoder() : frame_(kFragmentRules) {}

common::Status Decoder::Init() { return common::Ok(); }

common::Result<common::SharedBytes> Decoder::Decode(const rtp::Packet& pkt) {
  PayloadDescriptor d;
  auto n = d.Unmarshal(pkt.Payload);
  if (!n) {
    frame_.Reset();
    return common::Fail(std::move(n.error()));
  }
  if (*n == pkt.Payload.size()) {
    frame_.Reset();
    return common::Fail("payload is empty");
  }
  const common::SharedBytes chunk = pkt.Payload.Slice(*n);

  // The first piece of a frame starts its first partition.
  if (d.S && d.PID == 0) {
    if (pkt.Marker) {
      frame_.Reset();
      frame_.SetFirstPacketReceived();
      return chunk;
    }
    frame_.Start(pkt.SequenceNumber, {chunk});
    return common::Fail(ErrMorePacketsNeeded);
  }

  auto frame = frame_.Continue(pkt.SequenceNumber, chunk, pkt.Marker);
  if (!frame) return common::Fail(std::move(frame.error()));
  if (!*frame) return common::Fail(ErrMorePacketsNeeded);
  return std::move(**frame);
}

}  // namespace rivelka::format::rtpvp8
