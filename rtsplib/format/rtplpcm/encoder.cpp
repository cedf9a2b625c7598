#include "rtsplib/format/rtplpcm/encoder.hpp"

#include <algorithm>

namespace rivelka::format::rtplpcm {

common::Status Encoder::Init() {
  // A bit depth or channel count no format allows (say from an odd SDP)
  // would make sample frames of zero or negative size.
  if (BitDepth <= 0 || ChannelCount <= 0 || BitDepth > 32 || ChannelCount > 255 ||
      (BitDepth * ChannelCount) / 8 == 0) {
    return common::Fail("invalid sample size");
  }
  if (auto st = InitDefaults(); !st) return st;
  sample_size_ = static_cast<size_t>(BitDepth * ChannelCount / 8);
  max_payload_size_ = (MaxPayload() / sample_size_) * sample_size_;
  if (max_payload_size_ == 0) return common::Fail("payload max size is smaller than a sample frame");
  return common::Ok();
}

common::Result<std::vector<rtp::Packet>> Encoder::Encode(const common::SharedBytes& samples) {
  std::vector<rtp::Packet> out;
  out.reserve((samples.size() + max_payload_size_ - 1) / max_payload_size_);
  uint32_t timestamp = 0;
  for (size_t pos = 0; pos < samples.size();) {
    const size_t len = std::min(max_payload_size_, samples.size() - pos);
    out.push_back(NewPacket(PayloadType, false, samples.Slice(pos, len), timestamp));
    timestamp += static_cast<uint32_t>(len / sample_size_);
    pos += len;
  }
  return out;
}

}  // namespace rivelka::format::rtplpcm
