#include "rtsplib/format/rtph264/encoder.hpp"

#include <algorithm>

#include "common/format.hpp"
#include "medialib/codecs/h264/nalu_type.hpp"

namespace rivelka::format::rtph264 {

common::Status Encoder::Init() {
  if (PacketizationMode != 1) {
    return common::Fail(common::Errorf("unsupported packetization mode: %d", PacketizationMode));
  }
  return InitDefaults();
}

common::Result<std::vector<rtp::Packet>> Encoder::Encode(const AccessUnit& au) {
  AccessUnit nalus;  // the non-empty ones, sharing the caller's buffers
  nalus.reserve(au.size());
  for (const auto& nalu : au) {
    if (!nalu.empty()) nalus.push_back(nalu);
  }
  // A STAP-A: its header byte, then each NAL unit after its 16-bit size.
  const auto batches =
      rtppayload::Batches(nalus, 1, 2, std::min(MaxPayload(), rtppayload::MaxAggregationSize));
  std::vector<rtp::Packet> out;
  for (size_t i = 0; i < batches.size(); ++i) WriteBatch(batches[i], i + 1 == batches.size(), out);
  return out;
}

void Encoder::WriteBatch(std::span<const common::SharedBytes> batch, bool marker, std::vector<rtp::Packet>& out) {
  if (batch.size() > 1) {
    const uint8_t stap_a = static_cast<uint8_t>(pelkora::h264::NALUType::STAPA);
    out.push_back(
        NewPacket(PayloadType, marker, common::SharedBytes(rtppayload::AggregatePayload({stap_a}, batch, 2))));
    return;
  }
  const common::SharedBytes& nalu = batch.front();
  // A NAL unit of one byte has nothing to fragment: it goes out whole even
  // when PayloadMaxSize is smaller.
  if (nalu.size() >= MaxPayload() && nalu.size() >= 2) {
    WriteFragmented(nalu, marker, out);
  } else {
    out.push_back(NewPacket(PayloadType, marker, nalu));
  }
}

void Encoder::WriteFragmented(const common::SharedBytes& nalu, bool marker, std::vector<rtp::Packet>& out) {
  // FU indicator: F 0, the NAL unit's NRI, type 28; the FU header carries
  // the NAL unit's type (RFC 6184 section 5.8).
  const uint8_t indicator = static_cast<uint8_t>((nalu[0] & 0x60) | static_cast<uint8_t>(pelkora::h264::NALUType::FUA));
  auto payloads = rtppayload::FragmentationUnits({indicator}, nalu[0] & 0x1F, nalu.View().subspan(1), MaxPayload());
  for (size_t i = 0; i < payloads.size(); ++i) {
    const bool last = i + 1 == payloads.size();
    out.push_back(NewPacket(PayloadType, marker && last, common::SharedBytes(std::move(payloads[i]))));
  }
}

}  // namespace rivelka::format::rtph264
