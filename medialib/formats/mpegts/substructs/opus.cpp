/*
 * Decodes and encodes the Opus audio descriptor and the access units that put a control header in
 * front of each Opus packet. The descriptor is one byte for the implicit channel codes. Code 0x81
 * adds a channel count and a mapping family, and a nonzero family adds a bit field whose widths
 * depend on the values before them. Decoding therefore has to go in wire order, while encoding
 * takes the widths from Widths, which also drives the size calculation. For access units,
 * ControlHeaderSize must agree byte for byte with what MarshalTo writes.
 */
#include "medialib/formats/mpegts/substructs/opus.hpp"

#include <bit>
#include <cstring>
#include <vector>

#include "common/format.hpp"
#include "medialib/bits/bits.hpp"

namespace pelkora::mpegts::substructs {
namespace {

constexpr uint8_t ExplicitChannelConfigCode = 0x81;

// The channel count of each channel_config_code but 0x81; 0 for codes
// that have none.
constexpr int ChannelsOfCode(uint8_t code) {
  // Code 0 stands for two channels, the same count as code 2, so the count alone does not give the
  // code back.
  if (code == 0x00) return 2;
  if (code <= 0x08) return code;
  if (code == 0x80) return 2;
  // 0x82 to 0x88 map to 1 to 7 channels. 0x81 falls through to 0, so callers test for it first.
  if (code >= 0x82 && code <= 0x88) return code - 0x81;
  return 0;
}

// The bits needed to write n - 1; 0 for n <= 1.
int CeilLog2(int n) {
  if (n <= 1) return 0;
  // Six channels need bit_width(5) = 3 bits, enough for the values 0 to 5.
  return static_cast<int>(std::bit_width(static_cast<unsigned>(n - 1)));
}

struct BitFieldWidths {
  int stream_count, coupled, mapping;
};

// The coupled count ranges from 0 to streams, hence streams + 1 values. A mapping entry has
// streams + coupled + 1 possible values. For 6 channels, 4 streams and 2 coupled, the widths are
// 3, 3 and 3.
BitFieldWidths Widths(int channels, int streams, int coupled) {
  return {CeilLog2(channels), CeilLog2(streams + 1), CeilLog2(streams + coupled + 1)};
}

int BitFieldBytes(const OpusAudioDescriptor& d) {
  // One channel takes a single byte whatever the counts say; Marshal relies on this when it
  // returns before writing the bit field.
  if (d.ExplicitChannelCount == 1) return 1;
  const auto w = Widths(d.ExplicitChannelCount, d.StreamCount, d.CoupledStreamCount);
  // With 6 channels, 4 streams and 2 coupled this is 3 + 3 + 6 x 3 = 24 bits, or 3 bytes. A
  // negative channel count adds no mapping bits.
  const int bits = w.stream_count + w.coupled + (d.ExplicitChannelCount > 0 ? d.ExplicitChannelCount : 0) * w.mapping;
  return (bits + 7) / 8;
}

// Masks v to its field, so that an oversized or negative value cannot spill into neighbouring
// bits.
uint64_t LowBits(int64_t v, int n) { return n == 0 ? 0 : static_cast<uint64_t>(v) & ((uint64_t{1} << n) - 1); }

size_t ControlHeaderSize(const OpusControlHeader& h) {
  // The size takes PayloadSize / 255 + 1 bytes: one for 254, two for 255, three for 510. The
  // extension counts its length byte as well as its contents.
  return 2 + static_cast<size_t>(h.PayloadSize / 255 + 1) + (h.StartTrimFlag ? 2 : 0) + (h.EndTrimFlag ? 2 : 0) +
         (h.ControlExtensionFlag ? 1 + size_t{h.ControlExtensionLength} : 0);
}

// Returns the header's length in bytes. pos counts bits, but everything after the first 16 is read
// in whole bytes, so the final division is exact.
common::Result<size_t> UnmarshalControlHeader(OpusControlHeader& h, common::ByteView buf) {
  int64_t pos = 0;
  if (auto ok = bits::HasSpace(buf, pos, 16); !ok) return common::Fail(ok.error());
  // The prefix is the first byte 0x7F and the top three bits of the second, which are all set.
  if (bits::ReadBitsUnsafe(buf, pos, 11) != 0x3FF) return common::Fail("invalid prefix");
  h.StartTrimFlag = bits::ReadFlagUnsafe(buf, pos);
  h.EndTrimFlag = bits::ReadFlagUnsafe(buf, pos);
  h.ControlExtensionFlag = bits::ReadFlagUnsafe(buf, pos);
  // Skips the two low bits of the second byte, whose values are not checked.
  pos += 2;
  h.PayloadSize = 0;
  while (true) {
    auto b = bits::ReadBits(buf, pos, 8);
    if (!b) return common::Fail(b.error());
    h.PayloadSize += static_cast<int>(*b);
    // The size is a sum of bytes that ends at the first one below 255, so 255 itself is written FF
    // 00 and a lone FF is incomplete.
    if (*b != 255) break;
  }
  if (h.PayloadSize == 0) return common::Fail("invalid payload size");
  if (h.StartTrimFlag) {
    auto v = bits::ReadBits(buf, pos, 16);
    if (!v) return common::Fail(v.error());
    // The top three of the 16 bits are not part of the trim.
    h.StartTrim = static_cast<uint16_t>(*v & 0x1FFF);
  }
  if (h.EndTrimFlag) {
    auto v = bits::ReadBits(buf, pos, 16);
    if (!v) return common::Fail(v.error());
    h.EndTrim = static_cast<uint16_t>(*v & 0x1FFF);
  }
  if (h.ControlExtensionFlag) {
    auto v = bits::ReadBits(buf, pos, 8);
    if (!v) return common::Fail(v.error());
    h.ControlExtensionLength = static_cast<uint8_t>(*v);
    if (auto ok = bits::HasSpace(buf, pos, 8 * h.ControlExtensionLength); !ok) return common::Fail(ok.error());
    // The extension's contents are skipped, and only their length is kept in the header.
    pos += 8 * h.ControlExtensionLength;
  }
  return static_cast<size_t>(pos / 8);
}

}  // namespace

common::Status OpusAudioDescriptor::Unmarshal(common::ByteView buf) {
  if (buf.empty()) return common::Fail("buffer is too short");
  ChannelConfigCode = buf[0];
  if (ChannelConfigCode != ExplicitChannelConfigCode) {
    if (ChannelsOfCode(ChannelConfigCode) == 0) {
      return common::Fail(common::Errorf("unsupported channel_config_code: 0x%02X", ChannelConfigCode));
    }
    return common::Ok();
  }
  if (buf.size() < 3) return common::Fail("buffer is too short");
  ExplicitChannelCount = buf[1];
  if (ExplicitChannelCount == 0) return common::Fail("channel_count must not be zero");
  MappingFamily = buf[2];
  if (MappingFamily == 0) {
    if (ExplicitChannelCount > 2) {
      return common::Fail(
          common::Errorf("unsupported channel_count for mapping_family 0: %d", ExplicitChannelCount));
    }
    // Family 0 carries no bit field, so the stream counts and the mapping are left as they were.
    return common::Ok();
  }
  const common::ByteView field = buf.subspan(3);
  int64_t pos = 0;
  auto read = [&](int n) -> common::Result<int> {
    auto v = bits::ReadBits(field, pos, n);
    if (!v) return common::Fail(v.error());
    return static_cast<int>(*v);
  };
  // The three reads must stay in this order, as each width comes from the values before it. Six
  // channels give a 3-bit read; the stored value is one less than the stream count, so 011 means 4
  // streams.
  auto streams = read(CeilLog2(ExplicitChannelCount));
  if (!streams) return common::Fail(streams.error());
  StreamCount = *streams + 1;
  auto coupled = read(CeilLog2(StreamCount + 1));
  if (!coupled) return common::Fail(coupled.error());
  CoupledStreamCount = *coupled;
  const int width = CeilLog2(StreamCount + CoupledStreamCount + 1);
  // Checks room for the whole mapping at once, which is what allows the unchecked reads in the
  // loop below.
  if (auto ok = bits::HasSpace(field, pos, ExplicitChannelCount * width); !ok) return common::Fail(ok.error());
  ChannelMapping.resize(static_cast<size_t>(ExplicitChannelCount));
  for (auto& m : ChannelMapping) m = static_cast<uint8_t>(bits::ReadBitsUnsafe(field, pos, width));
  return common::Ok();
}

size_t OpusAudioDescriptor::MarshalSize() const {
  if (ChannelConfigCode != ExplicitChannelConfigCode) return 1;
  if (MappingFamily == 0) return 3;
  return 3 + static_cast<size_t>(BitFieldBytes(*this));
}

common::Bytes OpusAudioDescriptor::Marshal() const {
  common::Bytes out(MarshalSize());
  out[0] = ChannelConfigCode;
  if (ChannelConfigCode != ExplicitChannelConfigCode) return out;
  out[1] = static_cast<uint8_t>(ExplicitChannelCount);
  out[2] = static_cast<uint8_t>(MappingFamily);
  if (MappingFamily == 0 || ExplicitChannelCount == 1) return out;  // a single channel: the byte 0x00
  // MarshalSize computed its length from the same widths, so the unchecked writes below stay
  // inside this span.
  const std::span<uint8_t> field(out.data() + 3, out.size() - 3);
  const auto w = Widths(ExplicitChannelCount, StreamCount, CoupledStreamCount);
  int64_t pos = 0;
  bits::WriteBitsUnsafe(field, pos, LowBits(StreamCount - 1, w.stream_count), w.stream_count);
  bits::WriteBitsUnsafe(field, pos, LowBits(CoupledStreamCount, w.coupled), w.coupled);
  for (int i = 0; i < ExplicitChannelCount; ++i) {
    const int v = static_cast<size_t>(i) < ChannelMapping.size() ? ChannelMapping[static_cast<size_t>(i)] : 0;
    bits::WriteBitsUnsafe(field, pos, LowBits(v, w.mapping), w.mapping);
  }
  return out;
}

int OpusAudioDescriptor::ChannelCount() const {
  if (ChannelConfigCode == ExplicitChannelConfigCode) return ExplicitChannelCount;
  return ChannelsOfCode(ChannelConfigCode);
}

common::Result<size_t> OpusAccessUnit::Unmarshal(common::ByteView buf) {
  auto n = UnmarshalControlHeader(ControlHeader, buf);
  if (!n) return common::Fail(common::Errorf("invalid control header: %w", n.error()));
  const auto size = static_cast<size_t>(ControlHeader.PayloadSize);
  // The header was read from within buf, so *n does not exceed its size and the subtraction cannot
  // wrap.
  if (buf.size() - *n < size) return common::Fail("buffer is too small");
  Packet = buf.subspan(*n, size);
  return *n + size;
}

size_t OpusAccessUnit::MarshalSize() const { return ControlHeaderSize(ControlHeader) + Packet.size(); }

common::Result<size_t> OpusAccessUnit::MarshalTo(std::span<uint8_t> buf) const {
  const OpusControlHeader& h = ControlHeader;
  // The header announces PayloadSize while Packet supplies the bytes; if they differed, a reader
  // would find the next unit at the wrong place.
  if (h.PayloadSize < 0 || Packet.size() != static_cast<size_t>(h.PayloadSize)) return common::Fail("invalid packet");
  const size_t total = MarshalSize();
  if (buf.size() < total) return common::Fail("buffer is too small");
  size_t pos = 0;
  buf[pos++] = 0x7F;
  buf[pos++] = static_cast<uint8_t>(0xE0 | (h.StartTrimFlag ? 0x10 : 0) | (h.EndTrimFlag ? 0x08 : 0) |
                                    (h.ControlExtensionFlag ? 0x04 : 0));
  // For 510 this writes FF FF and the next line adds 00. The closing byte is needed even when the
  // remainder is 0, because it ends the run.
  for (int i = 0; i < h.PayloadSize / 255; ++i) buf[pos++] = 0xFF;
  buf[pos++] = static_cast<uint8_t>(h.PayloadSize % 255);
  if (h.StartTrimFlag) {
    buf[pos++] = static_cast<uint8_t>((h.StartTrim >> 8) & 0x1F);
    buf[pos++] = static_cast<uint8_t>(h.StartTrim);
  }
  if (h.EndTrimFlag) {
    buf[pos++] = static_cast<uint8_t>((h.EndTrim >> 8) & 0x1F);
    buf[pos++] = static_cast<uint8_t>(h.EndTrim);
  }
  if (h.ControlExtensionFlag) {
    buf[pos++] = h.ControlExtensionLength;
    // The record holds no extension contents, so zeros are written over whatever buf held; a
    // decoded extension does not keep its bytes when written again.
    std::memset(&buf[pos], 0, h.ControlExtensionLength);
    pos += h.ControlExtensionLength;
  }
  if (!Packet.empty()) std::memcpy(&buf[pos], Packet.data(), Packet.size());
  return pos + Packet.size();
}

}  // namespace pelkora::mpegts::substructs
