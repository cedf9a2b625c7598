#include "rtsplib/format/rtpmpeg1audio/encoder.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "medialib/codecs/mpeg1audio/frame_header.hpp"

namespace rivelka::format::rtpmpeg1audio {
namespace {

constexpr size_t kHeaderSize = 4;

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
  // Where each batch begins in frames.
  std::vector<size_t> begins{0};
  size_t size = kHeaderSize;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (size + frames[i].size() > MaxPayload()) {
      if (i > begins.back()) begins.push_back(i);
      size = kHeaderSize + frames[i].size();
    } else {
      size += frames[i].size();
    }
  }

  // The time of each batch, before any packet takes a sequence number: a
  // frame whose header does not read fails the call without a gap in the
  // numbering.
  std::vector<uint32_t> timestamps{0};
  Duration elapsed;
  for (size_t b = 1; b < begins.size(); ++b) {
    for (size_t i = begins[b - 1]; i < begins[b]; ++i) {
      pelkora::mpeg1audio::FrameHeader h;
      if (auto st = h.Unmarshal(frames[i]); !st) return common::Fail(std::move(st.error()));
      elapsed.Add(h.SampleCount(), h.SampleRate);
    }
    timestamps.push_back(elapsed.Ticks());
  }

  std::vector<rtp::Packet> out;
  const std::span<const common::SharedBytes> all(frames);
  for (size_t b = 0; b < begins.size(); ++b) {
    const size_t end = b + 1 < begins.size() ? begins[b + 1] : frames.size();
    WriteBatch(all.subspan(begins[b], end - begins[b]), timestamps[b], out);
  }
  return out;
}

void Encoder::WriteBatch(std::span<const common::SharedBytes> batch, uint32_t timestamp,
                         std::vector<rtp::Packet>& out) {
  if (batch.size() == 1 && kHeaderSize + batch.front().size() >= MaxPayload()) {
    WriteFragmented(batch.front(), timestamp, out);
  } else {
    WriteAggregated(batch, timestamp, out);
  }
}

void Encoder::WriteFragmented(const common::SharedBytes& frame, uint32_t timestamp, std::vector<rtp::Packet>& out) {
  // A PayloadMaxSize of 4 or less still carries a byte per packet.
  const size_t piece = std::max(MaxPayload(), kHeaderSize + 1) - kHeaderSize;
  size_t offset = 0;
  do {
    const size_t len = std::min(piece, frame.size() - offset);
    common::Bytes payload(kHeaderSize + len);
    payload[2] = static_cast<uint8_t>(offset >> 8);
    payload[3] = static_cast<uint8_t>(offset);
    if (len > 0) std::memcpy(payload.data() + kHeaderSize, frame.data() + offset, len);
    rtp::Packet pkt = NewPacket(PayloadType, true, common::SharedBytes(std::move(payload)));
    pkt.Timestamp = timestamp;
    out.push_back(std::move(pkt));
    offset += len;
  } while (offset < frame.size());
}

void Encoder::WriteAggregated(std::span<const common::SharedBytes> batch, uint32_t timestamp,
                              std::vector<rtp::Packet>& out) {
  size_t size = kHeaderSize;
  for (const auto& f : batch) size += f.size();
  common::Bytes payload(size);
  size_t pos = kHeaderSize;
  for (const auto& f : batch) {
    if (!f.empty()) std::memcpy(payload.data() + pos, f.data(), f.size());
    pos += f.size();
  }
  rtp::Packet pkt = NewPacket(PayloadType, true, common::SharedBytes(std::move(payload)));
  pkt.Timestamp = timestamp;
  out.push_back(std::move(pkt));
}

}  // namespace rivelka::format::rtpmpeg1audio
