#include "rtsplib/format/rtpvp8/decoder.hpp"

namespace rivelka::format::rtpvp8 {
namespace {

constexpr auto kFragmentRules = rtppayload::DescribedFrames::Rules(ErrNonStartingPacketAndNoPrevious, MaxFrameSize);

}  // namespace

Decoder::Decoder() : DescribedDecoder(kFragmentRules, ErrMorePacketsNeeded) {}

}  // namespace rivelka::format::rtpvp8
