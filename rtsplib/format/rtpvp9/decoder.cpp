#include "rtsplib/format/rtpvp9/decoder.hpp"

#include "rtsplib/format/rtpvp9/payload_descriptor.hpp"

namespace rivelka::format::rtpvp9 {
namespace {

constexpr rtppayload::FragmentRules kFragmentRules{
    &ErrNonStartingPacketAndNoPrevious,
    "received a non-starting fragment",
    "frame size (%d) is too big, maximum is %d",
    MaxFrameSize,
};

}  // namespace

Decoder::Decoder() : fragments_(kFragmentRules) {}

common::Status Decoder::Init() { return common::Ok(); }

common::Result<common::SharedBytes> Decoder::Decode(const rtp::Packet& pkt) {
  PayloadDescriptor d;
  auto n = d.Unmarshal(pkt.Payload);
  if (!n) {
    fragments_.Reset();
    return common::Fail(std::move(n.error()));
  }
  if (*n == pkt.Payload.size()) {
    fragments_.Reset();
    return common::Fail("payload is empty");
  }
  const common::SharedBytes data = pkt.Payload.Slice(*n);

  if (d.B) {
    if (d.E) {
      fragments_.Reset();
      fragments_.SetFirstPacketReceived();
      return data;
    }
    fragments_.Start(pkt.SequenceNumber, {data});
    return common::Fail(ErrMorePacketsNeeded);
  }

  auto frame = fragments_.Continue(pkt.SequenceNumber, data, d.E);
  if (!frame) return common::Fail(std::move(frame.error()));
  if (!*frame) return common::Fail(ErrMorePacketsNeeded);
  return std::move(**frame);
}

}  // namespace rivelka::format::rtpvp9
