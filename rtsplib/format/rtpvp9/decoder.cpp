#include "rtsplib/format/rtpvp9/decoder.hpp"

#include "rtsplib/format/rtpvp9/payload_descriptor.hpp"

namespace rivelka::format::rtpvp9 {
namespace {

constexpr auto kFragmentRules = rtppayload::DescribedFrames::Rules(ErrNonStartingPacketAndNoPrevious, MaxFrameSize);

}  // namespace

Decoder::Decoder() : frames_(kFragmentRules, ErrMorePacketsNeeded) {}

common::Status Decoder::Init() { return common::Ok(); }

common::Result<common::SharedBytes> Decoder::Decode(const rtp::Packet& pkt) {
  PayloadDescriptor d;
  auto n = d.Unmarshal(pkt.Payload);
  // B starts a frame and E ends it; the marker bit is not looked at.
  return frames_.Decode(pkt, std::move(n), d.B, d.E);
}

}  // namespace rivelka::format::rtpvp9
