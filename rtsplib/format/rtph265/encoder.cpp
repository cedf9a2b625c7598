#include "rtsplib/format/rtph265/encoder.hpp"

#include <algorithm>
#include <cstring>

#include "common/format.hpp"
#include "medialib/codecs/h265/nalu_type.hpp"

namespace rivelka::format::rtph265 {
namespace {

// An aggregation packet stays within the largest RTP payload of any
// transport, which also keeps every NAL unit in it within its 16-bit length.
constexpr size_t kMaxAggregatedSize = 0xFFFF;

constexpr uint8_t kTypeAP = static_cast<uint8_t>(pelkora::h265::NALUType::AggregationUnit);
constexpr uint8_t kTypeFU = static_cast<uint8_t>(pelkora::h265::NALUType::FragmentationUnit);

}  // namespace

common::Status Encoder::Init() {
  if (MaxDONDiff != 0) return common::Fail("MaxDONDiff != 0 is not supported (yet)");
  return InitDefaults();
}

common::Result<std::vector<rtp::Packet>> Encoder::Encode(const AccessUnit& au) {
  std::vector<rtp::Packet> out;
  std::vector<const common::SharedBytes*> batch;
  size_t aggregated = 2;  // the payload header
  const size_t max = std::min(MaxPayload(), kMaxAggregatedSize);

  for (const auto& nalu : au) {
    if (aggregated + 2 + nalu.size() <= max) {
      batch.push_back(&nalu);
      aggregated += 2 + nalu.size();
      continue;
    }
    if (!batch.empty()) {
      if (auto st = WriteBatch(batch, aggregated, false, out); !st) return common::Fail(std::move(st.error()));
    }
    batch.assign(1, &nalu);
    aggregated = 2 + 2 + nalu.size();
  }
  if (!batch.empty()) {
    if (auto st = WriteBatch(batch, aggregated, true, out); !st) return common::Fail(std::move(st.error()));
  }
  return out;
}

common::Status Encoder::WriteBatch(const std::vector<const common::SharedBytes*>& batch, size_t aggregated_size,
                                   bool marker, std::vector<rtp::Packet>& out) {
  if (batch.size() > 1) return WriteAggregationUnit(batch, aggregated_size, marker, out);
  const common::SharedBytes& nalu = *batch.front();
  // Fragments come at least in pairs (a fragmentation unit may not both
  // start and end a NAL unit): a NAL unit of fewer than two bytes after its
  // header goes out whole even when PayloadMaxSize is smaller.
  if (nalu.size() >= MaxPayload() && nalu.size() >= 4) {
    WriteFragmentationUnits(nalu, marker, out);
  } else {
    out.push_back(NewPacket(PayloadType, marker, nalu));
  }
  return common::Ok();
}

void Encoder::WriteFragmentationUnits(const common::SharedBytes& nalu, bool marker, std::vector<rtp::Packet>& out) {
  // Payload header: the NAL unit's F and LayerId with type 49; FU header: S,
  // E and the NAL unit's type (RFC 7798 section 4.4.3).
  const uint8_t header0 = static_cast<uint8_t>((nalu[0] & 0x81) | (kTypeFU << 1));
  const uint8_t header1 = nalu[1];
  const uint8_t type = (nalu[0] >> 1) & 0x3F;
  const common::ByteView data = nalu.View().subspan(2);
  // Below 4 bytes PayloadMaxSize leaves no room for data: one byte per packet.
  const size_t piece = std::max<size_t>(MaxPayload(), 4) - 3;
  const size_t count = (data.size() + piece - 1) / piece;

  for (size_t i = 0; i < count; ++i) {
    const size_t offset = i * piece;
    const size_t len = std::min(piece, data.size() - offset);
    const bool first = i == 0;
    const bool last = i == count - 1;
    common::Bytes payload(3 + len);
    payload[0] = header0;
    payload[1] = header1;
    payload[2] = static_cast<uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | type);
    std::memcpy(payload.data() + 3, data.data() + offset, len);
    out.push_back(NewPacket(PayloadType, marker && last, common::SharedBytes(std::move(payload))));
  }
}

common::Status Encoder::WriteAggregationUnit(const std::vector<const common::SharedBytes*>& batch,
                                             size_t aggregated_size, bool marker, std::vector<rtp::Packet>& out) {
  // The payload header carries the lowest LayerId and the lowest TID of the
  // aggregated units (RFC 7798 section 4.4.2).
  uint8_t layer_id = 0x3F;
  uint8_t tid = 0x07;
  for (const auto* nalu : batch) {
    if (nalu->size() < 2) return common::Fail("invalid NALU");
    layer_id = std::min<uint8_t>(layer_id, static_cast<uint8_t>((((*nalu)[0] & 0x01) << 5) | ((*nalu)[1] >> 3)));
    tid = std::min<uint8_t>(tid, (*nalu)[1] & 0x07);
  }

  common::Bytes payload(aggregated_size);
  payload[0] = static_cast<uint8_t>((kTypeAP << 1) | (layer_id >> 5));
  payload[1] = static_cast<uint8_t>(((layer_id & 0x1F) << 3) | tid);
  size_t pos = 2;
  for (const auto* nalu : batch) {
    payload[pos] = static_cast<uint8_t>(nalu->size() >> 8);
    payload[pos + 1] = static_cast<uint8_t>(nalu->size());
    std::memcpy(payload.data() + pos + 2, nalu->data(), nalu->size());
    pos += 2 + nalu->size();
  }
  out.push_back(NewPacket(PayloadType, marker, common::SharedBytes(std::move(payload))));
  return common::Ok();
}

}  // namespace rivelka::format::rtph265
