#include "rtsplib/format/rtph265/encoder.hpp"

#include <algorithm>

#include "common/format.hpp"
#include "medialib/codecs/h265/nalu_type.hpp"

namespace rivelka::format::rtph265 {
namespace {

constexpr uint8_t kTypeAP = static_cast<uint8_t>(pelkora::h265::NALUType::AggregationUnit);
constexpr uint8_t kTypeFU = static_cast<uint8_t>(pelkora::h265::NALUType::FragmentationUnit);

}  // namespace

common::Status Encoder::Init() {
  if (MaxDONDiff != 0) return common::Fail("MaxDONDiff != 0 is not supported (yet)");
  return InitDefaults();
}

common::Result<std::vector<rtp::Packet>> Encoder::Encode(const AccessUnit& au) {
  // An aggregation packet: its 2-byte payload header, then each NAL unit
  // after its 16-bit size.
  const auto batches = rtppayload::Batches(au, 2, 2, std::min(MaxPayload(), rtppayload::MaxAggregationSize));
  std::vector<rtp::Packet> out;
  for (size_t i = 0; i < batches.size(); ++i) {
    if (auto st = WriteBatch(batches[i], i + 1 == batches.size(), out); !st) {
      return common::Fail(std::move(st.error()));
    }
  }
  return out;
}

common::Status Encoder::WriteBatch(std::span<const common::SharedBytes> batch, bool marker,
                                   std::vector<rtp::Packet>& out) {
  if (batch.size() > 1) return WriteAggregationUnit(batch, marker, out);
  const common::SharedBytes& nalu = batch.front();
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
  // Payload header: the NAL unit's F and LayerId with type 49; the FU
  // header carries the NAL unit's type (RFC 7798 section 4.4.3).
  const uint8_t header0 = static_cast<uint8_t>((nalu[0] & 0x81) | (kTypeFU << 1));
  const uint8_t type = (nalu[0] >> 1) & 0x3F;
  auto payloads = rtppayload::FragmentationUnits({header0, nalu[1]}, type, nalu.View().subspan(2), MaxPayload());
  for (size_t i = 0; i < payloads.size(); ++i) {
    const bool last = i + 1 == payloads.size();
    out.push_back(NewPacket(PayloadType, marker && last, common::SharedBytes(std::move(payloads[i]))));
  }
}

common::Status Encoder::WriteAggregationUnit(std::span<const common::SharedBytes> batch, bool marker,
                                             std::vector<rtp::Packet>& out) {
  // The payload header carries the lowest LayerId and the lowest TID of the
  // aggregated units (RFC 7798 section 4.4.2).
  uint8_t layer_id = 0x3F;
  uint8_t tid = 0x07;
  for (const auto& nalu : batch) {
    if (nalu.size() < 2) return common::Fail("invalid NALU");
    layer_id = std::min<uint8_t>(layer_id, static_cast<uint8_t>(((nalu[0] & 0x01) << 5) | (nalu[1] >> 3)));
    tid = std::min<uint8_t>(tid, nalu[1] & 0x07);
  }
  const uint8_t header0 = static_cast<uint8_t>((kTypeAP << 1) | (layer_id >> 5));
  const uint8_t header1 = static_cast<uint8_t>(((layer_id & 0x1F) << 3) | tid);
  out.push_back(
      NewPacket(PayloadType, marker, common::SharedBytes(rtppayload::AggregatePayload({header0, header1}, batch, 2))));
  return common::Ok();
}

}  // namespace rivelka::format::rtph265
