#include "rtsplib/format/rtpmpeg1audio/encoder.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "medialib/codecs/mpeg1audio/frame_header.hpp"

namespace rivelka::format::rtpmpeg1audio {
namespace {

// A duration in seconds as an exact fraction, so that frames of 44.1 kHz
// (1152 samples: 2351.02 ticks) add up without drift.
struct Duration {
  int64_t num = 0;
  int64_t den = 1;

  void Add(int64_t samples, int64_t rate) {
    const int64_t d = std::lcm(den, rate);
    num = num * (d / den) + samples * (d / rate);
    den = d;
  }
  [[nodiscard]] uint32_t Ticks() const { return static_cast<uint32_t>(num * ClockRate / den); }
};

}  // namespace

common::Status Encoder::Init() { return InitDefaults(); }

common::Result<std::vector<rtp::Packet>> Encoder::Encode(const std::vector<common::SharedBytes>& frames) {
  auto batches = rtppayload::Batches(frames, HeaderSize, 0, MaxPayload());
  if (batches.empty()) batches.emplace_back();  // a packet of no frames

  // The time of each batch, before any packet takes a sequence number: a
  // frame whose header does not read fails the call without a gap in the
  // numbering.
  std::vector<uint32_t> timestamps{0};
  Duration elapsed;
  for (size_t b = 0; b + 1 < batches.size(); ++b) {
    for (const auto& frame : batches[b]) {
      pelkora::mpeg1audio::FrameHeader h;
      if (auto st = h.Unmarshal(frame); !st) return common::Fail(std::move(st.error()));
      elapsed.Add(h.SampleCount(), h.SampleRate);
    }
    timestamps.push_back(elapsed.Ticks());
  }

  std::vector<rtp::Packet> out;
  for (size_t b = 0; b < batches.size(); ++b) WriteBatch(batches[b], timestamps[b], out);
  return out;
}

void Encoder::WriteBatch(std::span<const common::SharedBytes> batch, uint32_t timestamp,
                         std::vector<rtp::Packet>& out) {
  if (batch.size() == 1 && HeaderSize + batch.front().size() >= MaxPayload()) {
    WriteFragmented(batch.front(), timestamp, out);
  } else {
    // The header of a packet of whole frames is all zero: no fragment offset.
    common::Bytes payload = rtppayload::AggregatePayload({0, 0, 0, 0}, batch, 0);
    out.push_back(NewPacket(PayloadType, true, common::SharedBytes(std::move(payload)), timestamp));
  }
}

void Encoder::WriteFragmented(const common::SharedBytes& frame, uint32_t timestamp, std::vector<rtp::Packet>& out) {
  // A PayloadMaxSize of 4 or less still carries a byte per packet.
  const size_t piece = std::max(MaxPayload(), HeaderSize + 1) - HeaderSize;
  size_t offset = 0;
  do {
    const size_t len = std::min(piece, frame.size() - offset);
    common::Bytes payload(HeaderSize + len);
    payload[2] = static_cast<uint8_t>(offset >> 8);
    payload[3] = static_cast<uint8_t>(offset);
    if (len > 0) std::memcpy(payload.data() + HeaderSize, frame.data() + offset, len);
    out.push_back(NewPacket(PayloadType, true, common::SharedBytes(std::move(payload)), timestamp));
    offset += len;
  } while (offset < frame.size());
}

}  // namespace rivelka::format::rtpmpeg1audio
