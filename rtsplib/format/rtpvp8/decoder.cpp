#include "rtsplib/format/rtpvp8/decoder.hpp"

#include "rtsplib/format/rtpvp8/payload_descriptor.hpp"

namespace rivelka::format::rtpvp8 {
namespace {

constexpr auto kFragmentRules = rtppayload::DescribedFrames::Rules(ErrNonStartingPacketAndNoPrevious, MaxFrameSize);

}  // namespace

Decoder::Decoder() : frames_(kFragmentRules, ErrMorePacketsNeeded) {}

common::Status Decoder::Init() { return common::Ok(); }

common::Result<common::SharedBytes> Decoder::Decode(const rtp::Packet& pkt) {
  PayloadDescriptor d;
  auto n = d.Unmarshal(pkt.Payload);
  // The first piece of a frame starts its first partition; the marker alone
  // ends the frame.
  return frames_.Decode(pkt, std::move(n), d.S && d.PID == 0, pkt.Marker);
}

}  // namespace rivelka::format::rtpvp8
