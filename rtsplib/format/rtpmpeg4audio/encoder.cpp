#include "rtsplib/format/rtpmpeg4audio/encoder.hpp"

#include <algorithm>
#include <cstring>

#include "common/format.hpp"
#include "medialib/bits/bits.hpp"

namespace rivelka::format::rtpmpeg4audio {
namespace {

// The AU-headers-length field counts at most this many bits.
constexpr int64_t kMaxHeaderBits = 0xFFFF;

// Writes v into n bits, n up to MaxFieldLength: the bits above the 64th are
// zero, and the buffer is zero-initialised.
void WriteField(std::span<uint8_t> buf, int64_t& pos, uint64_t v, int n) {
  if (n > 64) {
    pos += n - 64;
    n = 64;
  }
  pelkora::bits::WriteBitsUnsafe(buf, pos, v, n);
}

size_t HeaderBytes(int64_t bits) { return static_cast<size_t>((bits + 7) / 8); }

}  // namespace

common::Status Encoder::Init() {
  if (SizeLength <= 0 || SizeLength > MaxFieldLength) return common::Fail("invalid AU-size length");
  if (IndexLength < 0 || IndexLength > MaxFieldLength) return common::Fail("invalid AU-index length");
  if (IndexDeltaLength < 0 || IndexDeltaLength > MaxFieldLength) return common::Fail("invalid AU-index-delta length");
  return InitDefaults();
}

int64_t Encoder::HeaderBits(size_t count) const {
  if (count == 0) return 0;
  return SizeLength + IndexLength + static_cast<int64_t>(count - 1) * (SizeLength + IndexDeltaLength);
}

common::Result<std::vector<rtp::Packet>> Encoder::Encode(const AccessUnits& aus) {
  std::vector<const common::SharedBytes*> sent;
  sent.reserve(aus.size());
  for (const auto& au : aus) {
    if (au.empty()) continue;
    // A size that its field cannot hold would announce a wrong AU to every
    // receiver.
    if (SizeLength < 64 && (au.size() >> SizeLength) != 0) {
      return common::Fail(common::Errorf("access unit size (%d) does not fit in %d bits", au.size(), SizeLength));
    }
    sent.push_back(&au);
  }

  std::vector<rtp::Packet> out;
  uint32_t timestamp = 0;
  size_t begin = 0;        // of the batch in sent
  size_t batch_bytes = 0;  // of its AUs
  for (size_t i = 0; i < sent.size(); ++i) {
    const int64_t bits = HeaderBits(i - begin + 1);
    const size_t size = AUHeadersLengthSize + HeaderBytes(bits) + batch_bytes + sent[i]->size();
    if (size > MaxPayload() || bits > kMaxHeaderBits) {
      if (i > begin) {
        WriteBatch(std::span(sent).subspan(begin, i - begin), timestamp, out);
        timestamp += static_cast<uint32_t>(i - begin) * SamplesPerAU;
      }
      begin = i;
      batch_bytes = sent[i]->size();
    } else {
      batch_bytes += sent[i]->size();
    }
  }
  WriteBatch(std::span(sent).subspan(begin), timestamp, out);
  return out;
}

void Encoder::WriteBatch(std::span<const common::SharedBytes* const> batch, uint32_t timestamp,
                         std::vector<rtp::Packet>& out) {
  if (batch.size() == 1 && AUHeadersLengthSize + HeaderBytes(HeaderBits(1)) + batch.front()->size() >= MaxPayload()) {
    WriteFragmented(*batch.front(), timestamp, out);
  } else {
    WriteAggregated(batch, timestamp, out);
  }
}

void Encoder::WriteFragmented(const common::SharedBytes& au, uint32_t timestamp, std::vector<rtp::Packet>& out) {
  const int64_t bits = HeaderBits(1);
  const size_t header = AUHeadersLengthSize + HeaderBytes(bits);
  // A PayloadMaxSize within the headers still carries a byte per packet.
  const size_t piece = std::max(MaxPayload(), header + 1) - header;
  for (size_t offset = 0; offset < au.size(); offset += piece) {
    const size_t len = std::min(piece, au.size() - offset);
    common::Bytes payload(header + len);
    payload[0] = static_cast<uint8_t>(bits >> 8);
    payload[1] = static_cast<uint8_t>(bits);
    int64_t pos = AUHeadersLengthSize * 8;
    WriteField(payload, pos, au.size(), SizeLength);
    WriteField(payload, pos, 0, IndexLength);
    std::memcpy(payload.data() + header, au.data() + offset, len);
    out.push_back(
        NewPacket(PayloadType, offset + len == au.size(), common::SharedBytes(std::move(payload)), timestamp));
  }
}

void Encoder::WriteAggregated(std::span<const common::SharedBytes* const> batch, uint32_t timestamp,
                              std::vector<rtp::Packet>& out) {
  const int64_t bits = HeaderBits(batch.size());
  const size_t header = AUHeadersLengthSize + HeaderBytes(bits);
  size_t size = header;
  for (const auto* au : batch) size += au->size();
  common::Bytes payload(size);
  payload[0] = static_cast<uint8_t>(bits >> 8);
  payload[1] = static_cast<uint8_t>(bits);
  int64_t pos = AUHeadersLengthSize * 8;
  size_t at = header;
  for (size_t i = 0; i < batch.size(); ++i) {
    WriteField(payload, pos, batch[i]->size(), SizeLength);
    WriteField(payload, pos, 0, i == 0 ? IndexLength : IndexDeltaLength);
    std::memcpy(payload.data() + at, batch[i]->data(), batch[i]->size());
    at += batch[i]->size();
  }
  out.push_back(NewPacket(PayloadType, true, common::SharedBytes(std::move(payload)), timestamp));
}

}  // namespace rivelka::format::rtpmpeg4audio
