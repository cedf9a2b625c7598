/*
 * Converts a STREAMINFO body to and from StreamInfo with one running bit position. Unmarshal
 * checks only the length, while MarshalTo also checks the values, since a record filled by hand
 * can hold numbers wider than their bit fields. Both must handle the fields in the same order and
 * widths, because the position they reach also locates the MD5.
 */
#include "medialib/codecs/flac/stream_info.hpp"

#include <cassert>
#include <cstring>
#include <tuple>

#include "common/format.hpp"
#include "medialib/bits/bits.hpp"

namespace pelkora::flac {
namespace {

// Accepts values below 2^n; n must stay under 64 for the shift to be defined. With n = 20, 1048575
// passes and 1048576 fails.
common::Status Fit(const char* field, uint64_t value, int n) {
  if (value >> n != 0) return common::Fail(common::Errorf("%s (%d) doesn't fit in %d bits", field, value, n));
  return common::Ok();
}

}  // namespace

common::Status StreamInfo::Unmarshal(common::ByteView buf) {
  if (buf.size() < StreamInfoSize) return common::Fail("not enough bytes");
  int64_t pos = 0;
  MinBlockSize = static_cast<uint16_t>(bits::ReadBitsUnsafe(buf, pos, 16));
  MaxBlockSize = static_cast<uint16_t>(bits::ReadBitsUnsafe(buf, pos, 16));
  MinFrameSize = static_cast<uint32_t>(bits::ReadBitsUnsafe(buf, pos, 24));
  MaxFrameSize = static_cast<uint32_t>(bits::ReadBitsUnsafe(buf, pos, 24));
  SampleRate = static_cast<uint32_t>(bits::ReadBitsUnsafe(buf, pos, 20));
  // Stored minus one: raw 1 means two channels, and the three bits span 1 to 8, the range
  // MarshalTo accepts.
  ChannelCount = static_cast<uint8_t>(bits::ReadBitsUnsafe(buf, pos, 3) + 1);
  BitDepth = static_cast<uint8_t>(bits::ReadBitsUnsafe(buf, pos, 5) + 1);
  TotalSamples = bits::ReadBitsUnsafe(buf, pos, 36);
  // The fields above total 144 bits, so the digest starts at byte 18 and ends at byte 34.
  std::memcpy(MD5.data(), buf.data() + pos / 8, MD5.size());
  return common::Ok();
}

common::Result<size_t> StreamInfo::MarshalTo(std::span<uint8_t> buf) const {
  // A precondition on the caller, not a reported error; with NDEBUG defined nothing checks it.
  assert(buf.size() >= StreamInfoSize);
  if (ChannelCount < 1 || ChannelCount > 8) {
    return common::Fail(common::Errorf("invalid channel count (%d)", ChannelCount));
  }
  if (BitDepth < 1 || BitDepth > 32) return common::Fail(common::Errorf("invalid bit depth (%d)", BitDepth));
  // Block sizes need no check, as uint16_t matches their 16 bits. All checks come before the first
  // write, so a rejected record leaves buf untouched.
  for (const auto& [field, value, n] : {std::tuple{"minimum frame size", uint64_t{MinFrameSize}, 24},
                                        std::tuple{"maximum frame size", uint64_t{MaxFrameSize}, 24},
                                        std::tuple{"sample rate", uint64_t{SampleRate}, 20},
                                        std::tuple{"total samples", TotalSamples, 36}}) {
    if (auto ok = Fit(field, value, n); !ok) return common::Fail(ok.error());
  }

  std::memset(buf.data(), 0, StreamInfoSize);
  int64_t pos = 0;
  bits::WriteBitsUnsafe(buf, pos, MinBlockSize, 16);
  bits::WriteBitsUnsafe(buf, pos, MaxBlockSize, 16);
  bits::WriteBitsUnsafe(buf, pos, MinFrameSize, 24);
  bits::WriteBitsUnsafe(buf, pos, MaxFrameSize, 24);
  bits::WriteBitsUnsafe(buf, pos, SampleRate, 20);
  bits::WriteBitsUnsafe(buf, pos, ChannelCount - 1u, 3);
  bits::WriteBitsUnsafe(buf, pos, BitDepth - 1u, 5);
  bits::WriteBitsUnsafe(buf, pos, TotalSamples, 36);
  std::memcpy(buf.data() + pos / 8, MD5.data(), MD5.size());
  return StreamInfoSize;
}

common::Result<common::Bytes> StreamInfo::Marshal() const {
  common::Bytes out(StreamInfoSize);
  auto n = MarshalTo(out);
  if (!n) return common::Fail(n.error());
  return out;
}

}  // namespace pelkora::flac
