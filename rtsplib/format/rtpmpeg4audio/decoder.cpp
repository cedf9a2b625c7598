#include "rtsplib/format/rtpmpeg4audio/decoder.hpp"

#include <algorithm>
#include <limits>

#include "common/format.hpp"
#include "medialib/bits/bits.hpp"
#include "medialib/codecs/mpeg4audio/adts.hpp"
#include "rtsplib/format/rtppayload/rtppayload.hpp"

namespace rivelka::format::rtpmpeg4audio {
namespace {

// Reads a field of n bits, n up to MaxFieldLength. A value beyond 64 bits
// comes back as the largest uint64_t: no AU is that large, and no index
// that large is 0.
common::Result<uint64_t> ReadField(common::ByteView buf, int64_t& pos, int n) {
  if (auto st = pelkora::bits::HasSpace(buf, pos, n); !st) return common::Fail(std::move(st.error()));
  bool overflow = false;
  if (n > 64) {
    overflow = pelkora::bits::ReadBitsUnsafe(buf, pos, n - 64) != 0;
    n = 64;
  }
  const uint64_t v = pelkora::bits::ReadBitsUnsafe(buf, pos, n);
  return overflow ? std::numeric_limits<uint64_t>::max() : v;
}

}  // namespace

common::Status Decoder::Init() {
  if (SizeLength <= 0 || SizeLength > MaxFieldLength) return common::Fail("invalid AU-size length");
  if (IndexLength < 0 || IndexLength > MaxFieldLength) return common::Fail("invalid AU-index length");
  if (IndexDeltaLength < 0 || IndexDeltaLength > MaxFieldLength) return common::Fail("invalid AU-index-delta length");
  return common::Ok();
}

void Decoder::ResetFragments() {
  fragments_.clear();
  fragment_au_size_ = 0;
  fragment_next_seq_num_ = 0;
  fragment_timestamp_ = 0;
}

common::Result<std::vector<uint64_t>> Decoder::ReadAUHeaders(common::ByteView buf, int64_t header_bits) const {
  const int64_t first = SizeLength + IndexLength;
  const int64_t further = SizeLength + IndexDeltaLength;
  // Init keeps SizeLength above 0; a decoder used without Init is refused
  // here rather than dividing by zero.
  if (SizeLength <= 0 || header_bits < first || (header_bits - first) % further != 0) {
    return common::Fail("invalid AU-headers-length");
  }
  const int64_t count = 1 + (header_bits - first) / further;
  std::vector<uint64_t> sizes;
  sizes.reserve(static_cast<size_t>(std::min<int64_t>(count, 16)));
  int64_t pos = 0;
  for (int64_t i = 0; i < count; ++i) {
    auto size = ReadField(buf, pos, SizeLength);
    if (!size) return common::Fail(std::move(size.error()));
    if (*size == 0) return common::Fail("invalid data length");
    if (i == 0 && IndexLength > 0) {
      auto index = ReadField(buf, pos, IndexLength);
      if (!index) return common::Fail(std::move(index.error()));
      if (*index != 0) return common::Fail("AU-index different than zero is not supported");
    } else if (i > 0 && IndexDeltaLength > 0) {
      auto delta = ReadField(buf, pos, IndexDeltaLength);
      if (!delta) return common::Fail(std::move(delta.error()));
      if (*delta != 0) return common::Fail("AU-index-delta different than zero is not supported");
    }
    sizes.push_back(*size);
  }
  return sizes;
}

common::Result<AccessUnits> Decoder::Decode(const rtp::Packet& pkt) {
  const common::SharedBytes& payload = pkt.Payload;
  if (payload.size() < AUHeadersLengthSize) {
    ResetFragments();
    return common::Fail("payload is too short");
  }
  const int64_t header_bits = (payload[0] << 8) | payload[1];
  if (header_bits == 0) {
    ResetFragments();
    return common::Fail("invalid AU-headers-length");
  }
  auto sizes = ReadAUHeaders(payload.View().subspan(AUHeadersLengthSize), header_bits);
  if (!sizes) {
    ResetFragments();
    return common::Fail(std::move(sizes.error()));
  }
  const size_t header_bytes = static_cast<size_t>((header_bits + 7) / 8);
  if (payload.size() - AUHeadersLengthSize < header_bytes) {
    ResetFragments();
    return common::Fail("payload is too short");
  }
  const common::SharedBytes data = payload.Slice(AUHeadersLengthSize + header_bytes);

  if (fragment_au_size_ != 0) {
    // A fragmented AU is under way: this packet must continue it.
    const char* err = nullptr;
    if (sizes->size() != 1) {
      err = "a fragmented packet can only contain one AU";
    } else if ((*sizes)[0] != fragment_au_size_) {
      err = "AU size differs from previous fragment";
    } else if (pkt.SequenceNumber != fragment_next_seq_num_) {
      ResetFragments();
      return common::Fail(rtppayload::ErrPacketMissing);
    } else if (pkt.Timestamp != fragment_timestamp_) {
      err = "RTP timestamp differs from previous fragment";
    } else if (fragments_.size() + data.size() > fragment_au_size_) {
      err = "access unit size exceeds declared size";
    }
    if (err != nullptr) {
      ResetFragments();
      return common::Fail(err);
    }
    fragments_.insert(fragments_.end(), data.begin(), data.end());
    ++fragment_next_seq_num_;
    const bool whole = fragments_.size() == fragment_au_size_;
    if (!pkt.Marker) {
      if (whole) {
        ResetFragments();
        return common::Fail("invalid fragmented access unit");
      }
      return common::Fail(ErrMorePacketsNeeded);
    }
    if (!whole) {
      ResetFragments();
      return common::Fail("access unit size does not match declared size");
    }
    common::Bytes au;
    au.swap(fragments_);
    ResetFragments();
    return RemoveADTS({common::SharedBytes(std::move(au))});
  }

  ResetFragments();
  if (pkt.Marker) {
    // Complete AUs.
    AccessUnits aus;
    aus.reserve(sizes->size());
    size_t pos = 0;
    for (uint64_t size : *sizes) {
      if (size > data.size() - pos) return common::Fail("payload is too short");
      aus.push_back(data.Slice(pos, static_cast<size_t>(size)));
      pos += static_cast<size_t>(size);
    }
    if (pos != data.size()) return common::Fail("payload has invalid size");
    return RemoveADTS(std::move(aus));
  }

  // The first fragment of an AU.
  if (sizes->size() != 1) return common::Fail("a fragmented packet can only contain one AU");
  const uint64_t size = (*sizes)[0];
  if (size > MaxFragmentedAUSize) {
    return common::Fail(common::Errorf("access unit size (%d) is too big, maximum is %d", size, MaxFragmentedAUSize));
  }
  if (data.empty() || data.size() >= size) return common::Fail("invalid fragmented access unit");
  fragments_.reserve(static_cast<size_t>(size));
  fragments_.assign(data.begin(), data.end());
  fragment_au_size_ = size;
  fragment_next_seq_num_ = static_cast<uint16_t>(pkt.SequenceNumber + 1);
  fragment_timestamp_ = pkt.Timestamp;
  return common::Fail(ErrMorePacketsNeeded);
}

common::Result<AccessUnits> Decoder::RemoveADTS(AccessUnits aus) {
  if (!first_au_parsed_) {
    first_au_parsed_ = true;
    if (aus.size() == 1 && aus[0].size() >= 2 && aus[0][0] == 0xFF && aus[0][1] >= 0xF0) {
      pelkora::mpeg4audio::ADTSPackets pkts;
      if (pkts.Unmarshal(aus[0]) && pkts.size() == 1) {
        adts_mode_ = true;
        aus[0] = aus[0].Sub(pkts[0].AU);
      }
    }
    return aus;
  }
  if (!adts_mode_) return aus;

  if (aus.size() > 1) return common::Fail("multiple AUs in ADTS mode are not supported");
  pelkora::mpeg4audio::ADTSPackets pkts;
  if (auto st = pkts.Unmarshal(aus[0]); !st)
    return common::Fail(common::Errorf("unable to decode ADTS: %w", st.error()));
  if (pkts.size() != 1) return common::Fail("multiple ADTS packets are not supported");
  aus[0] = aus[0].Sub(pkts[0].AU);
  return aus;
}

}  // namespace rivelka::format::rtpmpeg4audio
