#include "rtsplib/format/rtph264/encoder.hpp"

#include <algorithm>
#include <cstring>

#include "common/format.hpp"
#include "medialib/codecs/h264/nalu_type.hpp"

namespace rivelka::format::rtph264 {
namespace {

// A STAP-A stays within the largest RTP payload of any transport, which
// also keeps every NAL unit in it within its 16-bit length field.
constexpr size_t kMaxAggregatedSize = 0xFFFF;

}  // namespace

common::Status Encoder::Init() {
  if (PacketizationMode != 1) {
    return common::Fail(common::Errorf("unsupported packetization mode: %d", PacketizationMode));
  }
  return InitDefaults();
}

common::Result<std::vector<rtp::Packet>> Encoder::Encode(const AccessUnit& au) {
  std::vector<rtp::Packet> out;
  std::vector<const common::SharedBytes*> batch;
  size_t aggregated = 1;  // the STAP-A header byte
  const size_t max = std::min(MaxPayload(), kMaxAggregatedSize);

  for (const auto& nalu : au) {
    if (nalu.empty()) continue;
    if (aggregated + 2 + nalu.size() <= max) {
      batch.push_back(&nalu);
      aggregated += 2 + nalu.size();
      continue;
    }
    if (!batch.empty()) WriteBatch(batch, aggregated, false, out);
    batch.assign(1, &nalu);
    aggregated = 1 + 2 + nalu.size();
  }
  if (!batch.empty()) WriteBatch(batch, aggregated, true, out);
  return out;
}

void Encoder::WriteBatch(const std::vector<const common::SharedBytes*>& batch, size_t aggregated_size, bool marker,
                         std::vector<rtp::Packet>& out) {
  if (batch.size() > 1) {
    WriteAggregated(batch, aggregated_size, marker, out);
    return;
  }
  const common::SharedBytes& nalu = *batch.front();
  // A NAL unit of one byte has nothing to fragment: it goes out whole even
  // when PayloadMaxSize is smaller.
  if (nalu.size() >= MaxPayload() && nalu.size() >= 2) {
    WriteFragmented(nalu, marker, out);
  } else {
    out.push_back(NewPacket(PayloadType, marker, nalu));
  }
}

void Encoder::WriteFragmented(const common::SharedBytes& nalu, bool marker, std::vector<rtp::Packet>& out) {
  // FU indicator: F 0, the NAL unit's NRI, type 28; FU header: S, E, R 0 and
  // the NAL unit's type (RFC 6184 section 5.8).
  const uint8_t indicator = static_cast<uint8_t>((nalu[0] & 0x60) | static_cast<uint8_t>(pelkora::h264::NALUType::FUA));
  const uint8_t type = nalu[0] & 0x1F;
  const common::ByteView data = nalu.View().subspan(1);
  // Below 3 bytes PayloadMaxSize leaves no room for data: one byte per packet.
  const size_t piece = std::max<size_t>(MaxPayload(), 3) - 2;
  const size_t count = (data.size() + piece - 1) / piece;

  for (size_t i = 0; i < count; ++i) {
    const size_t offset = i * piece;
    const size_t len = std::min(piece, data.size() - offset);
    const bool first = i == 0;
    const bool last = i == count - 1;
    common::Bytes payload(2 + len);
    payload[0] = indicator;
    payload[1] = static_cast<uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | type);
    std::memcpy(payload.data() + 2, data.data() + offset, len);
    out.push_back(NewPacket(PayloadType, marker && last, common::SharedBytes(std::move(payload))));
  }
}

void Encoder::WriteAggregated(const std::vector<const common::SharedBytes*>& batch, size_t aggregated_size,
                              bool marker, std::vector<rtp::Packet>& out) {
  common::Bytes payload(aggregated_size);
  payload[0] = static_cast<uint8_t>(pelkora::h264::NALUType::STAPA);
  size_t pos = 1;
  for (const auto* nalu : batch) {
    payload[pos] = static_cast<uint8_t>(nalu->size() >> 8);
    payload[pos + 1] = static_cast<uint8_t>(nalu->size());
    std::memcpy(payload.data() + pos + 2, nalu->data(), nalu->size());
    pos += 2 + nalu->size();
  }
  out.push_back(NewPacket(PayloadType, marker, common::SharedBytes(std::move(payload))));
}

}  // namespace rivelka::format::rtph264
