#include "rtsplib/format/rtpvp9/decoder.hpp"

namespace rivelka::format::rtpvp9 {
namespace {

constexpr auto kFragmentRules = rtppayload::DescribedFrames::Rules(ErrNonStartingPacketAndNoPrevious, MaxFrameSize);

}  // namespace

Decoder::Decoder() : DescribedDecoder(kFragmentRules, ErrMorePacketsNeeded) {}

}  // namespace rivelka::format::rtpvp9
