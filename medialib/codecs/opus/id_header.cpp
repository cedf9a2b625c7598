/*
 * Converts between the bytes of an Opus identification header and its record. Reading checks
 * length, signature and version in that order, then takes the other fields at fixed offsets and
 * keeps the bytes from 19 on as a view. Writing uses the same offsets, so an accepted input comes
 * back byte for byte.
 */
#include "medialib/codecs/opus/id_header.hpp"

#include <cassert>
#include <cstring>
#include <string_view>

#include "common/format.hpp"

namespace pelkora::opus {
namespace {

constexpr std::string_view kMagicSignature = "OpusHead";

}  // namespace

common::Status IDHeader::Unmarshal(common::ByteView buf) {
  // This check covers every fixed index below; with exactly 19 bytes the mapping table is an empty
  // view.
  if (buf.size() < 19) return common::Fail("not enough bytes");
  if (common::AsString(buf.first(8)) != kMagicSignature) return common::Fail("magic signature not corresponds");
  Version = buf[8];
  if (Version != 1) return common::Fail(common::Errorf("invalid version: %v", Version));
  ChannelCount = buf[9];
  PreSkip = static_cast<uint16_t>(buf[10] | (buf[11] << 8));
  InputSampleRate = uint32_t{buf[12]} | (uint32_t{buf[13]} << 8) | (uint32_t{buf[14]} << 16) | (uint32_t{buf[15]} << 24);
  // The bytes are joined unsigned and then read as signed: 00 FB gives 0xFB00, which is -1280.
  OutputGain = static_cast<int16_t>(static_cast<uint16_t>(buf[16] | (buf[17] << 8)));
  ChannelMappingFamily = buf[18];
  ChannelMappingTable = buf.subspan(19);
  return common::Ok();
}

size_t IDHeader::MarshalTo(std::span<uint8_t> buf) const {
  assert(buf.size() >= MarshalSize());
  std::memcpy(buf.data(), kMagicSignature.data(), kMagicSignature.size());
  buf[8] = 1;
  buf[9] = ChannelCount;
  buf[10] = static_cast<uint8_t>(PreSkip);
  buf[11] = static_cast<uint8_t>(PreSkip >> 8);
  for (int i = 0; i < 4; ++i) buf[12 + static_cast<size_t>(i)] = static_cast<uint8_t>(InputSampleRate >> (8 * i));
  const auto gain = static_cast<uint16_t>(OutputGain);
  buf[16] = static_cast<uint8_t>(gain);
  buf[17] = static_cast<uint8_t>(gain >> 8);
  buf[18] = ChannelMappingFamily;
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!ChannelMappingTable.empty()) {
    std::memcpy(buf.data() + 19, ChannelMappingTable.data(), ChannelMappingTable.size());
  }
  return MarshalSize();
}

common::Bytes IDHeader::Marshal() const {
  common::Bytes out(MarshalSize());
  MarshalTo(out);
  return out;
}

}  // namespace pelkora::opus
