#include "rtsplib/format/rtpac3/encoder.hpp"

#include <algorithm>
#include <cstring>

namespace rivelka::format::rtpac3 {
namespace {

// A fragment's share of PayloadMaxSize leaves room beyond the header, as
// senders of this format do.
constexpr size_t kFragmentOverhead = 4;

}  // namespace

common::Status Encoder::Init() { return InitDefaults(); }

common::Result<std::vector<rtp::Packet>> Encoder::Encode(const std::vector<common::SharedBytes>& frames) {
  auto batches = rtppayload::Batches(frames, HeaderSize, 0, MaxPayload());
  if (batches.empty()) batches.emplace_back();  // a packet of no frames
  std::vector<rtp::Packet> out;
  uint32_t timestamp = 0;
  for (const auto batch : batches) {
    WriteBatch(batch, timestamp, out);
    timestamp += static_cast<uint32_t>(batch.size()) * SamplesPerFrame;
  }
  return out;
}

void Encoder::WriteBatch(std::span<const common::SharedBytes> batch, uint32_t timestamp,
                         std::vector<rtp::Packet>& out) {
  if (batch.size() == 1 && HeaderSize + batch.front().size() >= MaxPayload()) {
    WriteFragmented(batch.front(), timestamp, out);
  } else {
    common::Bytes payload =
        rtppayload::AggregatePayload({FrameTypeComplete, static_cast<uint8_t>(batch.size())}, batch, 0);
    out.push_back(NewPacket(PayloadType, true, common::SharedBytes(std::move(payload)), timestamp));
  }
}

void Encoder::WriteFragmented(const common::SharedBytes& frame, uint32_t timestamp, std::vector<rtp::Packet>& out) {
  // A PayloadMaxSize of 4 or less still carries a byte per packet.
  const size_t piece = std::max(MaxPayload(), kFragmentOverhead + 1) - kFragmentOverhead;
  const size_t count = std::max<size_t>((frame.size() + piece - 1) / piece, 1);
  // RFC 4184 section 4.1.1: which first fragment type depends on whether it
  // carries 5/8 of the frame, where the first two CRC-protected parts end.
  const uint8_t first_type = piece < (frame.size() * 5) / 8 ? FrameTypeFirstSmall : FrameTypeFirstLarge;
  for (size_t i = 0; i < count; ++i) {
    const size_t offset = i * piece;
    const size_t len = std::min(piece, frame.size() - offset);
    common::Bytes payload(HeaderSize + len);
    payload[0] = i == 0 ? first_type : FrameTypeLater;
    payload[1] = static_cast<uint8_t>(count);
    if (len > 0) std::memcpy(payload.data() + HeaderSize, frame.data() + offset, len);
    out.push_back(NewPacket(PayloadType, i == count - 1, common::SharedBytes(std::move(payload)), timestamp));
  }
}

}  // namespace rivelka::format::rtpac3
